"""QEMU system-test harness: builds what a scenario needs, boots it, reads the
test kernel's report and checks it.

Standard library only. Builds run under one lock file so that parallel CTest
runs never build the same thing at once; images are cached per kernel size
under build/system and rebuilt when an input is newer.

Environment: MOVRA_TARGET_DIR picks the boot stage's object directory
(default build/target); MOVRA_NO_IMAGE_CHECK=1 builds images without the
post-link checker.
"""
import fcntl
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import road_trace  # noqa: E402
import scenarios  # noqa: E402

BUILD = os.path.join(TOP, "build", "system")
TARGET = os.environ.get("MOVRA_TARGET_DIR", os.path.join(TOP, "build", "target"))
KERNELS = os.path.join(TOP, "build", "kernels")
CROSS = "arm-none-eabi-"

KERNEL_OFFSET = 0x8000
STACK_BYTES = 0x1000
MOVE_GAP = 0x900
MODE_MASK, MODE_SVC, MODE_HYP = 0x1F, 0x13, 0x1A
PSR_A, PSR_I, PSR_F, PSR_T = 0x100, 0x80, 0x40, 0x20
SCTLR_M, SCTLR_C = 1 << 0, 1 << 2
# Control-register bits the cache and MMU routines may leave changed at the
# hand-off (A, C, W, bits 4 and 5, I, RR, U, TRE besides M); every other bit
# must reach the kernel exactly as QEMU started the CPU.
SCTLR_CACHE_ROUTINE_BITS = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x1000 | 0x4000 | (1 << 22) | (1 << 28)


class Failure(Exception):
    pass


@contextmanager
def build_lock(name=".lock"):
    os.makedirs(BUILD, exist_ok=True)
    with open(os.path.join(BUILD, name), "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise Failure(f"command failed ({r.returncode}): {' '.join(cmd)}\n{r.stdout}{r.stderr}")
    return r.stdout


def kernel_paths(size):
    return (os.path.join(KERNELS, f"kernel-{size}.elf"), os.path.join(KERNELS, f"kernel-{size}.bin"))


def newer(target, *sources):
    if not os.path.exists(target):
        return True
    t = os.path.getmtime(target)
    return any(os.path.getmtime(s) > t for s in sources)


def prepare(sizes, with_image=True):
    """Objects, test kernels of the given sizes and their images; returns the
    image paths by size."""
    images = {}
    with build_lock():
        if with_image:
            run(["make", "-C", TOP, f"T={TARGET}", "objects"])
        for size in sorted(set(sizes)):
            run(["make", "-C", TOP, "-f", "tests/kernel/kernel.mk", f"size-{size}"])
            if not with_image:
                continue
            elf, _ = kernel_paths(size)
            img = os.path.join(BUILD, "images", os.path.basename(TARGET), f"k{size}.img")
            inputs = [os.path.join(TARGET, "bootstage.a"), elf, os.path.join(TOP, "tools/mkimage.py"),
                      os.path.join(TOP, "image/image.ld")]
            if newer(img, *inputs):
                os.makedirs(os.path.dirname(img), exist_ok=True)
                cmd = [sys.executable, os.path.join(TOP, "tools/mkimage.py"), "--kernel", elf,
                       "--out", img, "--objects", inputs[0]]
                if os.environ.get("MOVRA_NO_IMAGE_CHECK") or not os.path.exists(
                        os.path.join(TOP, "tools/check_image.py")):
                    cmd.append("--no-check")
                try:
                    run(cmd)
                except Failure:
                    for p in (img, img + ".elf", img + ".map"):
                        if os.path.exists(p):
                            os.unlink(p)
                    raise
            images[size] = img
    return images


def mixed_kernel_bytes(size, seed=1):
    """Kernel-proper stand-in: 4 KiB blocks, half random, half repeated
    ARM-like words, so both of the decoder's chunk kinds occur."""
    import random
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        if rng.random() < 0.5:
            out += rng.randbytes(4096)
        else:
            out += (b"\x00\x00\xa0\xe1" + bytes([rng.randrange(256)]) + b"\x10\x9f\xe5") * 512
    return bytes(out[:size])


def symbols(elf):
    """name -> (address, size) of an image's link-time symbols (linked at 0)."""
    out = run([CROSS + "nm", "-S", elf])
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4:
            table[parts[3]] = (int(parts[0], 16), int(parts[1], 16))
        elif len(parts) == 3:
            table[parts[2]] = (int(parts[0], 16), 0)
    return table


def parse_report(stderr):
    """key=value lines (the first value of a key counts). With the test
    kernel's first line present nothing before it is read, so QEMU's own
    output cannot pass for its report; other programs (shims) that report
    the same way are read whole."""
    report = {}
    begin = max(stderr.find("test-kernel=begin"), 0)
    for line in stderr[begin:].splitlines():
        m = re.match(r"^([a-z0-9_.,-]+)=(.*)$", line)
        if m:
            report.setdefault(m.group(1), m.group(2))
    return report


def number(report, key):
    if key not in report:
        raise Failure(f"the test kernel did not report {key}")
    return int(report[key], 0)


SHIM_OFFSET_FROM_TOP = 0x1000


def hardware(row, sym=None):
    """What a row's boot looks like from the boot stage's side: where the
    file lies (`load`), the RAM start it must find (`ram`), r1 and r2 as
    handed over, the boot data kind, and whether QEMU's generic loader and a
    register shim replace the -kernel loader. A row's `load` (a dict, or a
    function of the image's symbols) sets the last case up."""
    hw = dict(scenarios.BOARDS[row["board"]])
    if hw.get("ram") is not None:
        hw["load"] = hw["ram"] + scenarios.RAW_LOAD_OFFSET
    load_rule = row.get("load")
    if load_rule is not None:
        if callable(load_rule):
            load_rule = load_rule(sym if sym is not None else reference_symbols())
        hw.update(load_rule)
        hw["loader"] = True
        hw.setdefault("ram", hw["load"] & 0xF8000000)
        if row.get("dtb"):
            hw.setdefault("dtb_address", hw["memory"] * 0x100000 - 0x100000)
            hw["r2"] = hw["dtb_address"]
            hw["bootdata"] = "fdt"
    return hw


def compile_dtb(row, workdir):
    source = os.path.join(HERE, "fixtures", row["dtb"] + ".dts")
    dtb = os.path.join(workdir, row["dtb"] + ".dtb")
    os.makedirs(workdir, exist_ok=True)
    run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb, source])
    return dtb


