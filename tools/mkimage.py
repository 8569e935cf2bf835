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
import shutil
import struct
import subprocess
import sys
import tempfile

CROSS = "arm-none-eabi-"
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIZE_WORD_MAX = 0xFFFFFFFF
EM_ARM = 40


class Refusal(Exception):
    """An input the image cannot be built around, or a step that failed:
    reported as one line."""


def run(cmd, name=None, **kw):
    name = name or os.path.basename(cmd[0])
    try:
        subprocess.run(cmd, check=True, **kw)
    except FileNotFoundError:
        raise Refusal(f"{name}: {cmd[0]} is not installed")
    except subprocess.CalledProcessError as e:
        raise Refusal(f"{name} failed (exit status {e.returncode})")


def byte_count(text, what):
    try:
        value = int(text, 0)
    except ValueError:
        value = -1
    if not 0 <= value <= SIZE_WORD_MAX:
        raise Refusal(f"{what} {text!r} is not a byte count from 0 to {SIZE_WORD_MAX:#x}")
    return value


def read_kernel_start(path):
    """The first bytes of the kernel proper and its size, or a refusal that
    names the file when it cannot be read."""
    try:
        with open(path, "rb") as f:
            return f.read(4), os.fstat(f.fileno()).st_size
    except OSError as e:
        raise Refusal(f"{path}: cannot read the kernel proper ({e.strerror})")


def elf_layout(path):
    """Zero-initialised size of an ELF kernel proper (end of its memory image
    minus end of its file image), after checking that it is a 32-bit
    little-endian ARM file whose program headers lie inside it."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise Refusal(f"{path}: cannot read the kernel proper ({e.strerror})")
    if len(data) < 0x34:
        raise Refusal(f"{path}: ELF header cut short ({len(data)} bytes)")
    if data[4] != 1 or data[5] != 1:
        raise Refusal(f"{path}: only 32-bit little-endian ELF files are kernels here")
    machine, = struct.unpack_from("<H", data, 0x12)
    if machine != EM_ARM:
        raise Refusal(f"{path}: ELF machine {machine} is not ARM ({EM_ARM})")
    phoff, = struct.unpack_from("<I", data, 0x1C)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x2A)
    if phnum and (phentsize < 0x20 or phoff + phnum * phentsize > len(data)):
        raise Refusal(f"{path}: ELF program headers lie outside the file")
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
        raise Refusal(f"{path}: no loadable segment")
    return mem_end - file_end


def check_size(path, size):
    if size == 0:
        raise Refusal(f"{path}: the kernel proper is empty")
    if size > SIZE_WORD_MAX:
        raise Refusal(f"{path}: the kernel proper is {size} bytes, more than the 32-bit size "
                      f"word holds ({SIZE_WORD_MAX})")


def check_bss(path, bss):
    if not 0 <= bss <= SIZE_WORD_MAX:
        raise Refusal(f"{path}: zero-initialised size {bss} is not 0 to {SIZE_WORD_MAX:#x}")


# Names inside the private staging folder. The folder is new for every run,
# so no OUT (and no kernel file) can share a name with a step's output.
RAW, STREAM, PAYLOAD, PAYLOAD_OBJECT, STAGED = (
    "kernel.bin", "kernel.xz", "payload.S", "payload.o", "image")
SUFFIXES = (".elf", ".map", "")  # the image last: it goes in only after its ELF and map


def build(args, work):
    """Every step, each writing only inside the staging folder `work`;
    returns the path of the staged image once the layout check has passed."""
    raw, bss = args.raw, args.kernel_bss
    if raw is None:
        raw = os.path.join(work, RAW)
        run([CROSS + "objcopy", "-O", "binary", args.kernel, raw])
    size = os.path.getsize(raw)
    check_size(args.kernel, size)

    # One thread: with more, xz writes size fields into the block header.
    with open(raw, "rb") as src, open(os.path.join(work, STREAM), "wb") as dst:
        run(["xz", "--format=xz", "--check=crc32", "--arm", "--lzma2=dict=32MiB",
             "--threads=1", "-c"], stdin=src, stdout=dst)

    # Assembled inside the folder, so that the stream is named relative to it
    # and no character of the output's path can end up in assembler text.
    with open(os.path.join(work, PAYLOAD), "w") as f:
        f.write(f"""\t.section .kernel_stream, "a", %progbits
