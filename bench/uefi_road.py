#!/usr/bin/env python3
"""UEFI road figure of the benchmark: guest instructions the image itself
executes from uefi_image_entry to the kernel proper's first instruction,
with the same kernel proper as the raw-road figure (bench/run.py builds it).

The firmware (UEFI firmware for QEMU's virt board) loads the image where it
likes. A first boot, of the image whose kernel proper spins at its first
instruction, finds that place: once the kernel spins, QEMU's monitor gives
r2 (the stub's device tree), the tree gives the final memory map, and the
map's loader-code region that starts with the image's own bytes is the
image. A second boot, of the image whose kernel proper ends QEMU at once,
counts the instructions whose address lies in the image (QEMU TCG plugin;
counts repeat exactly). Firmware code the stub calls and the kernel proper
lie outside that range and are not counted.
"""
import os
import re
import socket
import struct
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "system"))
import harness  # noqa: E402
import insncount  # noqa: E402

BENCH = os.path.join(TOP, "build", "bench")
OUT = os.path.join(BENCH, "uefi")
LOADER_CODE = 1
ROW = dict(name="bench_uefi", board="virt-uefi", cpu="cortex-a15", append="console=ttyAMA0")


def size_of_image(image):
    data = open(image, "rb").read(0x200)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<I", data, pe + 24 + 56)[0]


class Monitor:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX)
        for _ in range(100):
            try:
                self.s.connect(path)
                break
            except OSError:
                time.sleep(0.1)
        self.receive()  # the banner and the first prompt

    def receive(self):
        reply = b""
        while not reply.rstrip().endswith(b"(qemu)"):
            reply += self.s.recv(65536)
        return reply.decode(errors="replace")

    def command(self, text):
        self.s.sendall(text.encode() + b"\n")
        return self.receive()

    def read(self, address, size, path):
        self.command(f'pmemsave {address:#x} {size} "{path}"')
        return open(path, "rb").read()


def register(regs, name):
    return int(re.search(rf"\b{name}=([0-9a-f]{{8}})", regs).group(1), 16)


def chosen_number(dts, name):
    m = re.search(rf"{re.escape(name)} = <([^>]*)>;", dts)
    cells = [int(c, 16) for c in m.group(1).split()]
    value = 0
    for c in cells:
        value = (value << 32) | c
    return value


def find_image_base(spin):
    """Where the firmware put the image: learnt from the spinning boot."""
    sock = os.path.join(OUT, "monitor.sock")
    if os.path.exists(sock):
        os.unlink(sock)
    cmd = harness.qemu_command(ROW, spin, [], OUT) + ["-monitor", f"unix:{sock},server,nowait"]
    proc = subprocess.Popen(cmd, cwd=OUT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        mon = Monitor(sock)
        pc = None
        for _ in range(600):
            regs = mon.command("info registers")
            now = register(regs, "R15")
            if now == pc and now & 0x1FFFFF == 0x8000:
                break
            pc = now
            time.sleep(0.1)
        else:
            raise harness.Failure("the kernel proper was not reached")
        tree_at = register(regs, "R02")
        head = mon.read(tree_at, 8, os.path.join(OUT, "tree-head.bin"))
        total = struct.unpack(">I", head[4:8])[0]
        mon.read(tree_at, total, os.path.join(OUT, "tree.dtb"))
        dts = harness.run(["dtc", "-q", "-I", "dtb", "-O", "dts", os.path.join(OUT, "tree.dtb")])
        start = chosen_number(dts, "movra,uefi-mmap-start")
        size = chosen_number(dts, "movra,uefi-mmap-size")
        stride = chosen_number(dts, "movra,uefi-mmap-desc-size")
        mmap = mon.read(start, size, os.path.join(OUT, "mmap.bin"))
        own = open(spin, "rb").read(64)  # before the PE header, which the loader rewrites
        for offset in range(0, len(mmap) - stride + 1, stride):
            kind, = struct.unpack_from("<I", mmap, offset)
            region, _, pages = struct.unpack_from("<3Q", mmap, offset + 8)
            if kind == LOADER_CODE and mon.read(region, 64, os.path.join(OUT, "head.bin")) == own:
                return region
        raise harness.Failure("no loader-code region holds the image")
    finally:
        proc.kill()
        proc.wait()


def count_in(image, lo, hi):
    plugin = insncount.build(OUT)
    log = os.path.join(OUT, "insncount.log")
    cmd = harness.qemu_command(ROW, image, [], OUT) + insncount.plugin_args(plugin, lo, hi, log)
    harness.boot(cmd, OUT, 900)
    return insncount.parse(log)[1]


def measure(count_image, spin_image):
    """Returns (load address, instructions of the image) for the images that
    bench/run.py built; both have the same size of image, so the firmware
    loads them at the same place."""
    os.makedirs(OUT, exist_ok=True)
    extent = size_of_image(count_image)
    if size_of_image(spin_image) != extent:
        raise harness.Failure("the spinning and the counting image differ in size")
    base = find_image_base(spin_image)
    return base, count_in(count_image, base, base + extent)


def walk_instructions(count_image, base, name):
    """Instructions of one function of the image on this road (the image
    runs where the firmware loaded it, at its link addresses plus base)."""
    address, size = harness.symbols(count_image + ".elf")[name]
    return count_in(count_image, base + address, base + address + size)


if __name__ == "__main__":
    sys.exit("run bench/run.py: it builds the images and prints this figure with the raw road's")
