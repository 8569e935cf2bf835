#!/usr/bin/env python3
"""Speed and memory of the boot stage (a benchmark, not a test).

Raw road, virt/cortex-a15, 256 MiB, two kernels proper behind a first
instruction that ends QEMU: 21,578,428 bytes of mixed compressible and random
data, and the bytes of a large program the machine already has (real machine
code, which compresses like a kernel). For each: guest instructions from the
image's first instruction to the kernel's first (QEMU TCG plugin; counts
repeat exactly), per unpacked byte, in the XZ decoder, in the CRC32 routines
and in the rest. For the mixed kernel also the decoder's heap use and the
boot stage's stack depth (memory left behind, saved through QEMU's monitor),
the image's size minus its stream, and the UEFI road's figure.
"""
import glob
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "system"))
import harness  # noqa: E402
import insncount  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(TOP, "build", "bench")
KERNEL_SIZE = 21578428
RAM = 0x40000000
LOAD = RAM + 0x10000
KERNEL = RAM + 0x8000

# First instructions of the benchmark kernels: semihosting exit, or a spin
# that leaves memory as the boot stage left it for the monitor to save.
EXIT_CODE = bytes.fromhex("1800a0e3" "04109fe5" "563412ef" "feffffea" "26000200")
SPIN_CODE = bytes.fromhex("feffffea")


# Real machine code for the second kernel proper: the emulator's own program
# is there wherever this benchmark can run at all; the others are tried when
# it cannot be read.
MACHINE_CODE_CANDIDATES = ["qemu-system-arm", "/usr/lib/*/libLLVM-1[0-9].so.1",
                           "/usr/lib/*/libclang-1[0-9].so.*"]


def machine_code_bytes():
    """(path, up to KERNEL_SIZE bytes of it), or (None, None) when none is readable."""
    for name in MACHINE_CODE_CANDIDATES:
        found = sorted(glob.glob(name)) if os.path.isabs(name) else [shutil.which(name)]
        for path in filter(None, found):
            if not os.path.isfile(path):
                continue
            try:
                with open(os.path.realpath(path), "rb") as f:
                    return os.path.realpath(path), f.read(KERNEL_SIZE)
            except OSError:
                continue
    return None, None


def build_image(name, head, body=None):
    os.makedirs(OUT, exist_ok=True)
    kernel = os.path.join(OUT, name + ".bin")
    if body is None:
        body = harness.mixed_kernel_bytes(KERNEL_SIZE - len(head))
    with open(kernel, "wb") as f:
        f.write(head + body)
    image = os.path.join(OUT, name + ".img")
    subprocess.run([sys.executable, os.path.join(TOP, "tools/mkimage.py"), "--kernel", kernel,
                    "--out", image, "--bss", "0"], check=True, stdout=subprocess.DEVNULL)
    return image


def qemu(image, *extra):
    return ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "256", "-kernel", image,
            "-nographic", "-serial", "none", "-semihosting", "-nic", "none", *extra]


def decoder_range(image):
    """Link-address range of the XZ decoder's code (its three objects)."""
    objs = ("xz_dec_stream", "xz_dec_lzma2", "xz_dec_bcj")
    lo, hi = None, None
    mapfile = open(image + ".map").read()
    # Only the memory map counts: the discarded input sections listed before
    # it carry address 0.
    mapfile = mapfile[mapfile.index("Linker script and memory map"):].splitlines()
    for i, line in enumerate(mapfile):
        p = line.split()
        if len(p) >= 4 and p[0].startswith(".text") and any(o + ".o" in p[3] for o in objs):
            a, s = int(p[1], 16), int(p[2], 16)
            lo = a if lo is None else min(lo, a)
            hi = a + s if hi is None else max(hi, a + s)
        elif len(p) == 1 and p[0].startswith(".text.") and i + 1 < len(mapfile):
            q = mapfile[i + 1].split()
            if len(q) >= 3 and any(o + ".o" in q[2] for o in objs):
                a, s = int(q[0], 16), int(q[1], 16)
                lo = a if lo is None else min(lo, a)
                hi = a + s if hi is None else max(hi, a + s)
    return lo, hi


# The integrity check's routines: the C entry, the table fill and, where the
# build has it, the word loop the entry hands the aligned bulk to.
CRC_FUNCTIONS = ("xz_crc32_init", "xz_crc32", "xz_crc32_bulk")