\t.global kernel_stream_start, size_word, kernel_input_end
kernel_stream_start:
\t.incbin "{STREAM}"
size_word:
\t.byte {size & 0xFF}, {(size >> 8) & 0xFF}, {(size >> 16) & 0xFF}, {size >> 24}
kernel_input_end:
""")
    run([CROSS + "gcc", "-c", PAYLOAD, "-o", PAYLOAD_OBJECT], cwd=work)
    staged = os.path.join(work, STAGED)
    objects = os.path.abspath(args.objects)
    run([CROSS + "ld", "-static", "-nostdlib", "--no-dynamic-linker", "-T", args.script,
         "--gc-sections", "--emit-relocs", "--no-warn-rwx-segments",
         "--defsym", f"kernel_bss_bytes={bss}", "-Map", staged + ".map",
         "--whole-archive", objects, "--no-whole-archive",
         *args.ld_arg, *[os.path.abspath(o) for o in args.extra_object],
         os.path.join(work, PAYLOAD_OBJECT), "-o", staged + ".elf"])
    run([CROSS + "objcopy", "-O", "binary", staged + ".elf", staged])
    if not args.no_check:
        run([sys.executable, os.path.join(TOP, "tools/check_image.py"), "--image", staged,
             "--elf", staged + ".elf", "--kernel", raw, "--bss", str(bss), "--archive", objects,
             "--name", args.out],
            name="the layout check")
    return staged


def keep_earlier(path, work, suffix):
    """A second name inside the staging folder for an earlier output, so
    that it can come back if a later move fails; None when there is none."""
    if not os.path.lexists(path):
        return None
    earlier = os.path.join(work, "earlier" + (suffix or ".image"))
    try:
        os.link(path, earlier, follow_symlinks=False)
    except OSError:
        shutil.copy2(path, earlier, follow_symlinks=False)
    return earlier


def commit(staged, out, work, move=os.replace):
    """Moves the staged ELF and map, then the image, over the outputs. Each
    move is one rename in one filesystem, so <out> is always a whole image,
    earlier or new. When a move fails, the outputs already moved get their
    earlier contents back (or go, if there were none) before the error goes
    up: a failed build changes nothing."""
    done = []
    try:
        for suffix in SUFFIXES:
            earlier = keep_earlier(out + suffix, work, suffix)
            move(staged + suffix, out + suffix)
            done.append((suffix, earlier))
    except BaseException:
        for suffix, earlier in reversed(done):
            try:
                if earlier is None:
                    os.unlink(out + suffix)
                else:
                    os.replace(earlier, out + suffix)
            except OSError:
                pass
        raise


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--bss", help="zero-initialised size of a raw kernel proper (KERNEL_BSS)")
    ap.add_argument("--objects", default=os.path.join(TOP, "build/target/bootstage.a"))
    ap.add_argument("--script", default=os.path.join(TOP, "image/image.ld"))
    ap.add_argument("--no-check", action="store_true")
    ap.add_argument("--extra-object", action="append", default=[],
                    help="more objects to link (tests use it to shift the layout)")
    ap.add_argument("--ld-arg", action="append", default=[], help="extra linker argument")
    args = ap.parse_args()

    out = os.path.abspath(args.out)
    try:
        # Every refusal of the inputs comes before anything is written.
        for suffix in SUFFIXES:
            if os.path.isdir(out + suffix):
                raise Refusal(f"{args.out}{suffix}: is a directory, not a file to write")
        bss = None if args.bss is None else byte_count(args.bss, "KERNEL_BSS")
        magic, size = read_kernel_start(args.kernel)
        if magic == b"\x7fELF":
            elf_bss = elf_layout(args.kernel)
            args.raw, args.kernel_bss = None, elf_bss if bss is None else bss
        else:
            check_size(args.kernel, size)
            if bss is None:
                raise Refusal(f"{args.kernel}: a raw kernel proper needs its zero-initialised "
                              "size (KERNEL_BSS)")
            args.raw, args.kernel_bss = os.path.abspath(args.kernel), bss
        check_bss(args.kernel, args.kernel_bss)
    except Refusal as e:
        sys.exit(f"mkimage: {e}")
    # Folders above the image that this run creates go again on a failure.
    created, parent = [], os.path.dirname(out)
    while not os.path.isdir(parent):
        created.append(parent)
        parent = os.path.dirname(parent)
    work, failure = None, "interrupted"
    try:
        os.makedirs(os.path.dirname(out), exist_ok=True)
        # Beside the output, so that the final moves are renames within one
        # filesystem; hidden, and removed on every way out.
        work = tempfile.mkdtemp(prefix=".mkimage-", dir=os.path.dirname(out))
        commit(build(args, work), out, work)
        failure = None
    except (Refusal, OSError) as e:
        failure = e if isinstance(e, Refusal) else f"{e.filename or ''}: {e.strerror}"
    finally:
        if work is not None:
            shutil.rmtree(work, ignore_errors=True)
        if failure is not None:
            for folder in created:
                try:
                    os.rmdir(folder)
                except OSError:
                    pass
    if failure is not None:
        sys.exit(f"mkimage: {failure}; no image written")

if __name__ == "__main__":
    main()
