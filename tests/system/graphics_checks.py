#!/usr/bin/env python3
"""Graphics on the UEFI road, with QEMU's ramfb display as the firmware's
graphics output (640x480, 800x600 and 1024x768, blue-green-red, 800x600
current at start).

- "list": video=efifb:list prints the firmware's modes, waits out the key
  timeout and the boot goes on.
- "missing": a resolution the output lacks is reported; the boot goes on.
- "mode": video=efifb:1024x768 switches the mode, and the screen
  information record the kernel proper gets describes it. The test kernel
  cannot search configuration tables, so identical boots dump, in turn, the
  system table with the final memory map, its configuration-table array and
  the record (the firmware lays memory out the same way each time; the dumps
  are the test kernel's own arguments, not part of the command line the stub
  sees). The firmware has moved its own pointers in the system table to
  their runtime virtual addresses by then; the memory map leads back.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import scenarios  # noqa: E402
import uefi_checks  # noqa: E402

SCREEN_INFO_GUID = struct.pack("<IHH8B", 0xe03fc20a, 0x85dc, 0x406e,
                               0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95)
BOOTING = ["EFI stub: Entering in SVC mode with MMU enabled",
           "EFI stub: Booting Movra Kernel..."]
LEAVING = ["EFI stub: Using DTB from configuration table",
           "EFI stub: Exiting boot services..."]
MODE_LIST = ["Available graphics modes are 0-2",
             "  * = current mode",
             "  - = unusable mode",
             "Mode   0   : Resolution 640x480-bgr",
             "Mode   1 * : Resolution 800x600-bgr",
             "Mode   2   : Resolution 1024x768-bgr",
             "",
             "Press any key to continue (or wait 10 seconds)"]

CASES = {
    # name: (command line, console lines from the first stub line on)
    "list": ("video=efifb:list", BOOTING + MODE_LIST + LEAVING),
    "missing": ("video=efifb:1280x1024",
                BOOTING + ["EFI stub: ERROR: Couldn't find requested mode"] + LEAVING),
    "mode": ("video=efifb:1024x768", BOOTING + LEAVING),
}


def stub_console(console):
    """The console from the first stub line on, one entry per line; the
    firmware's screen-clearing escapes before it are dropped."""
    text = console.replace("\r\n", "\n").replace("\r", "\n")
    start = text.find("EFI stub: ")
    if start < 0:
        return []
    lines = text[start:].split("\n")
    # QEMU's own complaint about the display's option ROM may follow.
    end = next((i for i, l in enumerate(lines) if l.startswith("EFI stub: Exiting")), len(lines))
    return lines[:end + 1]


def boot(row, image, work, words, c, what):
    cmd = harness.qemu_command(row, image, words, work)
    code, console, err = harness.boot(cmd, work, 240)
    report = harness.parse_report(err)
    c.eq(f"{what}: QEMU exit code (test kernel's verdict)", code, 0)
    c.eq(f"{what}: bootargs", report.get("chosen.bootargs"), row["append"])
    return console, err, report


def dumped(c, work, name, report, what):
    path = os.path.join(work, name)
    if not os.path.exists(path):
        c.true(f"{what} dumped", False, repr(report.get("error")))
        return None
    return open(path, "rb").read()


def physical(mmap, address):
    """The physical address behind a runtime virtual one; others as they are."""
    for d in mmap:
        if d["attribute"] & uefi_checks.RUNTIME and \
                d["virtual"] <= address < d["virtual"] + d["pages"] * 4096:
            return d["physical"] + address - d["virtual"]
    return address


def check_record(c, row, image, work, system_table):
    for f in ("systab.bin", "mmap.bin", "config.bin", "record.bin"):
        if os.path.exists(os.path.join(work, f)):
            os.unlink(os.path.join(work, f))
    _, _, report = boot(row, image, work,
                        [f"dump=0x{system_table:x}:72:systab.bin", "dumpmmap=mmap.bin"], c, "boot 2")
    table = dumped(c, work, "systab.bin", report, "system table")
    mmap = dumped(c, work, "mmap.bin", report, "memory map")
    if table is None or mmap is None:
        return
    mmap = uefi_checks.descriptors(mmap, harness.number(report, "chosen.movra,uefi-mmap-desc-size"))
    c.eq("system table signature", table[:8], b"IBI SYST")
    count, array = struct.unpack_from("<II", table, 64)
    array = physical(mmap, array)
    c.true("configuration tables present", 0 < count < 64 and array != 0, f"{count} at {array:#x}")
    if not 0 < count < 64:
        return

    _, _, report = boot(row, image, work, [f"dump=0x{array:x}:{count * 20}:config.bin"], c, "boot 3")
    config = dumped(c, work, "config.bin", report, "configuration tables")
    if config is None:
        return
    entries = [struct.unpack_from("<16sI", config, 20 * i) for i in range(count)]
    found = [address for guid, address in entries if guid == SCREEN_INFO_GUID]
    c.eq("screen information tables installed", len(found), 1)
    if len(found) != 1:
        return

    _, _, report = boot(row, image, work, [f"dump=0x{physical(mmap, found[0]):x}:64:record.bin"],
                        c, "boot 4")
    record = dumped(c, work, "record.bin", report, "screen information record")
    if record is None:
        return
    c.eq("record type", record[0x0F], 0x70)
    width, height, depth, base_low, frame_size = struct.unpack_from("<HHHII", record, 0x12)
    line_length, = struct.unpack_from("<H", record, 0x24)
    flags, base_high = struct.unpack_from("<II", record, 0x36)
    c.eq("width", width, 1024)
    c.eq("height", height, 768)
    c.eq("depth", depth, 32)
    c.eq("line length", line_length, 4096)
    c.eq("frame size", frame_size, 4096 * 768)
    c.eq("colour layout (blue-green-red)", tuple(record[0x26:0x2E]), (8, 16, 8, 8, 8, 0, 8, 24))
    c.true("frame buffer in RAM", 0x40000000 <= base_low < 0x80000000 and base_high == 0,
           f"{base_high:#x}:{base_low:#x}")
    c.eq("flags", flags, 1)
    c.eq("byte 0x32", record[0x32], 1)
    named = set(range(0x0F, 0x10)) | set(range(0x12, 0x20)) | set(range(0x24, 0x2E)) | \
        {0x32} | set(range(0x36, 0x3E))
    c.eq("every other byte zero", [i for i in range(64) if i not in named and record[i]], [])


def run_case(name):
    command_line, lines = CASES[name]
    image = harness.prepare([scenarios.SMALL])[scenarios.SMALL]
    work = os.path.join(harness.BUILD, "graphics", name)
    os.makedirs(work, exist_ok=True)
    row = dict(name=f"uefi_graphics_{name}", board="virt-uefi", cpu="cortex-a15",
               append=command_line, qemu_args=["-device", "ramfb"])
    c = harness.Checker()
    console, err, report = boot(row, image, work, [], c, "boot 1")
    c.eq("the stub's console lines", stub_console(console), lines)
    if name == "mode":
        system_table = int(report.get("chosen.movra,uefi-system-table", "0"), 0)
        c.true("system table address set", 0 < system_table < 1 << 32, hex(system_table))
        if 0 < system_table < 1 << 32:
            check_record(c, row, image, work, system_table)
    return harness.finish(row, c, console[-3000:] + err, False)


def main():
    return harness.run_cases(sys.argv[1:] or sorted(CASES), run_case, "uefi_graphics_")


if __name__ == "__main__":
    sys.exit(main())
