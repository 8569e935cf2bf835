#!/usr/bin/env python3
"""Builds images around kernels of chosen shapes and runs the layout checker.

Cases: a tiny kernel, a 21,578,428-byte kernel of mixed compressible and
random data, a kernel whose size word ends exactly on a 4 KiB boundary, and
an ELF kernel with a zero-initialised part. Each image passes the checker;
then single damaged words must each be caught by it.
"""
import os
import random
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(TOP, "build", "layout")


def build(name, data, bss, check=True, extra=None):
    os.makedirs(OUT, exist_ok=True)
    kernel = os.path.join(OUT, name + ".bin")
    with open(kernel, "wb") as f:
        f.write(data)
    image = os.path.join(OUT, name + ".img")
    cmd = [sys.executable, os.path.join(TOP, "tools/mkimage.py"), "--kernel", kernel, "--out",
           image, "--bss", str(bss)] + ([] if check else ["--no-check"])
    if extra:
        cmd += ["--extra-object", extra, "--ld-arg=--undefined=layout_pad"]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.stdout.strip():
        print(r.stdout.strip())
    if r.returncode:
        print(r.stderr)
        raise SystemExit(f"{name}: image build or layout check failed")
    return image


def symbol(image, name):
    out = subprocess.run(["arm-none-eabi-nm", image + ".elf"], capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise KeyError(name)


def aligned_size_word_kernel():
    """The stream's length is a multiple of 4, so the size word can end on a
    4 KiB boundary only when the read-only data ends on a word boundary: a
    few bytes of extra read-only data put it there, then random data (which
    grows the stream byte for byte) moves the end onto the boundary."""
    size, pad = 300000, 0
    for _ in range(16):
        extra = os.path.join(OUT, "rodata_pad.o")
        src = os.path.join(OUT, "rodata_pad.S")
        with open(src, "w") as f:
            f.write('\t.section .rodata.zz_layout_pad, "a"\n\t.global layout_pad\nlayout_pad:\n'
                    + (f"\t.fill {pad}, 1, 0x5a\n" if pad else ""))
        subprocess.run(["arm-none-eabi-gcc", "-c", src, "-o", extra], check=True)
        data = random.Random(5).randbytes(size)
        image = build("aligned", data, 0, check=False, extra=extra)
        start, end = symbol(image, "kernel_stream_start"), symbol(image, "kernel_input_end")
        if end % 4096 == 0:
            return build("aligned", data, 0, extra=extra)
        if start % 4:
            pad += 4 - start % 4
        else:
            size += 4096 - end % 4096
    raise SystemExit("could not place the size word's end on a 4 KiB boundary")


def damaged_images_are_caught(image):
    good = open(image, "rb").read()
    bss = 0x1000
    kernel = image[:-4] + ".bin"
    damage = {"end address": 0x2C, "SizeOfImage": 0x90, "tag table offset": 0x38,
              "GOT word": symbol(image, "got_start") + 8,
              "size word": symbol(image, "size_word"),
              "stream byte": symbol(image, "kernel_stream_start") + 40,
              "link-time word": symbol(image, "relocation_bounds") + 4}
    for what, off in damage.items():
        bad = bytearray(good)
        bad[off] ^= 0x04
        with tempfile.NamedTemporaryFile(suffix=".img", delete=False) as f:
            f.write(bad)
        r = subprocess.run([sys.executable, os.path.join(TOP, "tools/check_image.py"), "--image",
                            f.name, "--elf", image + ".elf", "--kernel", kernel, "--bss",
                            str(bss)], capture_output=True, text=True)
        os.unlink(f.name)
        if r.returncode == 0:
            raise SystemExit(f"checker missed a damaged {what}")
        print(f"damaged {what}: caught ({r.stdout.splitlines()[1].strip()})")


def run_checker(image, elf, kernel, bss):
    return subprocess.run([sys.executable, os.path.join(TOP, "tools/check_image.py"), "--image",
                           image, "--elf", elf, "--kernel", kernel, "--bss", str(bss)],
                          capture_output=True, text=True)


def elf_with_symbol_moved(elf, name, delta, out):
    """A copy of an ELF32 file whose symbol `name` has its value moved by
    `delta`: the layout as a link that placed that label elsewhere."""
    data = bytearray(open(elf, "rb").read())
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
    headers = [struct.unpack_from("<10I", data, shoff + i * shentsize) for i in range(shnum)]
    moved = 0
    for _, sh_type, _, _, offset, size, link, _, _, entsize in headers:
        if sh_type != 2:  # SHT_SYMTAB
            continue
        strings = headers[link][4]
        for at in range(offset, offset + size, entsize):
            st_name, st_value = struct.unpack_from("<II", data, at)
            end = data.index(b"\0", strings + st_name)
            if data[strings + st_name:end] == name.encode():
                struct.pack_into("<I", data, at + 4, (st_value + delta) & 0xFFFFFFFF)
                moved += 1
    if moved != 1:
        raise SystemExit(f"{elf}: expected one symbol {name}, found {moved}")
    with open(out, "wb") as f:
        f.write(data)


def misbuilt_layouts_are_caught(tiny):
    """Layouts that every word of the file agrees with, so only the check
    named beside each can tell them apart from a good one."""
    kernel, bss = tiny[:-4] + ".bin", 0x1000
    data_pad = os.path.join(OUT, "data_pad.o")
    src = os.path.join(OUT, "data_pad.S")
    with open(src, "w") as f:
        f.write('\t.section .data.zz_layout_pad, "aw"\n\t.global layout_pad\nlayout_pad:\n'
                "\t.fill 0x200, 1, 0x5a\n")
    subprocess.run(["arm-none-eabi-gcc", "-c", src, "-o", data_pad], check=True)
    wide = build("wide_data", open(kernel, "rb").read(), bss, check=False, extra=data_pad)
    apart_elf = os.path.join(OUT, "size_word_apart.elf")
    elf_with_symbol_moved(tiny + ".elf", "size_word", 4, apart_elf)
    rows = [(".data of 1 KiB in the file", wide, wide + ".elf", ".data file size"),
            ("size word 4 bytes past the stream's end", tiny, apart_elf,
             "size word follows the stream")]
    for what, image, elf, fault in rows:
        r = run_checker(image, elf, kernel, bss)
        lines = [line.strip() for line in r.stdout.splitlines()]
        named = [line for line in lines if line.startswith(fault)]
        if r.returncode == 0 or not named:
            raise SystemExit(f"checker missed {what}: no '{fault}' fault in\n{r.stdout}")
        print(f"{what}: caught ({named[0]})")


def main():
    with harness.build_lock():  # parallel system tests build the same objects
        subprocess.run(["make", "-s", "-C", TOP, "objects"], check=True)
    tiny = build("tiny", b"\x00\x00\xa0\xe1" * 3, 0x1000)
    damaged_images_are_caught(tiny)
    misbuilt_layouts_are_caught(tiny)
    build("large", harness.mixed_kernel_bytes(21578428, 1), 233336)
    aligned_size_word_kernel()
    print("layout checks passed")


if __name__ == "__main__":
    main()
