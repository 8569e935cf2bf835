#!/usr/bin/env python3
"""Link the test kernel to an exact size of loaded bytes.

The size is set by generated padding after the kernel's data: a fixed mix of
random bytes (incompressible) and repetitive text and zeros (compressible),
seeded by the size so that every build of one size gives the same bytes. The
build then stores the FNV-1a hash of bytes [12, size) at offset 8, where the
kernel's entry code checks it.
"""
import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys

CROSS = "arm-none-eabi-"
HERE = os.path.dirname(os.path.abspath(__file__))
HASHED_FROM = 12
CHECKSUM_OFFSET = 8
# Header words that hold link-time constants: the only absolute words allowed.
HEADER_CONSTANTS = {12, 16}
BLOCK = 4096
TEXT = (b"The quick kernel unpacks itself; every word of this line repeats so "
        b"that the compressor finds long matches and the decoder copies them. ")


def fnv1a(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def padding(length, seed):
    rng = random.Random(seed)
    out = bytearray()
    text = TEXT * (BLOCK // len(TEXT) + 1)
    n = 0
    while len(out) < length:
        kind = rng.random()
        if kind < 0.25:
            out += rng.randbytes(BLOCK)
        elif kind < 0.45:
            out += bytes(BLOCK)
        else:
            start = rng.randrange(len(TEXT))
            block = bytearray(text[start:start + BLOCK])
            block[:8] = struct.pack("<II", n, seed)  # a few literals per block
            out += block
        n += 1
    return bytes(out[:length])


def run(cmd):
    subprocess.run(cmd, check=True)


def link(core, pad_file, out, work, bss):
    asm = os.path.join(work, "pad.S")
    with open(asm, "w") as f:
        f.write(f'\t.section .pad, "a", %progbits\n\t.incbin "{pad_file}"\n')
    obj = os.path.join(work, "pad.o")
    run([CROSS + "gcc", "-c", asm, "-o", obj])
    cmd = [CROSS + "ld", "-static", "-nostdlib", "-T", os.path.join(HERE, "kernel.ld"),
           "--gc-sections", "--emit-relocs", "--no-warn-rwx-segments",
           "-e", "tk_start", "--whole-archive", core, "--no-whole-archive", obj, "-o", out]
    if bss is not None:
        cmd[4:4] = ["--defsym", f"tk_bss_request={bss}"]
    run(cmd)
    binary = out + ".bin.tmp"
    run([CROSS + "objcopy", "-O", "binary", out, binary])
    with open(binary, "rb") as f:
        data = f.read()
    os.unlink(binary)
    return data


def check_position_independent(elf):
    """Only PC-relative references: any absolute word but the header's
    constants would be wrong wherever the kernel runs."""
    out = subprocess.run(["readelf", "-rW", elf], check=True, capture_output=True,
                         text=True).stdout
    bad = []
    for line in out.splitlines():
        m = re.match(r"\s*([0-9a-f]{8})\s+[0-9a-f]{8}\s+(R_ARM_\w+)", line)
        if not m:
            continue
        offset, kind = int(m.group(1), 16), m.group(2)
        if kind in ("R_ARM_ABS32", "R_ARM_GOT32", "R_ARM_GOT_BREL", "R_ARM_GOT_PREL",
                    "R_ARM_TARGET1") and offset not in HEADER_CONSTANTS:
            bad.append(line.strip())
    if bad:
        sys.exit("test kernel is not position independent:\n  " + "\n  ".join(bad))


def file_offset_of(elf_bytes, address):
    """File offset of a link address in an ELF32 file, from its section headers."""
    shoff, = struct.unpack_from("<I", elf_bytes, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", elf_bytes, 0x2E)
    for i in range(shnum):
        _, sh_type, _, addr, offset, size = struct.unpack_from(
            "<IIIIII", elf_bytes, shoff + i * shentsize)
        if sh_type == 1 and addr <= address < addr + size:  # SHT_PROGBITS
            return offset + address - addr
    sys.exit("address not in the file")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--core", required=True, help="archive of the kernel's objects")
    ap.add_argument("--size", required=True, type=lambda s: int(s, 0),
                    help="loaded bytes of the result")
    ap.add_argument("--bss", type=lambda s: int(s, 0), help="zero-initialised bytes")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    out = os.path.abspath(args.out)
    work = out + ".work"
    os.makedirs(work, exist_ok=True)
    pad_file = os.path.join(work, "pad.bin")
    open(pad_file, "wb").close()
    base = len(link(args.core, pad_file, out + ".tmp", work, args.bss))
    if args.size < base:
        sys.exit(f"the test kernel needs at least {base} bytes")
    with open(pad_file, "wb") as f:
        f.write(padding(args.size - base, args.size))
    data = link(args.core, pad_file, out + ".tmp", work, args.bss)
    if len(data) != args.size:
        sys.exit(f"linked {len(data)} bytes, wanted {args.size}")
    check_position_independent(out + ".tmp")

    checksum = fnv1a(memoryview(data)[HASHED_FROM:])
    with open(out + ".tmp", "rb") as f:
        elf = bytearray(f.read())
    at = file_offset_of(elf, CHECKSUM_OFFSET)
    struct.pack_into("<I", elf, at, checksum)
    data = bytearray(data)
    struct.pack_into("<I", data, CHECKSUM_OFFSET, checksum)
    with open(os.path.splitext(out)[0] + ".bin", "wb") as f:
        f.write(data)
    with open(out + ".tmp", "wb") as f:
        f.write(elf)
    os.replace(out + ".tmp", out)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
