#!/usr/bin/env python3
"""The UEFI road under QEMU's UEFI firmware: the firmware loads the real
image with -kernel as an application and the test kernel reports what the
stub handed over.

Each case boots once and checks the hand-off registers, the new device tree
(packed, no reservations, /chosen), the final memory map the tree points at
(read back by the test kernel), the kernel region inside it, the runtime
virtual addresses, and the stub's console lines.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import scenarios  # noqa: E402

MIB = 1 << 20
LOADER_DATA = 2
RUNTIME = 1 << 63
RUNTIME_VIRTUAL_BASE = 0x20000000
KERNEL_REGION_BELOW = 0x5000      # the kept region starts this far below the kernel
KERNEL_REGION_BYTES = 32 * MIB
ALL_ONES_32, ALL_ONES_64 = 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF

LINES = ["EFI stub: Entering in SVC mode with MMU enabled",
         "EFI stub: Booting Movra Kernel...",
         "EFI stub: Using DTB from configuration table",
         "EFI stub: Exiting boot services..."]

CASES = {
    # name: (kernel size, command line, the stub's console lines in order)
    "small": (scenarios.SMALL, "console=ttyAMA0 root=/dev/vda rw", LINES),
    "big": (scenarios.BIG, "console=ttyAMA0", LINES),
    # Only the processor line comes before the options are parsed.
    "quiet": (scenarios.SMALL, "quiet", LINES[:1]),
    "novamap": (scenarios.SMALL, "efi=novamap", LINES),
    "debug": (scenarios.SMALL, "efi=debug", None),
}


def descriptors(data, stride):
    out = []
    for offset in range(0, len(data) - stride + 1, stride):
        kind, = struct.unpack_from("<I", data, offset)
        physical, virtual, pages, attribute = struct.unpack_from("<4Q", data, offset + 8)
        out.append(dict(type=kind, physical=physical, virtual=virtual, pages=pages,
                        attribute=attribute))
    return out


def packed_runtime_addresses(mmap):
    """Virtual addresses of the runtime regions, packed upwards in map order:
    each keeps its offset within 64 KiB, and a 2 MiB-aligned region of at
    least 2 MiB starts on a 2 MiB boundary."""
    base = RUNTIME_VIRTUAL_BASE
    out = []
    for d in mmap:
        if not d["attribute"] & RUNTIME:
            continue
        start = d["physical"]
        span = start + d["pages"] * 4096 - (start & ~0xFFFF)
        align = 2 * MIB if start % (2 * MIB) == 0 and span >= 2 * MIB else 0x10000
        base = (base + align - 1) & ~(align - 1)
        out.append(base + (start & 0xFFFF))
        base += span
    return out


def console_lines(console):
    return [line.strip() for line in console.replace("\r", "\n").split("\n")
            if "EFI stub: " in line]


def stub_lines(console):
    # The firmware clears the screen with escape sequences on the same line.
    return [line[line.index("EFI stub: "):] for line in console_lines(console)]


def check_system_table(c, row, image, work, address):
    """The address in /chosen names the firmware's system table: a second,
    identical boot has the test kernel write the table's bytes out."""
    path = os.path.join(work, "systab.bin")
    if os.path.exists(path):
        os.unlink(path)
    cmd = harness.qemu_command(row, image, [f"dump=0x{address:x}:72:systab.bin"], work)
    code, _, err = harness.boot(cmd, work, 240)
    report = harness.parse_report(err)
    c.eq("second boot reports the same system table",
         int(report.get("chosen.movra,uefi-system-table", "0"), 0), address)
    if not os.path.exists(path):
        c.true("system table dumped", False, repr(report.get("error")))
        return
    table = open(path, "rb").read()
    c.eq("system table signature", table[:8], b"IBI SYST")
    runtime_services, = struct.unpack_from("<I", table, 56)
    c.true("system table names its runtime services", runtime_services != 0)


