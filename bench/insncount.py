"""The benchmarks' instruction counter: builds bench/insncount.c into a QEMU
plugin, proves once that QEMU loads it and that it counts, and reads its
figures from QEMU's log.

Whatever is missing (a host C compiler, a QEMU that takes plugins) ends the
benchmark with one line saying so, since nothing after it could be measured.
"""
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "insncount.c")

# A guest of three instructions: semihosting SYS_EXIT_EXTENDED with
# ADP_Stopped_ApplicationExit, code 0 (the same first instructions as the
# benchmark's counting kernel).
PROBE_CODE = bytes.fromhex("1800a0e3" "04109fe5" "563412ef" "feffffea" "26000200")

_built = {}


def stop(message):
    sys.exit(f"make bench: {message}")


def _first_line(result, program):
    lines = [l.strip() for l in (result.stderr or "").splitlines() if l.strip()]
    return lines[0] if lines else f"{program} exited with status {result.returncode}"


def build(outdir):
    """Path of the built plugin in outdir; stops the benchmark with one line
    when it cannot be built or QEMU cannot load it."""
    outdir = os.path.abspath(outdir)
    if outdir in _built:
        return _built[outdir]
    os.makedirs(outdir, exist_ok=True)
    plugin = os.path.join(outdir, "libinsncount.so")
    compiler = os.environ.get("CC") or "gcc"
    if shutil.which(compiler) is None:
        stop(f"the instruction-count plugin cannot be built: no host C compiler '{compiler}' "
             "(install gcc)")
    r = subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-Wall", "-fvisibility=hidden",
                        "-o", plugin, SOURCE], capture_output=True, text=True)
    if r.returncode != 0:
        stop(f"the instruction-count plugin cannot be built: {_first_line(r, compiler)}")
    _probe(plugin, outdir)
    _built[outdir] = plugin
    return plugin


def _probe(plugin, outdir):
    if shutil.which("qemu-system-arm") is None:
        stop("qemu-system-arm is not installed (install qemu-system-arm)")
    guest = os.path.join(outdir, "probe.bin")
    with open(guest, "wb") as f:
        f.write(PROBE_CODE)
    log = os.path.join(outdir, "probe.log")
    if os.path.exists(log):
        os.unlink(log)
    try:
        r = subprocess.run(["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "16",
                            "-kernel", guest, "-nographic", "-serial", "none", "-monitor", "none",
                            "-nic", "none", "-semihosting", "-plugin", f"{plugin},lo=0,hi=0",
                            "-d", "plugin", "-D", log],
                           capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        stop("qemu-system-arm did not finish a three-instruction guest under the plugin")
    if r.returncode != 0:
        stop("qemu-system-arm cannot load the instruction-count plugin: "
             + _first_line(r, "qemu-system-arm"))
    try:
        total, _ = parse(log)
    except ValueError as e:
        stop(f"qemu-system-arm ran the plugin but {e}")
    if total < 3:
        stop(f"the instruction-count plugin counted {total} instructions of a three-instruction guest")


def parse(log):
    """(total, in range) from the plugin's line in QEMU's log."""
    try:
        text = open(log).read()
    except OSError:
        raise ValueError(f"wrote no log {log}")
    for line in text.splitlines():
        if line.startswith("insncount: total "):
            words = line.split()
            return int(words[2].rstrip(",")), int(words[5])
    raise ValueError(f"its log {log} holds no count line")


def plugin_args(plugin, lo, hi, log):
    """QEMU arguments that count in [lo, hi) and log to the given file."""
    return ["-plugin", f"{plugin},lo={lo:#x},hi={hi:#x}", "-d", "plugin", "-D", log]