def function_ranges(sym, names):
    """Link-address ranges of the named functions, neighbours merged."""
    spans = sorted((sym[n][0], sym[n][0] + sym[n][1]) for n in names if n in sym and sym[n][1])
    merged = []
    for lo, hi in spans:
        if merged and lo <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(hi, merged[-1][1]))
        else:
            merged.append((lo, hi))
    return merged


def move_delta(sym, kernel_size=KERNEL_SIZE):
    """Distance the image moves on this road (0 when it does not)."""
    stack_top = LOAD + sym["stack_top"][0]
    if KERNEL >= stack_top + 0x14000 or KERNEL + kernel_size <= LOAD + sym["fixup_and_unpack"][0]:
        return 0
    d = (KERNEL + kernel_size + 0x900) & ~0xFF
    s = (LOAD + sym["placement_check"][0]) & ~31
    return d - s


def count_instructions(image, lo, hi):
    plugin = insncount.build(OUT)
    log = os.path.join(OUT, "insncount.log")
    subprocess.run(qemu(image, "-monitor", "none", *insncount.plugin_args(plugin, lo, hi, log)),
                   check=True, timeout=600)
    return insncount.parse(log)


def saved_memory(image, regions):
    """Boots the spinning kernel, then saves the given physical ranges."""
    sock = os.path.join(OUT, "monitor.sock")
    if os.path.exists(sock):
        os.unlink(sock)
    proc = subprocess.Popen(qemu(image, "-monitor", f"unix:{sock},server,nowait"))
    try:
        for _ in range(100):
            if os.path.exists(sock):
                break
            time.sleep(0.1)
        time.sleep(8)  # long enough for the unpacking under TCG
        out = []
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(sock)

            def receive():
                reply = b""
                while not reply.rstrip().endswith(b"(qemu)"):
                    reply += s.recv(65536)
                return reply.decode(errors="replace")

            def command(text):
                s.sendall(text.encode() + b"\n")
                return receive()

            # The banner and its prompt come first: a command sent before
            # reading them would take the banner for its reply, and every
            # later reply (and the saved files it promises) would lag by one.
            receive()
            for i, (addr, size) in enumerate(regions):
                path = os.path.join(OUT, f"region{i}.bin")
                if os.path.exists(path):
                    os.unlink(path)  # a file from an earlier run must not pass for this one
                command(f"pmemsave {addr:#x} {size} \"{path}\"")
                out.append(path)
            regs = command("info registers")
        return [open(p, "rb").read() for p in out], regs
    finally:
        proc.kill()
        proc.wait()


def count_kernel(image, kernel_size):
    """Guest instructions of one boot: total and by part. One plugin run per
    address range; the totals of the runs must agree, as the plugin's counts
    repeat exactly."""
    sym = harness.symbols(image + ".elf")
    base = LOAD + move_delta(sym, kernel_size)
    lo, hi = decoder_range(image)
    total, in_decoder = count_instructions(image, base + lo, base + hi)
    in_crc, in_bulk = 0, None
    for lo, hi in function_ranges(sym, CRC_FUNCTIONS):
        again, part = count_instructions(image, base + lo, base + hi)
        if again != total:
            sys.exit(f"instruction counts differ between runs: {total} and {again}")
        in_crc += part
    if "xz_crc32_bulk" in sym:
        (lo, hi), = function_ranges(sym, ["xz_crc32_bulk"])
        _, in_bulk = count_instructions(image, base + lo, base + hi)
    # The kernel's own instructions before its exit: three.
    boot = total - 3
    return dict(boot=boot, decoder=in_decoder, crc=in_crc, bulk=in_bulk,
                rest=boot - in_decoder - in_crc, delta=base - LOAD)


# The structure walk that every outside tree gets first.
TREE_WALK = "fdt_structure_walks"


def tree_walk_instructions(image, sym, figures):
    """Instructions of the raw road's tree walk over the tree QEMU passes. The
    RAM-start check runs before any move, so at the load address."""
    (lo, hi), = function_ranges(sym, [TREE_WALK])
    total, walk = count_instructions(image, LOAD + lo, LOAD + hi)
    if total - 3 != figures["boot"]:
        sys.exit(f"instruction counts differ between runs: {figures['boot']} and {total - 3}")
    return walk