def run_case(name):
    size, command_line, lines = CASES[name]
    image = harness.prepare([size])[size]
    work = os.path.join(harness.BUILD, "uefi", name)
    os.makedirs(work, exist_ok=True)
    for f in ("tree.dtb", "mmap.bin"):
        if os.path.exists(os.path.join(work, f)):
            os.unlink(os.path.join(work, f))
    row = dict(name=f"uefi_{name}", board="virt-uefi", cpu="cortex-a15", append=command_line)
    cmd = harness.qemu_command(row, image, ["dumpfdt=tree.dtb", "dumpmmap=mmap.bin"], work)
    code, console, err = harness.boot(cmd, work, 240)
    report = harness.parse_report(err)
    c = harness.Checker()
    c.eq("QEMU exit code (test kernel's verdict)", code, 0)
    c.eq("own bytes", report.get("self"), "ok")
    c.eq("r0", harness.number(report, "r0"), 0)
    c.eq("r1", harness.number(report, "r1"), 0xFFFFFFFF)
    entry = harness.number(report, "entry")
    c.eq("kernel address is a 2 MiB base + 0x8000", entry & 0x1FFFFF, 0x8000)
    c.eq("MMU and data cache off", harness.number(report, "sctlr") & 0x5, 0)
    c.eq("entered in the firmware's mode (SVC)", harness.number(report, "cpsr") & 0x1F, 0x13)
    c.eq("bootargs", report.get("chosen.bootargs"), command_line)

    tree_path, mmap_path = os.path.join(work, "tree.dtb"), os.path.join(work, "mmap.bin")
    if not (os.path.exists(tree_path) and os.path.exists(mmap_path)):
        c.true("tree and memory map dumped", False, repr(report.get("error")))
        return harness.finish(row, c, console[-3000:] + err, False)
    tree = open(tree_path, "rb").read()
    magic, total, off_struct, off_strings, off_rsv, _, _, _, size_strings, size_struct = \
        struct.unpack_from(">10I", tree, 0)
    c.eq("tree magic", magic, 0xD00DFEED)
    c.eq("r2 is the tree", harness.number(report, "r2") != 0, True)
    c.eq("tree packed: total size ends with its strings", total, off_strings + size_strings)
    c.eq("no reservation entries", struct.unpack_from(">QQ", tree, off_rsv), (0, 0))
    c.eq("reservation count reported", report.get("fdt.rsvmap"), "0x00000000")

    system_table = int(report.get("chosen.movra,uefi-system-table", "0"), 0)
    c.true("system table address set", 0 < system_table < ALL_ONES_64, hex(system_table))
    mmap = open(mmap_path, "rb").read()
    map_size = harness.number(report, "chosen.movra,uefi-mmap-size")
    stride = harness.number(report, "chosen.movra,uefi-mmap-desc-size")
    version = harness.number(report, "chosen.movra,uefi-mmap-desc-ver")
    c.true("map size is set", map_size not in (0, ALL_ONES_32) and map_size == len(mmap))
    c.true("descriptor size as this firmware reports it (48)", stride == 48, hex(stride))
    c.eq("descriptor version", version, 1)
    if stride < 40 or map_size % stride:
        return harness.finish(row, c, console[-3000:] + err, False)
    table = descriptors(mmap, stride)
    by_address = sorted(table, key=lambda d: d["physical"])
    c.true("map regions do not overlap",
           all(a["physical"] + a["pages"] * 4096 <= b["physical"]
               for a, b in zip(by_address, by_address[1:])))
    region = (entry - KERNEL_REGION_BELOW, entry - KERNEL_REGION_BELOW + KERNEL_REGION_BYTES)
    holders = [d for d in table
               if d["physical"] <= region[0] and region[1] <= d["physical"] + d["pages"] * 4096]
    c.true("kernel region inside one EfiLoaderData entry",
           len(holders) == 1 and holders[0]["type"] == LOADER_DATA, repr(holders))

    runtime = [d for d in table if d["attribute"] & RUNTIME]
    c.true("the firmware has runtime regions", len(runtime) > 0)
    if name == "novamap":
        c.true("runtime regions keep VirtualStart = PhysicalStart",
               all(d["virtual"] == d["physical"] for d in runtime),
               repr([(hex(d["physical"]), hex(d["virtual"])) for d in runtime]))
    else:
        want = packed_runtime_addresses(table)
        got = [d["virtual"] for d in runtime]
        c.true("runtime regions packed from 0x20000000", got == want,
               f"got {[hex(v) for v in got]}, want {[hex(v) for v in want]}")

    if name == "small":
        check_system_table(c, row, image, work, system_table)

    shown = stub_lines(console)
    if lines is not None:
        c.eq("the stub's console lines", shown, lines)
    else:
        debug = f"EFI stub: DEBUG: image addr == 0x{entry:x}, reserve_addr == 0x{entry - 0x5000:x}"
        c.true("the DEBUG line is shown", debug in shown, repr(shown))
        c.true("the ordinary lines are shown in order",
               [s for s in shown if s in LINES] == LINES, repr(shown))
    return harness.finish(row, c, console[-3000:] + err, False)


def main():
    return harness.run_cases(sys.argv[1:] or sorted(CASES), run_case, "uefi_")


if __name__ == "__main__":
    sys.exit(main())