def loader_args(hw, kernel_file, workdir):
    """The file at any address and a three-instruction shim that sets r1 and
    r2 and jumps to it, since the generic loader sets nothing but pc."""
    shim_at = hw["memory"] * 0x100000 - SHIM_OFFSET_FROM_TOP
    shim = os.path.join(workdir, "shim.bin")
    with open(shim, "wb") as f:
        # ldr r1, [pc, #4]; ldr r2, [pc, #4]; ldr pc, [pc, #4]; then the values
        f.write(struct.pack("<6I", 0xE59F1004, 0xE59F2004, 0xE59FF004,
                            hw["r1"], hw["r2"], hw["load"]))
    args = ["-device", f"loader,file={kernel_file},addr=0x{hw['load']:x},force-raw=on",
            "-device", f"loader,file={shim},addr=0x{shim_at:x},force-raw=on",
            "-device", f"loader,addr=0x{shim_at:x},cpu-num=0"]
    return args


def machine_setup(row, workdir, hw, kernel_file):
    """The -M value and the QEMU arguments that load the file and boot data."""
    machine = ",".join([hw["machine"]] + hw.get("options", []) + row.get("machine_options", []))
    extra = list(row.get("qemu_args", []))
    os.makedirs(workdir, exist_ok=True)
    if hw.get("loader"):
        extra += loader_args(hw, kernel_file, workdir)
        if row.get("dtb"):
            extra += ["-device", f"loader,file={compile_dtb(row, workdir)},"
                                 f"addr=0x{hw['dtb_address']:x},force-raw=on"]
    else:
        extra += ["-kernel", kernel_file]
        if row.get("dtb"):
            extra += ["-dtb", compile_dtb(row, workdir)]
    return machine, extra


FIRMWARE_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
FIRMWARE_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"