def report(title, figures, kernel_size, stream):
    f = figures
    print(f"{title}: kernel proper {kernel_size} bytes, stream {stream} bytes "
          f"(unpacked/packed {kernel_size / stream:.2f}), image moved by {f['delta']:#x}")
    print(f"  guest instructions, image entry to kernel entry: {f['boot']} "
          f"({f['boot'] / kernel_size:.3f} per unpacked byte)")
    print(f"  in the XZ decoder: {f['decoder']} ({100.0 * f['decoder'] / f['boot']:.2f} %)")
    bulk = "" if f["bulk"] is None else \
        f"; of them in the word loop {f['bulk']} ({f['bulk'] / kernel_size:.3f} per byte)"
    print(f"  in the CRC32 routines: {f['crc']} ({100.0 * f['crc'] / f['boot']:.2f} %, "
          f"{f['crc'] / kernel_size:.3f} per unpacked byte{bulk})")
    print(f"  in the rest: {f['rest']} ({100.0 * f['rest'] / f['boot']:.2f} %); outside the decoder: "
          f"{f['crc'] + f['rest']} ({100.0 * (f['crc'] + f['rest']) / f['boot']:.2f} %)")


def stream_bytes(sym):
    return sym["kernel_input_end"][0] - 4 - sym["kernel_stream_start"][0]


def main():
    insncount.build(OUT)  # before the long part: stops at once when it cannot count
    count = build_image("count", EXIT_CODE)
    spin = build_image("spin", SPIN_CODE)
    sym = harness.symbols(count + ".elf")
    figures = count_kernel(count, KERNEL_SIZE)
    ssym = harness.symbols(spin + ".elf")
    sdelta = move_delta(ssym)
    stack_top = LOAD + ssym["stack_top"][0] + sdelta
    (stack, heap), regs = saved_memory(spin, [(stack_top - 0x1000, 0x1000), (stack_top, 0x10000)])
    words = struct.unpack(f"<{len(stack) // 4}I", stack)
    depth = next((0x1000 - 4 * i for i, w in enumerate(words) if w), 0)
    heap_used = max((i + 1 for i, b in enumerate(heap) if b), default=0)
    img_size = os.path.getsize(count)
    stream = stream_bytes(ssym)
    report("raw road, virt/cortex-a15, mixed kernel", figures, KERNEL_SIZE, stream_bytes(sym))
    walk = tree_walk_instructions(count, sym, figures)
    print(f"  in the device-tree walk of QEMU's tree: {walk} ({100.0 * walk / figures['boot']:.5f} %)")
    print(f"  decoder heap use (highest byte written): {heap_used} of 65536 bytes")
    print(f"  boot-stage stack depth: {depth} of 4096 bytes")
    print(f"  image {img_size} bytes, stream {stream} bytes, around the stream {img_size - stream} bytes")
    print(f"  (kernel pc at spin: {[l for l in regs.splitlines() if 'R15' in l][:1]})")
    path, code = machine_code_bytes()
    if code is None:
        print("raw road, machine-code kernel: skipped, none of "
              f"{', '.join(MACHINE_CODE_CANDIDATES)} can be read")
    else:
        real = build_image("count-code", EXIT_CODE, code[:KERNEL_SIZE - len(EXIT_CODE)])
        size = os.path.getsize(os.path.join(OUT, "count-code.bin"))
        report(f"raw road, virt/cortex-a15, machine-code kernel ({path})", count_kernel(real, size),
               size, stream_bytes(harness.symbols(real + ".elf")))
    import uefi_road
    base, in_image = uefi_road.measure(count, spin)
    print(f"UEFI road, same image as the mixed kernel's under the UEFI firmware "
          f"(virt/cortex-a15, 1024 MiB), loaded at {base:#x}")
    print(f"  guest instructions of the image, uefi_image_entry to kernel entry: {in_image} "
          f"({in_image - figures['boot']:+d} against the raw road)")
    walk = uefi_road.walk_instructions(count, base, TREE_WALK)
    print(f"  in the device-tree walk of the firmware's tree (it is walked when found and when "
          f"copied): {walk} ({100.0 * walk / in_image:.5f} %)")


if __name__ == "__main__":
    main()
