#!/usr/bin/env bash
# One-time machine and dependency set-up: Debian packages, then the two
# dependencies' sources taken from Debian source packages into build/deps.
# Safe to rerun: every step is skipped when its result is already there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
deps="$top/build/deps"

packages=(gcc-arm-none-eabi binutils-arm-none-eabi libstdc++-arm-none-eabi-dev g++-multilib
          qemu-system-arm qemu-efi-arm device-tree-compiler xz-utils swtpm swtpm-tools
          cmake make python3 dpkg-dev googletest zlib1g-dev lib32z1-dev
          clang clang-14 libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  line="apt-get install -y --no-install-recommends ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages; run as root:"
    echo "  apt-get update && $line"
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # --no-install-recommends: the toolchain's recommends pull large C++ libraries nothing links.
  $line
fi

fetch_sources() {
  local state="$deps/apt"
  mkdir -p "$state/lists/partial" "$state/parts" "$deps/src"
  # A private apt state whose lists name source packages only; the machine's own
  # configuration is left as it is.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed 's/^Types: deb$/Types: deb-src/' "$f" > "$state/parts/$(basename "$f")"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > "$state/parts/plain.list" || true
  fi
  local opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$state/parts"
              -o Dir::State::Lists="$state/lists" -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" update -qq
  (cd "$deps/src" && apt-get "${opts[@]}" source --download-only u-boot busybox)
}

extract() {   # extract PACKAGE DIR-IN-TREE DEST FILES...
  local pkg=$1 sub=$2 dest=$3; shift 3
  local work; work=$(mktemp -d)
  local orig debtar
  orig=$(ls "$deps/src/${pkg}"_*.orig.tar.* | head -n 1)
  tar -xf "$orig" -C "$work" --wildcards "*/$sub/*"
  mkdir -p "$dest"
  for f in "$@"; do
    cp "$(find "$work" -path "*/$sub/$f" | head -n 1)" "$dest/$f"
  done
  rm -rf "$work"
}

if [ ! -f "$deps/libfdt/.done" ] || [ ! -f "$deps/xz/.done" ]; then
  ls "$deps/src/"u-boot_*.orig.tar.* >/dev/null 2>&1 && ls "$deps/src/"busybox_*.orig.tar.* >/dev/null 2>&1 || fetch_sources
  rm -rf "$deps/libfdt" "$deps/xz"
  extract u-boot scripts/dtc/libfdt "$deps/libfdt" \
    fdt.c fdt_ro.c fdt_rw.c fdt_sw.c fdt_wip.c fdt_empty_tree.c fdt_strerror.c fdt_addresses.c \
    fdt_overlay.c libfdt.h fdt.h libfdt_internal.h
  extract busybox archival/libarchive/unxz "$deps/xz" \
    xz.h xz_private.h xz_stream.h xz_lzma2.h xz_dec_stream.c xz_dec_lzma2.c xz_dec_bcj.c
  touch "$deps/libfdt/.done" "$deps/xz/.done"
fi
echo "setup: ready (dependencies in build/deps)"
