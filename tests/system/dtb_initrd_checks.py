#!/usr/bin/env python3
"""Device-tree files and the initial ramdisk under QEMU's UEFI firmware.

- "initrd": QEMU's -initrd, which this firmware offers through LoadFile2 on
  the vendor media path. The ramdisk's range in /chosen holds exactly its
  bytes, starts on a page and ends at or below the kernel's 4 MiB block
  + 512 MiB (the firmware allocates top-down, so a missing limit would put
  it at the top of the 1 GiB of RAM instead).
- "noinitrd": the same ramdisk offered, but "noinitrd" on the command
  line: no ramdisk in the tree and no load line.
- "dtb": no -kernel; a FAT drive holds the image, a device tree and a
  startup.nsh whose command line names the tree with "dtb=" and forward
  slashes. The kernel's tree is built from that file (its model and an own
  property arrive), and the stub says where the tree came from.
- "dtb_missing": the same drive, but the script's first line names a file
  that is not there: the stub reports it and returns to the shell with
  everything given back, and the script's second line then boots as in
  "dtb".
- "dtb_hostile": the script starts the image six times, naming first the
  (non-empty) directory that holds the trees, then a tree whose reservation
  map has no end entry inside its total size, then a 20-byte scrap of a
  tree, then a tree whose /chosen holds a property whose length makes the
  library's tag step stand still, then a tree with a second top-level node
  after its root, and last the good tree. Each of the first five ends in
  the stub's own errors and a return to the shell, with no processor
  exception (a start of the test kernel would have ended QEMU there); the
  sixth boots with the good tree.
"""
import os
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import scenarios  # noqa: E402

INITRD_BYTES = 0x123457  # odd: the last page is partly used
LOADED = "EFI stub: Loaded initrd from MOVRA_EFI_INITRD_MEDIA_GUID device path"
FROM_FILE = "EFI stub: Using DTB from command line"
FROM_FIRMWARE = "EFI stub: Using DTB from configuration table"

BOARD_DTS = """/dts-v1/;
/ {
	#address-cells = <2>;
	#size-cells = <2>;
	model = "board from a dtb file";
	compatible = "movra,file-board";
	movra,file-marker = <0x5eed1234>;
	memory@40000000 {
		device_type = "memory";
		reg = <0x0 0x40000000 0x0 0x40000000>;
	};
	chosen {
	};
};
"""


def stub_lines(console):
    lines = [line.strip() for line in console.replace("\r", "\n").split("\n")
             if "EFI stub: " in line]
    return [line[line.index("EFI stub: "):] for line in lines]


