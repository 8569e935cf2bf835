#!/usr/bin/env python3
"""Speed and memory of the boot stage (a benchmark, not a test).

Raw road, virt/cortex-a15, 256 MiB, kernel proper of 21,578,428 bytes (mixed
compressible and random data behind a first instruction that ends QEMU):
guest instructions from the image's first instruction to the kernel's first
(QEMU TCG plugin; counts repeat exactly), the share spent outside the XZ
decoder, the decoder's heap use and the boot stage's stack depth (memory left
behind, saved through QEMU's monitor), and the image's size minus its stream.
"""
import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "system"))
import harness  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(TOP, "build", "bench")
# The instruction-counting QEMU plugin's source: INSNCOUNT_SRC, or the shared
# tools folder beside the checkout.
PLUGIN_SRC = os.environ.get("INSNCOUNT_SRC") or os.path.normpath(
    os.path.join(TOP, "..", "shared", "tools", "qemu-insncount.c"))
KERNEL_SIZE = 21578428
RAM = 0x40000000
LOAD = RAM + 0x10000
KERNEL = RAM + 0x8000

# First instructions of the benchmark kernels: semihosting exit, or a spin
# that leaves memory as the boot stage left it for the monitor to save.
EXIT_CODE = bytes.fromhex("1800a0e3" "04109fe5" "563412ef" "feffffea" "26000200")
SPIN_CODE = bytes.fromhex("feffffea")


def build_image(name, head):
    os.makedirs(OUT, exist_ok=True)
    kernel = os.path.join(OUT, name + ".bin")
    with open(kernel, "wb") as f:
        f.write(head + harness.mixed_kernel_bytes(KERNEL_SIZE - len(head)))
    image = os.path.join(OUT, name + ".img")
    subprocess.run([sys.executable, os.path.join(TOP, "tools/mkimage.py"), "--kernel", kernel,
                    "--out", image, "--bss", "0"], check=True, stdout=subprocess.DEVNULL)
    return image


def qemu(image, *extra):
    return ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "256", "-kernel", image,
            "-nographic", "-serial", "none", "-semihosting", "-nic", "none", *extra]


def decoder_range(sym):
    """Link-address range of the XZ decoder's code (its three objects)."""
    objs = ("xz_dec_stream", "xz_dec_lzma2", "xz_dec_bcj")
    lo, hi = None, None
    mapfile = open(os.path.join(OUT, "count.img.map")).read()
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


def move_delta(sym):
    """Distance the image moves on this road (0 when it does not)."""
    stack_top = LOAD + sym["stack_top"][0]
    if KERNEL >= stack_top + 0x14000 or KERNEL + KERNEL_SIZE <= LOAD + sym["fixup_and_unpack"][0]:
        return 0
    d = (KERNEL + KERNEL_SIZE + 0x900) & ~0xFF
    s = (LOAD + sym["placement_check"][0]) & ~31
    return d - s


def count_instructions(image, lo, hi):
    plugin = os.path.join(OUT, "libinsncount.so")
    subprocess.run(["gcc", "-shared", "-fPIC", "-O2", "-fvisibility=hidden", "-o", plugin,
                    PLUGIN_SRC], check=True)
    log = os.path.join(OUT, "insncount.log")
    subprocess.run(qemu(image, "-monitor", "none", "-plugin",
                        f"{plugin},lo={lo:#x},hi={hi:#x}", "-d", "plugin", "-D", log),
                   check=True, timeout=600)
    text = open(log).read()
    total = int(text.split("total ")[1].split(",")[0])
    inrange = int(text.rsplit(") ", 1)[1].split()[0])
    return total, inrange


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

            def command(text):
                s.sendall(text.encode() + b"\n")
                reply = b""
                while not reply.rstrip().endswith(b"(qemu)"):
                    reply += s.recv(65536)
                return reply.decode(errors="replace")

            command("")
            for i, (addr, size) in enumerate(regions):
                path = os.path.join(OUT, f"region{i}.bin")
                command(f"pmemsave {addr:#x} {size} \"{path}\"")
                out.append(path)
            regs = command("info registers")
        return [open(p, "rb").read() for p in out], regs
    finally:
        proc.kill()
        proc.wait()


def main():
    count = build_image("count", EXIT_CODE)
    spin = build_image("spin", SPIN_CODE)
    sym = harness.symbols(count + ".elf")
    delta = move_delta(sym)
    lo, hi = decoder_range(sym)
    total, in_decoder = count_instructions(count, LOAD + lo + delta, LOAD + hi + delta)
    # The kernel's own instructions before its exit: three.
    boot = total - 3
    ssym = harness.symbols(spin + ".elf")
    sdelta = move_delta(ssym)
    stack_top = LOAD + ssym["stack_top"][0] + sdelta
    (stack, heap), regs = saved_memory(spin, [(stack_top - 0x1000, 0x1000), (stack_top, 0x10000)])
    words = struct.unpack(f"<{len(stack) // 4}I", stack)
    depth = next((0x1000 - 4 * i for i, w in enumerate(words) if w), 0)
    heap_used = max((i + 1 for i, b in enumerate(heap) if b), default=0)
    img_size = os.path.getsize(count)
    stream = ssym["kernel_input_end"][0] - 4 - ssym["kernel_stream_start"][0]
    print(f"raw road, virt/cortex-a15, kernel proper {KERNEL_SIZE} bytes, image moved by {delta:#x}")
    print(f"  guest instructions, image entry to kernel entry: {boot}")
    print(f"  of them in the XZ decoder: {in_decoder}; outside it: {boot - in_decoder} "
          f"({100.0 * (boot - in_decoder) / boot:.2f} %)")
    print(f"  decoder heap use (highest byte written): {heap_used} of 65536 bytes")
    print(f"  boot-stage stack depth: {depth} of 4096 bytes")
    print(f"  image {img_size} bytes, stream {stream} bytes, around the stream {img_size - stream} bytes")
    print(f"  (kernel pc at spin: {[l for l in regs.splitlines() if 'R15' in l][:1]})")
    import uefi_road
    base, in_image = uefi_road.measure(count, spin)
    print(f"UEFI road, same image under the UEFI firmware (virt/cortex-a15, 1024 MiB), "
          f"loaded at {base:#x}")
    print(f"  guest instructions of the image, uefi_image_entry to kernel entry: {in_image} "
          f"({in_image - boot:+d} against the raw road)")


if __name__ == "__main__":
    main()
