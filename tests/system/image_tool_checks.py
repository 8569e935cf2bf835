#!/usr/bin/env python3
"""`make image` as a user meets it: each input it cannot build an image around
is refused with one line (naming the kernel file where the file is at fault)
and leaves no image, ELF, map or build folder behind; a good kernel still
builds, with nothing of the staging left in the build folder.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CROSS = "arm-none-eabi-"


def arm_elf(work, name, source):
    src = os.path.join(work, name + ".S")
    with open(src, "w") as f:
        f.write(source)
    obj, elf = src[:-2] + ".o", os.path.join(work, name + ".elf")
    subprocess.run([CROSS + "as", src, "-o", obj], check=True)
    subprocess.run([CROSS + "ld", "-Ttext=0x8000", "-e", "0x8000", obj, "-o", elf], check=True)
    return open(elf, "rb").read()


def patched(data, offset, fmt, value):
    out = bytearray(data)
    struct.pack_into(fmt, out, offset, value)
    return bytes(out)


def make_rows(work):
    """(name, kernel file contents or a maker, KERNEL_BSS or None, text the
    line must hold; '{k}' stands for the kernel's path)."""
    good = arm_elf(work, "good", "\t.text\n\t.word 0xe1a00000, 0xe1a00000\n")
    bss_only = arm_elf(work, "bss_only", "\t.text\n\t.bss\n\t.space 256\n")

    def directory(path):
        os.mkdir(path)

    def sparse_over_size_word(path):
        with open(path, "wb") as f:
            f.truncate(0x100000000)

    return [
        ("missing", None, "0", "{k}: cannot read the kernel proper (No such file or directory)"),
        ("unreadable", directory, "0", "{k}: cannot read the kernel proper (Is a directory)"),
        ("empty", b"", "0", "{k}: the kernel proper is empty"),
        ("empty_elf_bytes", bss_only, None, "{k}: the kernel proper is empty"),
        ("raw_without_bss", b"\x00\x00\xa0\xe1", None, "{k}: a raw kernel proper needs"),
        ("elf_class_64", patched(good, 4, "B", 2), None, "{k}: only 32-bit little-endian ELF"),
        ("elf_big_endian", patched(good, 5, "B", 2), None, "{k}: only 32-bit little-endian ELF"),
        ("elf_machine_x86", patched(good, 0x12, "<H", 3), None, "{k}: ELF machine 3 is not ARM"),
        ("elf_cut_short", good[:20], None, "{k}: ELF header cut short"),
        ("elf_headers_outside", patched(good, 0x1C, "<I", 0x7FFFFFF0), None,
         "{k}: ELF program headers lie outside the file"),
        ("bss_not_a_number", b"\x00\x00\xa0\xe1", "zz", "KERNEL_BSS 'zz' is not a byte count"),
        ("bss_negative", b"\x00\x00\xa0\xe1", "-1", "KERNEL_BSS '-1' is not a byte count"),
        ("bss_past_32_bits", b"\x00\x00\xa0\xe1", "0x100000000",
         "KERNEL_BSS '0x100000000' is not a byte count"),
        ("over_size_word", sparse_over_size_word, "0",
         "{k}: the kernel proper is 4294967296 bytes, more than the 32-bit size word holds"),
    ], good


def make_image(kernel, out, bss):
    cmd = ["make", "-s", "-C", TOP, "image", f"KERNEL={kernel}", f"OUT={out}"]
    if bss is not None:
        cmd.append(f"KERNEL_BSS={bss}")
    # As a user's shell starts it, also when the tests run under make.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKELEVEL", "MAKEFLAGS", "MFLAGS")}
    return subprocess.run(cmd, capture_output=True, text=True, env=env)


def left_behind(out):
    return [p for p in (out, out + ".elf", out + ".map", out + ".build") if os.path.exists(p)]


def main():
    failures = []
    with harness.build_lock():  # `make image` builds the objects it links
        subprocess.run(["make", "-s", "-C", TOP, "objects"], check=True)
        work = tempfile.mkdtemp(prefix="image-tool-", dir=os.path.join(TOP, "build"))
        try:
            rows, good = make_rows(work)
            for name, contents, bss, want in rows:
                kernel = os.path.join(work, name + ".kernel")
                if callable(contents):
                    contents(kernel)
                elif contents is not None:
                    with open(kernel, "wb") as f:
                        f.write(contents)
                out = os.path.join(work, name, "out", name + ".img")
                r = make_image(kernel, out, bss)
                # make adds its own status line after a failed recipe.
                lines = [line for line in (r.stdout + r.stderr).splitlines()
                         if not line.startswith("make:")]
                want = want.format(k=kernel)
                problems = []
                if r.returncode == 0:
                    problems.append("make image succeeded")
                if len(lines) != 1 or not lines[0].startswith("mkimage: ") or want not in lines[0]:
                    problems.append(f"wanted one line holding {want!r}, got {lines!r}")
                if left_behind(out) or os.path.exists(os.path.join(work, name)):
                    problems.append(f"left behind: {left_behind(out) or os.path.join(work, name)}")
                if os.path.isfile(kernel) and name == "over_size_word":
                    os.unlink(kernel)  # 4 GiB, sparse: do not keep it around
                if problems:
                    failures.append(f"{name}: " + "; ".join(problems))
                else:
                    print(f"{name}: refused ({lines[0]})")

            # A build that fails after the build folder exists (the ELF above
            # with no loadable bytes) must clear out what an earlier good
            # build of the same image left there.
            kernel, out = os.path.join(work, "good.elf"), os.path.join(work, "out", "again.img")
            first = make_image(kernel, out, None)
            staged = os.path.join(out + ".build", os.path.basename(out))
            if first.returncode != 0 or not os.path.isfile(out) or os.path.exists(staged):
                failures.append(f"good ELF kernel: exit {first.returncode}, image "
                                f"{os.path.isfile(out)}, staging left {os.path.exists(staged)}\n"
                                f"{first.stdout}{first.stderr}")
            else:
                print(f"good ELF kernel: built {os.path.getsize(out)} bytes")
            for p in (out, out + ".elf", out + ".map"):
                if os.path.exists(p):
                    os.unlink(p)
            second = make_image(os.path.join(work, "empty_elf_bytes.kernel"), out, None)
            if second.returncode == 0 or left_behind(out):
                failures.append(f"failed rebuild: exit {second.returncode}, left behind "
                                f"{left_behind(out)}")
            else:
                print("failed rebuild: nothing left behind")
        finally:
            shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL " + f)
    print(f"{len(rows) + 2 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