def firmware_args(row, workdir):
    """UEFI firmware in flash with a fresh variable store per run; the
    firmware console goes to stdout, the kernel's report to stderr."""
    os.makedirs(workdir, exist_ok=True)
    variables = os.path.join(workdir, "VARS.fd")
    # Sparse: the 64 MiB store is mostly empty, and every run gets its own.
    run(["cp", "--sparse=always", FIRMWARE_VARS, variables])
    args = ["-drive", f"if=pflash,format=raw,readonly=on,file={FIRMWARE_CODE}",
            "-drive", f"if=pflash,format=raw,file={variables}", "-serial", "stdio"]
    if "append" in row:
        args += ["-append", row["append"]]
    if "initrd" in row:
        args += ["-initrd", initrd_file(row["initrd"], workdir)]
    return args


def initrd_file(size, workdir):
    """An initial ramdisk of `size` bytes with contents that show any shift."""
    import random
    path = os.path.join(workdir, "initrd.bin")
    with open(path, "wb") as f:
        f.write(random.Random(size).randbytes(size))
    return path


def qemu_command(row, kernel_file, words, workdir, hw=None):
    hw = hw or hardware(row)
    machine, extra = machine_setup(row, workdir, hw, kernel_file)
    console = firmware_args(row, workdir) if hw.get("firmware") else ["-serial", "none"]
    return ["qemu-system-arm", "-M", machine, "-cpu", row["cpu"], "-m", str(hw["memory"]),
            "-nographic", "-nic", "none"] + console + [
            "-semihosting-config", "enable=on,target=native" + "".join(
                ",arg=" + w.replace(",", ",,") for w in words)] + extra


def qemu_env():
    env = dict(os.environ)
    env["QEMU_AUDIO_DRV"] = "none"  # the sound devices of vexpress and versatilepb stay quiet
    return env


def boot(cmd, workdir, timeout):
    os.makedirs(workdir, exist_ok=True)
    try:
        r = subprocess.run(cmd + ["-monitor", "none"], capture_output=True, text=True,
                           timeout=timeout, cwd=workdir, env=qemu_env())
    except subprocess.TimeoutExpired as e:
        def text(v):
            return v.decode(errors="replace") if isinstance(v, bytes) else (v or "")
        raise Failure(f"QEMU did not finish within {timeout} s; console so far:\n"
                      f"{text(e.stdout)[-2000:]}\nstderr so far:\n{text(e.stderr)[-2000:]}")
    return r.returncode, r.stdout, r.stderr


def entry_state(row, hw):
    """The state QEMU hands a CPU over in (and the device tree it passes),
    learnt by booting the test kernel directly with the row's machine
    settings; cached per setting. Returns the report and the tree's path."""
    key = "-".join([row["board"], row["cpu"]] + row.get("machine_options", []) +
                   [row.get("dtb", "")] + row.get("qemu_args", []) +
                   ([f"{hw['load']:x}-{hw['r1']:x}-{hw['r2']:x}"] if hw.get("loader") else []))
    key = re.sub(r"[^A-Za-z0-9_.=-]", "_", key)
    workdir = os.path.join(BUILD, "entry", key)
    path, tree = workdir + ".txt", workdir + ".bootdata"
    prepare([scenarios.SMALL], with_image=False)
    _, bin_path = kernel_paths(scenarios.SMALL)
    inputs = [bin_path] + ([os.path.join(HERE, "fixtures", row["dtb"] + ".dts")]
                           if row.get("dtb") else [])
    with build_lock(".entry.lock"):
        if newer(path, *inputs):
            learn_entry_state(row, hw, bin_path, workdir, path, tree)
        with open(path) as f:
            return parse_report(f.read()), tree


def bootdata_dump_word(hw, path):
    """The request that makes the kernel write the boot data it got."""
    return {"fdt": [f"dumpfdt={path}"], "atags": [f"dumpatags={path}"]}.get(hw["bootdata"], [])


def learn_entry_state(row, hw, bin_path, workdir, path, tree):
    words = bootdata_dump_word(hw, tree)
    code, _, err = boot(qemu_command(row, bin_path, words, workdir, hw), workdir, 30)
    report = parse_report(err)
    if code != 0 or report.get("self") != "ok":
        raise Failure(f"direct boot of the test kernel failed ({code}):\n{err}")
    with open(path + ".tmp", "w") as f:
        f.write(err)
    os.replace(path + ".tmp", path)


class Checker:
    def __init__(self):
        self.failures = []

    def eq(self, what, got, want):
        if got != want:
            self.failures.append(f"{what}: got {fmt(got)}, want {fmt(want)}")

    def true(self, what, cond, detail=""):
        if not cond:
            self.failures.append(f"{what}{': ' + detail if detail else ''}")


