#!/usr/bin/env python3
"""`make image` as a user meets it: each input it cannot build an image around
is refused with one line (naming the kernel file where the file is at fault)
and leaves no image, ELF, map or build folder behind. A good kernel builds
under any output name, even the names of the build's own steps, and leaves
exactly the image, its ELF and its map; a refused or failed rebuild over a
good image, and an output that names a folder, change nothing at all.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import scenarios  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools"))
import mkimage  # noqa: E402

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
    ]


def make_image(kernel, out, bss):
    cmd = ["make", "-s", "-C", TOP, "image", f"KERNEL={kernel}", f"OUT={out}"]
    if bss is not None:
        cmd.append(f"KERNEL_BSS={bss}")
    # As a user's shell starts it, also when the tests run under make.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKELEVEL", "MAKEFLAGS", "MFLAGS")}
    return subprocess.run(cmd, capture_output=True, text=True, env=env)


def left_behind(out):
    return [p for p in (out, out + ".elf", out + ".map") if os.path.exists(p)]


def snapshot(folder):
    """Every file and folder under `folder`, with the bytes of each file."""
    seen = {}
    for root, dirs, files in os.walk(folder):
        for d in dirs:
            seen[os.path.relpath(os.path.join(root, d), folder) + "/"] = None
        for f in files:
            path = os.path.join(root, f)
            with open(path, "rb") as fh:
                seen[os.path.relpath(path, folder)] = fh.read()
    return seen


def changes(before, after):
    """What differs between two snapshots, in words (empty: nothing)."""
    out = [f"new {k}" for k in sorted(after.keys() - before.keys())]
    out += [f"gone {k}" for k in sorted(before.keys() - after.keys())]
    out += [f"changed {k}" for k in sorted(before.keys() & after.keys()) if before[k] != after[k]]
    return out


def one_line(r):
    # make adds its own status line after a failed recipe.
    return [line for line in (r.stdout + r.stderr).splitlines() if not line.startswith("make:")]


def the_three(out):
    name = os.path.basename(out)
    return {name, name + ".elf", name + ".map"}


def boots(image, workdir):
    """Problems of a raw boot of `image` on virt: the small test kernel must
    run, find its own bytes intact and report its length."""
    row = {"name": "image-tool", "board": "virt", "cpu": "cortex-a15"}
    code, _, err = harness.boot(harness.qemu_command(row, image, [], workdir), workdir, 60)
    report = harness.parse_report(err)
    length = int(report["length"], 0) if "length" in report else None
    if code != 0 or report.get("self") != "ok" or length != scenarios.SMALL:
        return [f"boot: exit {code}, self {report.get('self')}, length {length} "
                f"(wanted {scenarios.SMALL})"]
    return []


def output_names(work, kernel):
    """Outputs named as the build's own steps name their files: each builds,
    leaves exactly its three files and boots."""
    failures = []
    for name in ("kernel.bin", "kernel.xz", "payload.o", "payload.S"):
        folder = os.path.join(work, "names", name + ".d")
        os.makedirs(folder)
        out = os.path.join(folder, name)
        r = make_image(kernel, out, None)
        problems = []
        if r.returncode != 0:
            problems.append(f"make image failed: {r.stdout}{r.stderr}")
        elif set(os.listdir(folder)) != the_three(out):
            problems.append(f"folder holds {sorted(os.listdir(folder))}, not the three files")
        else:
            problems += boots(out, os.path.join(work, "names", name + ".qemu"))
        if problems:
            failures.append(f"OUT named {name}: " + "; ".join(problems))
        else:
            print(f"OUT named {name}: built, exactly the three files, boots")
    return failures


def rebuilds(work, good, failing, refused):
    """A good build, then rebuilds over it that fail or are refused, and an
    output that names a folder: each leaves every file as it was."""
    failures = []
    folder = os.path.join(work, "rebuild")
    out = os.path.join(folder, "again.img")
    first = make_image(good, out, None)
    if first.returncode != 0 or set(os.listdir(folder)) != the_three(out):
        return [f"good build: exit {first.returncode}, folder holds "
                f"{sorted(os.listdir(folder)) if os.path.isdir(folder) else None}\n"
                f"{first.stdout}{first.stderr}"]
    print("good build: exactly the image, its ELF and its map")
    earlier = snapshot(folder)
    for what, kernel in (("failed", failing), ("refused", refused)):
        r = make_image(kernel, out, None)
        lines, problems = one_line(r), changes(earlier, snapshot(folder))
        if r.returncode == 0 or len(lines) != 1 or not lines[0].startswith("mkimage: "):
            problems.append(f"exit {r.returncode}, output {lines!r}")
        if problems:
            failures.append(f"{what} rebuild over a good image: " + "; ".join(problems))
        else:
            print(f"{what} rebuild over a good image: the earlier three unchanged ({lines[0]})")

    # An output that is a folder (holding a file) beside a good image.
    target = os.path.join(folder, "target")
    os.mkdir(target)
    with open(os.path.join(target, "inside"), "wb") as f:
        f.write(b"kept")
    earlier = snapshot(folder)
    r = make_image(good, target, None)
    lines, problems = one_line(r), changes(earlier, snapshot(folder))
    # Refused before any step runs, not caught by the last move.
    if r.returncode == 0 or len(lines) != 1 or "is a directory, not a file" not in lines[0]:
        problems.append(f"exit {r.returncode}, output {lines!r}")
    if problems:
        failures.append("OUT naming a folder: " + "; ".join(problems))
    else:
        print(f"OUT naming a folder: nothing new ({lines[0]})")
    return failures


def failed_move(work):
    """The image's own move failing after its ELF and map went in (a race
    the user cannot set up): the moved ones get their earlier contents
    back, or go when there were none."""
    failures = []
    for earlier in ({"": b"old image", ".elf": b"old elf", ".map": b"old map"}, {}):
        folder = tempfile.mkdtemp(prefix="move-", dir=work)
        staging = tempfile.mkdtemp(prefix="staging-", dir=folder)
        out, staged = os.path.join(folder, "x.img"), os.path.join(staging, "image")
        for suffix in ("", ".elf", ".map"):
            with open(staged + suffix, "wb") as f:
                f.write(b"new" + suffix.encode())
            if suffix in earlier:
                with open(out + suffix, "wb") as f:
                    f.write(earlier[suffix])

        tried = []

        def move(src, dst):
            tried.append(os.path.basename(dst))
            if dst == out:
                raise OSError(13, "Permission denied", dst)
            os.replace(src, dst)

        try:
            mkimage.commit(staged, out, staging, move)
            raised = False
        except OSError:
            raised = True
        now = {s: open(out + s, "rb").read() for s in ("", ".elf", ".map")
               if os.path.exists(out + s)}
        case = "over an earlier image" if earlier else "with no earlier image"
        if not raised or now != earlier or tried != ["x.img.elf", "x.img.map", "x.img"]:
            failures.append(f"image move failing {case}: raised {raised}, moves {tried}, "
                            f"outputs now {now}")
        else:
            print(f"image move failing {case}: the outputs as before")
    return failures


def main():
    failures = []
    harness.prepare([scenarios.SMALL], with_image=False)  # the test kernel the images carry
    with harness.build_lock():  # `make image` builds the objects it links
        subprocess.run(["make", "-s", "-C", TOP, "objects"], check=True)
        work = tempfile.mkdtemp(prefix="image-tool-", dir=os.path.join(TOP, "build"))
        try:
            rows = make_rows(work)
            for name, contents, bss, want in rows:
                kernel = os.path.join(work, name + ".kernel")
                if callable(contents):
                    contents(kernel)
                elif contents is not None:
                    with open(kernel, "wb") as f:
                        f.write(contents)
                out = os.path.join(work, name, "out", name + ".img")
                r = make_image(kernel, out, bss)
                lines = one_line(r)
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

            kernel_elf, _ = harness.kernel_paths(scenarios.SMALL)
            failures += output_names(work, kernel_elf)
            failures += rebuilds(work, kernel_elf, os.path.join(work, "empty_elf_bytes.kernel"),
                                 os.path.join(work, "elf_machine_x86.kernel"))
            failures += failed_move(work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL " + f)
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
