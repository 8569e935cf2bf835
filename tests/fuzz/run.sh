#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, all at once, each on its own
# corpus (kept in the build tree between runs, started from the seeds and
# the regression inputs), and reports the executions each made.
#   run.sh BUILD_DIR SECONDS_PER_TARGET
set -uo pipefail
build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
targets=()
for d in "$here"/*/; do
  t=$(basename "$d")
  [ -f "$d/$t.cpp" ] && targets+=("$t")
done

pids=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  findings="$build/findings/$t"
  mkdir -p "$corpus" "$findings" "$build/logs"
  cp -n "$here/$t"/seeds/* "$corpus"/ 2>/dev/null || true
  cp -n "$here/$t"/regressions/* "$corpus"/ 2>/dev/null || true
  # The tree targets share the format's words.
  dict=()
  case $t in fdt|ram_start) dict=(-dict="$here/tree.dict") ;; esac
  "$build/fuzz_$t" "${dict[@]}" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$findings/" "$corpus" >"$build/logs/$t.log" 2>&1 &
  pids+=($!)
done

status=0
echo "fuzz: $seconds s per target"
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  wait "${pids[$i]}"
  rc=$?
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$build/logs/$t.log" | awk '{print $2}')
  if [ $rc -ne 0 ]; then
    status=1
    echo "fuzz: $t: FINDING after ${runs:-?} executions (exit $rc); see $build/logs/$t.log and $build/findings/$t"
  else
    echo "fuzz: $t: ${runs:-?} executions, no finding"
  fi
done
exit $status