def fmt(v):
    return f"0x{v:08x}" if isinstance(v, int) else repr(v)


def flip_byte(src, dst, offset):
    with open(src, "rb") as f:
        data = bytearray(f.read())
    data[offset] ^= 0xFF
    with open(dst, "wb") as f:
        f.write(data)


def stream_offset(sym, damage):
    start = sym["kernel_stream_start"][0]
    end = sym["size_word"][0]
    where = damage.split(":", 1)[1]
    if where == "middle":
        return start + (end - start) // 2
    n = int(where, 0)
    return start + n if n >= 0 else end + n


class Layout:
    """Where the boot stage's pieces lie at run time for one raw boot."""

    def __init__(self, sym, hw, kernel_size):
        self.load = hw["load"]
        self.kernel = hw["ram"] + KERNEL_OFFSET
        self.kernel_end = self.kernel + kernel_size
        self.sym = sym
        stack_top = self.load + sym["stack_top"][0]
        # The placement test of the start-up code, as the host sees it.
        no_move = (self.kernel >= stack_top + 0x10000 + 0x4000 or
                   self.kernel_end <= self.load + sym["fixup_and_unpack"][0])
        self.moved = not no_move
        # Running addresses: the copy starts at placement_check rounded down
        # to 32 and runs to the end of the loaded file rounded up to 32.
        self.source = (self.load + sym["placement_check"][0]) & ~31
        self.length = (self.load + sym["file_end"][0] - self.source + 31) & ~31
        self.dest = (self.kernel_end + MOVE_GAP) & ~0xFF
        # Link address 0 runs at `base`: the loaded image, or the copy.
        self.base = self.dest - self.source + self.load if self.moved else self.load

    def at(self, name):
        return self.base + self.sym[name][0]


def check_stack(c, dump_path, stack_bottom):
    with open(dump_path, "rb") as f:
        data = f.read()
    c.eq("stack dump length", len(data), STACK_BYTES)
    words = struct.unpack(f"<{len(data) // 4}I", data)
    used = [i for i, w in enumerate(words) if w]
    if not used:
        c.true("the boot stage's stack was used", False, "the whole 4 KiB range is zero "
               "(stack elsewhere, or the image ran at another address)")
        return None
    depth = STACK_BYTES - used[0] * 4
    c.true("stack depth under 4 KiB", depth < STACK_BYTES,
           f"the lowest word at 0x{stack_bottom:08x} is in use")
    return depth


def check_copy(c, dump_path, image_path, layout):
    with open(dump_path, "rb") as f:
        copy = f.read()
    with open(image_path, "rb") as f:
        image = f.read()
    c.eq("moved copy length", len(copy), layout.length)
    # Past the file's end the copy's own zero-initialised data begins, which
    # the copy has cleared and used since: compare the file's bytes only.
    start = layout.source - layout.load  # file offset of the copy's first byte
    want = bytearray(image[start:])
    # The copy's global offset table was corrected for the copy's address.
    got_start, got_end = layout.sym["got_start"][0], layout.sym["got_end"][0]
    for off in range(got_start, got_end, 4):
        w, = struct.unpack_from("<I", want, off - start)
        struct.pack_into("<I", want, off - start, (w + layout.base) & 0xFFFFFFFF)
    got = copy[:len(want)]
    if got != bytes(want):
        diff = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), None)
        c.true("moved copy holds the image from placement_check rounded down to 32", False,
               f"first difference at copy offset 0x{diff:x}" if diff is not None else "length")