def fdtget(tree, node, prop, kind=None):
    cmd = ["fdtget"] + (["-t", kind] if kind else []) + [tree, node, prop]
    r = subprocess.run(cmd, capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


def fresh(work, *names):
    os.makedirs(work, exist_ok=True)
    for n in names:
        p = os.path.join(work, n)
        if os.path.isdir(p):
            shutil.rmtree(p)
        elif os.path.exists(p):
            os.unlink(p)


def run_initrd(name):
    image = harness.prepare([scenarios.SMALL])[scenarios.SMALL]
    work = os.path.join(harness.BUILD, "dtb_initrd", name)
    fresh(work, "initrd-dump.bin", "tree.dtb")
    append = "console=ttyAMA0" + (" noinitrd" if name == "noinitrd" else "")
    row = dict(name=f"dtb_initrd_{name}", board="virt-uefi", cpu="cortex-a15", append=append,
               initrd=INITRD_BYTES)
    words = ["dumpfdt=tree.dtb"] + (["dumpinitrd=initrd-dump.bin"] if name == "initrd" else [])
    code, console, err = harness.boot(harness.qemu_command(row, image, words, work), work, 240)
    report = harness.parse_report(err)
    c = harness.Checker()
    c.eq("QEMU exit code (test kernel's verdict)", code, 0)
    # This firmware adds its own word for -initrd to the load options.
    c.eq("bootargs", report.get("chosen.bootargs"), append + " initrd=initrd")
    shown = stub_lines(console)
    c.true("no error from the stub", not any("ERROR" in s for s in shown), repr(shown))
    c.true("tree from the firmware's table", FROM_FIRMWARE in shown, repr(shown))
    start_text = report.get("chosen.movra,initrd-start")
    end_text = report.get("chosen.movra,initrd-end")
    if name == "noinitrd":
        c.eq("no ramdisk start in /chosen", start_text, None)
        c.eq("no ramdisk end in /chosen", end_text, None)
        c.true("no load line", LOADED not in shown, repr(shown))
        return harness.finish(row, c, console[-3000:] + err, False)

    c.true("the load line", LOADED in shown, repr(shown))
    if start_text is None or end_text is None:
        c.true("ramdisk range in /chosen", False, repr(report.get("error")))
        return harness.finish(row, c, console[-3000:] + err, False)
    start, end = int(start_text, 0), int(end_text, 0)
    c.eq("ramdisk size in the tree", end - start, INITRD_BYTES)
    c.eq("ramdisk starts on a page", start % 4096, 0)
    entry = harness.number(report, "entry")
    limit = (entry & ~0x3FFFFF) + 0x20000000
    c.true("ramdisk wholly at or below the kernel's 4 MiB block + 512 MiB",
           end - 1 <= limit, f"end {end:#x}, limit {limit:#x}, kernel {entry:#x}")
    c.true("ramdisk clear of the kernel region",
           end <= entry - 0x5000 or start >= entry - 0x5000 + 0x2000000,
           f"ramdisk {start:#x}-{end:#x}, kernel {entry:#x}")
    with open(os.path.join(work, "initrd.bin"), "rb") as f:
        want = f.read()
    dump = os.path.join(work, "initrd-dump.bin")
    got = open(dump, "rb").read() if os.path.exists(dump) else b""
    c.true("ramdisk bytes at /chosen's range", got == want, f"{len(got)} bytes dumped")
    return harness.finish(row, c, console[-3000:] + err, False)


def unterminated_reservations(good):
    """The good tree with its reservation map moved to 8 bytes before its
    end (total size padded to 8): the header checks pass, but no end entry
    fits."""
    data = bytearray(good)
    data += bytes(-len(data) % 8)
    struct.pack_into(">I", data, 4, len(data))       # totalsize
    struct.pack_into(">I", data, 16, len(data) - 8)  # off_mem_rsvmap
    return bytes(data)


def chosen_loop(work):
    """A small tree compiled by dtc whose /chosen holds one property, its
    length word then set to 0xFFFFFFF4: the header is sound, but the
    library's next-tag step over that property lands on the tag itself."""
    source = os.path.join(work, "chosen-loop.dts")
    with open(source, "w") as f:
        f.write('/dts-v1/;\n/ {\n\tchosen {\n\t\tmovra,loop-marker = <0x10af10af>;\n\t};\n};\n')
    out = os.path.join(work, "chosen-loop.dtb")
    harness.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", out, source])
    data = bytearray(open(out, "rb").read())
    marker = bytes.fromhex("10af10af")
    at = data.index(marker)
    # A property is its tag, length, name offset, then the value.
    length_at = at - 8
    if struct.unpack_from(">I", data, length_at)[0] != 4 or \
            struct.unpack_from(">I", data, at - 12)[0] != 3:
        raise harness.Failure("the marker property is not where a property's value sits")
    struct.pack_into(">I", data, length_at, 0xFFFFFFF4)
    return bytes(data)


# Made by hand, as dtc writes no such tree: an empty root, closed, then a
# second top-level node "a". The header and both blocks are sound.
TWO_ROOTS = bytes.fromhex(
    "d00dfeed00000056000000380000005400000028000000110000001000000000000000020000001c00000000"
    "000000000000000000000000000000010000000000000002000000016100000000000002000000096100")

INVALID_TREE_ERRORS = ["EFI stub: ERROR: Device Tree header not valid!",
                       "EFI stub: ERROR: Unable to construct new device tree.",
                       "EFI stub: ERROR: Failed to update FDT and exit boot services"]
HOSTILE_ERRORS = [
    ["EFI stub: ERROR: Failed to read file",
     "EFI stub: ERROR: Failed to load device tree!"],
    INVALID_TREE_ERRORS,
    INVALID_TREE_ERRORS,
    INVALID_TREE_ERRORS,
    INVALID_TREE_ERRORS,
]
# What the firmware prints when the processor takes an exception.
EXCEPTION_WORDS = ("Exception", "Abort", "Undefined Instruction")


def run_dtb(name):
    image = harness.prepare([scenarios.SMALL])[scenarios.SMALL]
    work = os.path.join(harness.BUILD, "dtb_initrd", name)
    fresh(work, "fat", "tree.dtb")
    fat = os.path.join(work, "fat")
    os.makedirs(os.path.join(fat, "boards"))
    shutil.copyfile(image, os.path.join(fat, "movra.efi"))
    source = os.path.join(work, "board.dts")
    with open(source, "w") as f:
        f.write(BOARD_DTS)
    harness.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o",
                 os.path.join(fat, "boards", "board.dtb"), source])
    command = "movra.efi dtb=/boards/board.dtb console=ttyAMA0"
    first = "movra.efi dtb=/boards/absent.dtb\r\n" if name == "dtb_missing" else ""
    if name == "dtb_hostile":
        with open(os.path.join(fat, "boards", "board.dtb"), "rb") as f:
            good = f.read()
        with open(os.path.join(fat, "boards", "unterminated.dtb"), "wb") as f:
            f.write(unterminated_reservations(good))
        with open(os.path.join(fat, "boards", "scrap.dtb"), "wb") as f:
            f.write(good[:20])
        with open(os.path.join(fat, "boards", "chosen-loop.dtb"), "wb") as f:
            f.write(chosen_loop(work))
        with open(os.path.join(fat, "boards", "two-roots.dtb"), "wb") as f:
            f.write(TWO_ROOTS)
        first = ("movra.efi dtb=/boards\r\n"
                 "movra.efi dtb=/boards/unterminated.dtb\r\n"
                 "movra.efi dtb=/boards/scrap.dtb\r\n"
                 "movra.efi dtb=/boards/chosen-loop.dtb\r\n"
                 "movra.efi dtb=/boards/two-roots.dtb\r\n")
    with open(os.path.join(fat, "startup.nsh"), "w") as f:
        f.write(f"fs0:\r\n{first}{command}\r\n")

    row = dict(name=f"dtb_initrd_{name}", board="virt-uefi", cpu="cortex-a15")
    cmd = (["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "1024", "-nographic",
            "-nic", "none"] + harness.firmware_args(row, work) +
           ["-semihosting-config", "enable=on,target=native,arg=dumpfdt=tree.dtb",
            "-drive", f"file=fat:rw:{fat},format=raw,if=virtio",
            "-boot", "menu=on,splash-time=0"])
    code, console, err = harness.boot(cmd, work, 240)
    report = harness.parse_report(err)
    c = harness.Checker()
    c.eq("QEMU exit code (test kernel's verdict)", code, 0)
    c.eq("own bytes", report.get("self"), "ok")
    bootargs = report.get("chosen.bootargs") or ""
    c.true("the shell's command line is the kernel's", bootargs.endswith(command), repr(bootargs))
    shown = stub_lines(console)
    c.true("tree from the command line's file", FROM_FILE in shown, repr(shown))
    errors = [s for s in shown if "ERROR" in s]
    if name == "dtb_missing":
        c.eq("the missing file reported, then the failed load",
             errors, ["EFI stub: ERROR: Failed to open file: boards\\absent.dtb",
                      "EFI stub: ERROR: Failed to load device tree!"])
        c.eq("the second start is a whole boot of its own",
             shown.count("EFI stub: Booting Movra Kernel..."), 2)
    elif name == "dtb_hostile":
        # Split the stub's lines at each start: one group per image run.
        runs = []
        for s in shown:
            if s == "EFI stub: Booting Movra Kernel...":
                runs.append([])
            elif runs:
                runs[-1].append(s)
        starts = len(HOSTILE_ERRORS) + 1
        c.eq("every start of the image", len(runs), starts)
        for i, want in enumerate(HOSTILE_ERRORS):
            got = [s for s in runs[i] if "ERROR" in s] if i < len(runs) else None
            c.eq(f"start {i + 1}: the stub's errors, then back to the shell", got, want)
        c.eq("the last start has no error",
             [s for s in runs[-1] if "ERROR" in s] if len(runs) == starts else None, [])
        # The shell echoes each line it runs: every one, in the script's order.
        script = first.split("\r\n")[:-1] + [command]
        places = [console.find(line) for line in script]
        c.true("the shell ran every line of the script, in order",
               -1 not in places and places == sorted(places), repr(places))
        c.eq("no processor exception on the console",
             [l for l in console.splitlines() if any(w in l for w in EXCEPTION_WORDS)], [])
    else:
        c.eq("no error from the stub", errors, [])
    tree = os.path.join(work, "tree.dtb")
    if not os.path.exists(tree):
        c.true("tree dumped", False, repr(report.get("error")))
        return harness.finish(row, c, console[-3000:] + err, False)
    c.eq("model from the file", fdtget(tree, "/", "model"), "board from a dtb file")
    c.eq("the file's own property", fdtget(tree, "/", "movra,file-marker", "x"), "5eed1234")
    c.true("the stub's /chosen on top of it",
           fdtget(tree, "/chosen", "movra,uefi-system-table", "x") is not None)
    return harness.finish(row, c, console[-3000:] + err, False)


CASES = {"initrd": run_initrd, "noinitrd": run_initrd, "dtb": run_dtb, "dtb_missing": run_dtb,
         "dtb_hostile": run_dtb}


def main():
    return harness.run_cases(sys.argv[1:] or sorted(CASES), lambda name: CASES[name](name),
                             "dtb_initrd_")


if __name__ == "__main__":
    sys.exit(main())
