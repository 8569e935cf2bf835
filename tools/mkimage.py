#!/usr/bin/env python3
"""Build the bootable image around a kernel proper.

The kernel proper is an ELF (its loadable bytes are taken; the zero-initialised
size for the boot tag table is the end of its memory image minus the end of its
file image) or a raw binary whose zero-initialised size is given. It is
compressed into one XZ stream, linked with the boot stage at address 0 and
written out as a flat file; the post-link checker then proves the layout.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

CROSS = "arm-none-eabi-"
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def elf_kernel(path, work):
    """Loadable bytes and zero-initialised size of an ELF kernel proper."""
    with open(path, "rb") as f:
        data = f.read()
    if data[4] != 1 or data[5] != 1:
        sys.exit(f"{path}: only 32-bit little-endian ELF files are kernels here")
    phoff, = struct.unpack_from("<I", data, 0x1C)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x2A)
    file_end = mem_end = None
    for i in range(phnum):
        p_type, _, p_vaddr, p_paddr, p_filesz, p_memsz = struct.unpack_from(
            "<IIIIII", data, phoff + i * phentsize)
        if p_type != 1:  # PT_LOAD
            continue
        fe, me = p_paddr + p_filesz, p_paddr + p_memsz
        file_end = fe if file_end is None else max(file_end, fe)
        mem_end = me if mem_end is None else max(mem_end, me)
    if file_end is None:
        sys.exit(f"{path}: no loadable segment")
    raw = os.path.join(work, "kernel.bin")
    run([CROSS + "objcopy", "-O", "binary", path, raw])
    return raw, mem_end - file_end


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--bss", type=lambda s: int(s, 0))
    ap.add_argument("--objects", default=os.path.join(TOP, "build/target/bootstage.a"))
    ap.add_argument("--script", default=os.path.join(TOP, "image/image.ld"))
    ap.add_argument("--no-check", action="store_true")
    ap.add_argument("--extra-object", action="append", default=[],
                    help="more objects to link (tests use it to shift the layout)")
    ap.add_argument("--ld-arg", action="append", default=[], help="extra linker argument")
    args = ap.parse_args()

    out = os.path.abspath(args.out)
    work = out + ".build"
    os.makedirs(work, exist_ok=True)
    with open(args.kernel, "rb") as f:
        is_elf = f.read(4) == b"\x7fELF"
    if is_elf:
        raw, bss = elf_kernel(args.kernel, work)
        if args.bss is not None:
            bss = args.bss
    else:
        if args.bss is None:
            sys.exit("a raw kernel proper needs its zero-initialised size (KERNEL_BSS)")
        raw, bss = os.path.abspath(args.kernel), args.bss
    size = os.path.getsize(raw)
    if size == 0 or size > 0xFFFFFFFF:
        sys.exit("kernel proper must be 1 byte to 4 GiB")

    # One thread: with more, xz writes size fields into the block header.
    stream = os.path.join(work, "kernel.xz")
    with open(raw, "rb") as src, open(stream, "wb") as dst:
        run(["xz", "--format=xz", "--check=crc32", "--arm", "--lzma2=dict=32MiB",
             "--threads=1", "-c"], stdin=src, stdout=dst)

    payload = os.path.join(work, "payload.S")
    with open(payload, "w") as f:
        f.write(f"""\t.section .kernel_stream, "a", %progbits
\t.global kernel_stream_start, size_word, kernel_input_end
kernel_stream_start:
\t.incbin "{stream}"
size_word:
\t.byte {size & 0xFF}, {(size >> 8) & 0xFF}, {(size >> 16) & 0xFF}, {size >> 24}
kernel_input_end:
""")
    run([CROSS + "gcc", "-c", payload, "-o", os.path.join(work, "payload.o")])
    elf = out + ".elf"
    objects = os.path.abspath(args.objects)
    run([CROSS + "ld", "-static", "-nostdlib", "--no-dynamic-linker", "-T", args.script,
         "--gc-sections", "--emit-relocs", "--no-warn-rwx-segments",
         "--defsym", f"kernel_bss_bytes={bss}", "-Map", out + ".map",
         "--whole-archive", objects, "--no-whole-archive",
         *args.ld_arg, *[os.path.abspath(o) for o in args.extra_object],
         os.path.join(work, "payload.o"), "-o", elf])
    run([CROSS + "objcopy", "-O", "binary", elf, out])
    if not args.no_check:
        run([sys.executable, os.path.join(TOP, "tools/check_image.py"), "--image", out,
             "--elf", elf, "--kernel", raw, "--bss", str(bss), "--archive", objects])


if __name__ == "__main__":
    main()