def check_handoff(c, report, hw, entry, layout, tree_dump, entry_tree):
    c.eq("exit code reported", number(report, "exit"), 0)
    c.eq("own bytes", report.get("self"), "ok")
    c.eq("r0", number(report, "r0"), 0)
    c.eq("r1", number(report, "r1"), hw["r1"])
    c.eq("r2", number(report, "r2"), hw["r2"])
    c.eq("pc at the kernel's first instruction", number(report, "entry"), layout.kernel)
    c.eq("boot data passed on", report.get("bootdata"), hw["bootdata"])
    cpsr, entry_cpsr = number(report, "cpsr"), number(entry, "cpsr")
    # Entered in hypervisor mode, the kernel gets hypervisor mode back.
    hyp = entry_cpsr & MODE_MASK == MODE_HYP
    c.eq("mode", cpsr & MODE_MASK, MODE_HYP if hyp else MODE_SVC)
    if hyp:
        hsctlr = number(report, "hsctlr")
        c.eq("hypervisor MMU and data cache off", hsctlr & (SCTLR_M | SCTLR_C), 0)
        c.eq("hypervisor vector base", number(report, "hvbar"), layout.at("handoff_hyp_vectors"))
    c.true("IRQ and FIQ masked", cpsr & (PSR_I | PSR_F) == PSR_I | PSR_F, fmt(cpsr))
    c.eq("A as at entry", cpsr & PSR_A, entry_cpsr & PSR_A)
    c.eq("ARM state", cpsr & PSR_T, 0)
    sctlr, entry_sctlr = number(report, "sctlr"), number(entry, "sctlr")
    c.eq("MMU and data cache off", sctlr & (SCTLR_M | SCTLR_C), 0)
    c.eq("control register outside the cache routines' bits as QEMU started it",
         sctlr & ~SCTLR_CACHE_ROUTINE_BITS, entry_sctlr & ~SCTLR_CACHE_ROUTINE_BITS)
    for key in ("atags.count", "atags.end", "atags.bytes", "fdt.totalsize", "fdt.rsvmap"):
        if key in entry:
            c.eq(f"boot data unchanged: {key}", report.get(key), entry[key])
    if bootdata_dump_word(hw, ""):
        same = (os.path.exists(tree_dump) and os.path.exists(entry_tree) and
                open(tree_dump, "rb").read() == open(entry_tree, "rb").read())
        c.true(f"boot data ({hw['bootdata']}) passed on byte for byte as QEMU gave it", same)


def monitor_pc(sock_path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(sock_path)
    buf = b""
    try:
        while b"(qemu)" not in buf:
            buf += s.recv(4096)
        s.sendall(b"info registers\n")
        buf = b""
        while not re.search(rb"R15=[0-9a-f]{8}", buf) or b"(qemu)" not in buf:
            chunk = s.recv(4096)
            if not chunk:
                break
            buf += chunk
    finally:
        s.close()
    m = re.search(rb"R15=([0-9a-f]{8})", buf)
    if not m:
        raise Failure(f"no pc in the monitor's answer: {buf!r}")
    return int(m.group(1), 16)


def run_halt(row, hw, image, sym, workdir):
    layout = Layout(sym, hw, kernel_size(row))
    damaged = os.path.join(workdir, "damaged.img")
    offset = stream_offset(sym, row["damage"])
    flip_byte(image, damaged, offset)
    # A short path: socket names are limited to about 100 bytes.
    sock_dir = tempfile.mkdtemp(prefix="movra-monitor-")
    sock = os.path.join(sock_dir, "sock")
    cmd = qemu_command(row, damaged, [], workdir, hw) + ["-monitor", f"unix:{sock},server,nowait"]
    halt_start = layout.at("halt_with_message")
    halt_end = halt_start + sym["halt_with_message"][1]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=workdir,
                            env=qemu_env())
    c = Checker()
    try:
        deadline = time.time() + row.get("timeout", 30)
        pc = None
        seen_in_halt = 0
        while time.time() < deadline:
            time.sleep(0.5)
            if proc.poll() is not None:
                break
            if not os.path.exists(sock):
                continue
            try:
                pc = monitor_pc(sock)
            except OSError:  # the monitor is not listening yet
                continue
            seen_in_halt = seen_in_halt + 1 if halt_start <= pc < halt_end else 0
            if seen_in_halt >= 2:  # twice in a row, half a second apart: it stays there
                break
        running = proc.poll() is None
    finally:
        if proc.poll() is None:
            proc.kill()
        _, err = proc.communicate()
        shutil.rmtree(sock_dir, ignore_errors=True)
    err = err.decode(errors="replace")
    c.true("QEMU still running (the test kernel never ended it)", running,
           f"exit {proc.returncode}: {err[-2000:]}")
    c.true("the test kernel never ran", "test-kernel=begin" not in err)
    c.true("pc in halt_with_message", pc is not None and seen_in_halt >= 2,
           f"pc {fmt(pc) if pc is not None else 'unknown'}, halt loop "
           f"[0x{halt_start:08x}, 0x{halt_end:08x}), flipped byte at file offset 0x{offset:x}")
    return c, f"flipped byte at 0x{offset:x}, pc 0x{pc or 0:08x}"


def kernel_size(row):
    """A row's kernel size: a number, or a function of the image's link-time
    symbols (taken from the small kernel's image: the start-up code lies
    before the stream, so its offsets do not depend on the kernel) and the
    board, for sizes that sit on a boundary of the placement test."""
    if not callable(row["kernel"]):
        return row["kernel"]
    return row["kernel"](reference_symbols(), scenarios.BOARDS[row["board"]])


def reference_symbols():
    reference = prepare([scenarios.SMALL])[scenarios.SMALL]
    return symbols(reference + ".elf")


def run_row(row, verbose=False):
    workdir = os.path.join(BUILD, "run", row["name"])
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    road = row["road"]
    timeout = row.get("timeout", 60)
    words = ["regs=" + r for r in row.get("regs", [])] + row.get("words", [])

    if road == "direct":
        hw = hardware(row)
        prepare([row["kernel"]], with_image=False)
        _, bin_path = kernel_paths(row["kernel"])
        if row.get("damage") == "kernel":
            damaged = os.path.join(workdir, "kernel-damaged.bin")
            flip_byte(bin_path, damaged, os.path.getsize(bin_path) // 2)
            bin_path = damaged
        code, _, err = boot(qemu_command(row, bin_path, words, workdir, hw), workdir, timeout)
        report = parse_report(err)
        c = Checker()
        if "damaged" in row["checks"]:
            c.eq("QEMU exit code", code, 1)
            c.eq("self-check", report.get("self"), "damaged")
        else:
            c.eq("QEMU exit code", code, row.get("exit", 0))
            c.eq("self-check", report.get("self"), "ok")
            c.eq("r0", number(report, "r0"), 0)
            c.eq("r1", number(report, "r1"), hw["r1"])
            c.eq("r2", number(report, "r2"), hw["r2"])
            c.eq("entry", number(report, "entry"), hw["load"])
            c.eq("length", number(report, "length"), row["kernel"])
            for key, want in row.get("expect", {}).items():
                c.eq(key, report.get(key), want)
        return finish(row, c, err, verbose)

    size = kernel_size(row)
    image = prepare([size])[size]
    sym = symbols(image + ".elf")
    hw = hardware(row, sym)
    if "halt" in row["checks"]:
        c, note = run_halt(row, hw, image, sym, workdir)
        return finish(row, c, note, verbose)

    if road == "uefi":
        return run_uefi(row, hw, image, workdir, words, timeout, verbose)

    entry, entry_tree = entry_state(row, hw)
    layout = Layout(sym, hw, size)
    c = Checker()
    road = road_trace.RoadTrace(sym, hw["load"], layout.kernel, size, image)
    road_log = os.path.join(workdir, "road.log")
    stack_top = layout.at("stack_top")
    stack_bottom = layout.at("zero_data_end")
    stack_dump = os.path.join(workdir, "stack.bin")
    copy_dump = os.path.join(workdir, "copy.bin")
    tree_dump = os.path.join(workdir, "bootdata.bin")
    if "handoff" in row["checks"]:
        words += bootdata_dump_word(hw, tree_dump)
    if "stack" in row["checks"]:
        words.append(f"dump=0x{stack_bottom:x}:{stack_top - stack_bottom}:{stack_dump}")
    if "move" in row["checks"]:
        words.append(f"dump=0x{layout.dest:x}:{layout.length}:{copy_dump}")
    code, _, err = boot(qemu_command(row, image, words, workdir, hw) + road.qemu_args(road_log),
                        workdir, timeout)
    report = parse_report(err)
    c.eq("QEMU exit code (test kernel's verdict)", code, 0)
    # QEMU's loaders enter in a privileged mode: no request for SVC.
    notes = [road_trace.check(c, road, road_log, "move" in row["checks"], row.get("caches"), 0)]
    if "handoff" in row["checks"]:
        check_handoff(c, report, hw, entry, layout, tree_dump, entry_tree)
    for key, want in row.get("expect", {}).items():
        c.eq(key, report.get(key), want)
    if "stack" in row["checks"] and os.path.exists(stack_dump):
        depth = check_stack(c, stack_dump, stack_bottom)
        first_pass_top = layout.load + sym["stack_top"][0]
        overlap = layout.moved and stack_bottom < first_pass_top
        # A copy close above its source has its stack over the first pass's
        # stack, whose leftovers then count as depth: an upper bound only.
        notes.append(f"stack depth {depth} bytes" +
                     (" (at most; the first pass's stack lies in the range)" if overlap else ""))
    elif "stack" in row["checks"]:
        c.true("stack dump written", False)
    if "move" in row["checks"] and os.path.exists(copy_dump):
        check_copy(c, copy_dump, image, layout)
        notes.append(f"copy at 0x{layout.dest:08x}")
    elif "move" in row["checks"]:
        c.true("copy dump written", False)
    return finish(row, c, err + "\n".join(notes), verbose)


ALL_ONES_64 = "0xffffffffffffffff"


def run_uefi(row, hw, image, workdir, words, timeout, verbose):
    """UEFI road: the firmware starts the image as an application; the
    kernel gets r1 = all ones and the stub's new tree in r2."""
    initrd_dump = os.path.join(workdir, "initrd-dump.bin")
    if "initrd" in row:
        words = words + [f"dumpinitrd={initrd_dump}"]
    code, console, err = boot(qemu_command(row, image, words, workdir, hw), workdir, timeout)
    report = parse_report(err)
    c = Checker()
    c.eq("QEMU exit code (test kernel's verdict)", code, 0)
    c.true("no error on the console", "ERROR" not in console or row.get("console_errors"),
           next((l for l in console.splitlines() if "ERROR" in l), ""))
    if "uefi_handoff" in row["checks"]:
        c.eq("own bytes", report.get("self"), "ok")
        c.eq("r0", number(report, "r0"), 0)
        c.eq("r1", number(report, "r1"), 0xFFFFFFFF)
        c.eq("boot data", report.get("bootdata"), "fdt")
        c.eq("kernel address is a 2 MiB base + 0x8000", number(report, "entry") & 0x1FFFFF,
             KERNEL_OFFSET)
        c.eq("MMU and data cache off", number(report, "sctlr") & (SCTLR_M | SCTLR_C), 0)
        for key in ("movra,uefi-system-table", "movra,uefi-mmap-start"):
            value = report.get("chosen." + key)
            c.true(f"/chosen {key} set", value is not None and value != ALL_ONES_64, repr(value))
        for key in ("movra,uefi-mmap-size", "movra,uefi-mmap-desc-size", "movra,uefi-mmap-desc-ver"):
            value = report.get("chosen." + key)
            c.true(f"/chosen {key} set", value is not None and value != "0xffffffff", repr(value))
        if row.get("append"):
            # With -initrd this firmware adds its own word to the load options.
            want = row["append"] + (" initrd=initrd" if "initrd" in row else "")
            c.eq("/chosen bootargs", report.get("chosen.bootargs"), want)
        if "initrd" in row:
            start = int(report.get("chosen.movra,initrd-start", "-1"), 0)
            end = int(report.get("chosen.movra,initrd-end", "-1"), 0)
            c.eq("initial ramdisk size in the tree", end - start, row["initrd"])
            with open(os.path.join(workdir, "initrd.bin"), "rb") as f:
                want = f.read()
            got = open(initrd_dump, "rb").read() if os.path.exists(initrd_dump) else b""
            c.true("initial ramdisk bytes at /chosen's range", got == want,
                   f"{len(got)} bytes dumped")
    for key, want in row.get("expect", {}).items():
        c.eq(key, report.get(key), want)
    for text in row.get("console", []):
        c.true(f"console shows {text!r}", text in console)
    return finish(row, c, console[-3000:] + err, verbose)


def finish(row, c, log, verbose, note=""):
    """Prints a case's verdict (the log too when it failed or when asked);
    `note` follows the PASS line."""
    if c.failures or verbose:
        print(log)
    for f in c.failures:
        print(f"FAIL {row['name']}: {f}")
    if not c.failures:
        print(f"PASS {row['name']}" + (f": {note}" if note else ""))
    return not c.failures


def run_cases(names, run_case, test_prefix):
    """Runs the named cases of a check script (all of them when none is
    named); a case that raises Failure is reported under its CTest name.
    Returns the script's exit code."""
    ok = True
    for name in names:
        try:
            ok = run_case(name) and ok
        except Failure as e:
            print(f"FAIL {test_prefix}{name}: {e}")
            ok = False
    return 0 if ok else 1
