#!/usr/bin/env python3
"""Writes the fuzz targets' seed inputs into tests/fuzz/<target>/seeds, and
the inputs that found a fault into tests/fuzz/<target>/regressions.

Each seed is a well-formed scenario in the target's input layout (see the
comment at the top of each target); device trees come from dtc. Rerun after a
layout change and commit the result: the files are small.
"""
import os
import shutil
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data, kind="seeds"):
    d = os.path.join(HERE, target, kind)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def u16(v): return struct.pack("<H", v)
def u32(v): return struct.pack("<I", v & 0xffffffff)
def u64(v): return struct.pack("<Q", v)


def string_arg(s, wide=False):
    if s is None:
        return b"\xff"
    return bytes([len(s)]) + (s.encode("utf-16-le") if wide else s.encode())


def format_seeds():
    rows = {
        "integers": (64, "%d %5i|%-6u|%05x %#o %X %+d % d", [u32(-42), u32(7), u32(99), u32(0xbeef),
                                                           u32(8), u32(0xabc), u32(5), u32(6)]),
        "lengths": (40, "%hd %hhu %lld %llx %p %.3d", [u32(0x18000), u32(0x1ff), u64(-1 & (2**64 - 1)),
                                                      u64(0x123456789), u32(0x1000), u32(4)]),
        "strings": (12, "%s|%-8.2s|%10s|%.*s", [string_arg("hello"), string_arg("abc"),
                                                 string_arg(None), u32(3), string_arg("cutme")]),
        "utf16": (9, "%ls %.4ls %lc%c", [string_arg("é€x", True), string_arg("ab€", True),
                                          u32(0x20ac), u32(0x41)]),
        "stars": (200, "%*d|%-*.*x|%%|%.0d", [u32(-6), u32(12), u32(4), u32(3), u32(0xa), u32(0)]),
    }
    for name, (size, fmt, args) in rows.items():
        write("format", name, u16(size) + fmt.encode() + b"\0" + b"".join(args))


def cmdline_seeds():
    lines = {
        "options": "movra.efi efi=novamap,debug,disable_early_pci_dma noinitrd quiet nokaslr",
        "video": 'movra.efi video=efifb:1024x768-32 "quoted word"=x -- efi=nochunk',
        "numbers": "0x10,3-5,-2,077 dtb=boards initrd=a.img 12K",
        "wide": "a\u00e9\u20ac\U0001f600 \ud800x end",
        "later_options_win": 'efi=novamap efi=nochunk,no_disable_early_pci_dma,disable_early_pci_dma '
                             'quiet "efi=debug" --=x noinitrd=0 video=efifb:list',
    }
    for name, text in lines.items():
        units = text.encode("utf-16-le", "surrogatepass")
        write("cmdline", name, bytes([0, 8]) + units)
    long_line = ("word " * 220).encode("utf-16-le")
    write("cmdline", "too_long", bytes([1, 3]) + long_line)


TREES = {
    "board": """/dts-v1/;
/memreserve/ 0x40000000 0x1000;
/ {
  #address-cells = <1>; #size-cells = <1>;
  model = "fuzz";
  memory@40000000 { device_type = "memory"; reg = <0x40000000 0x10000000>; };
  chosen { bootargs = "old"; stdout-path = "/uart"; movra,initrd-start = <0 0x1000>; };
  uart { compatible = "arm,pl011"; };
};
""",
    "no_chosen": """/dts-v1/;
/ { #address-cells = <2>; #size-cells = <2>; cpus { cpu@0 { reg = <0>; }; }; };
""",
}


def dtb(source):
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "t.dts")
        with open(src, "w") as f:
            f.write(source)
        return subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", src], check=True,
                              stdout=subprocess.PIPE).stdout


def with_property_length(tree, prop_name, length):
    """The tree with the length field of its property prop_name (the first
    of that name in document order) set to length: the rest stays as dtc
    wrote it."""
    t = bytearray(tree)
    off_struct, off_strings = struct.unpack(">II", t[8:16])
    at = off_struct
    while True:
        tag = struct.unpack(">I", t[at:at + 4])[0]
        if tag == 1:
            end = t.index(b"\0", at + 4)
            at = (end + 1 + 3) // 4 * 4
        elif tag == 3:
            n, name_off = struct.unpack(">II", t[at + 4:at + 12])
            name_at = off_strings + name_off
            name = bytes(t[name_at:t.index(b"\0", name_at)]).decode()
            if name == prop_name:
                t[at + 4:at + 8] = struct.pack(">I", length)
                return bytes(t)
            at = (at + 12 + n + 3) // 4 * 4
        elif tag in (2, 4):
            at += 4
        else:
            raise ValueError("no property " + prop_name)


# A property whose length field makes the library's next-tag step wrap to
# the offset it started from (0xfffffff4 plus the tag's 12 bytes), in
# /chosen and in the last node, and one whose length overflows the
# library's signed offset sum.
LOOPING_TREE = """/dts-v1/;
/ {
  #address-cells = <1>; #size-cells = <1>;
  memory@40000000 { device_type = "memory"; reg = <0x40000000 0x10000000>; };
  chosen { bootargs = "old"; loop-here = <0>; };
  uart { compatible = "arm,pl011"; tail-here = <0>; };
};
"""
# The sum overflows only from 142 bytes into the structure block on.
OVERFLOW_TREE = """/dts-v1/;
/ {
  #address-cells = <1>; #size-cells = <1>;
  memory@40000000 { device_type = "memory"; reg = <0x40000000 0x10000000>; };
  uart { compatible = "arm,pl011"; clock-names = "uartclk", "apb_pclk"; };
  timer { compatible = "arm,armv7-timer"; always-on; };
  chosen { bootargs = "old"; loop-here = <0>; };
};
"""
LOOPING_TREES = {
    "chosen_length_wraps_to_itself": (LOOPING_TREE, "loop-here", 0xfffffff4),
    "last_node_length_wraps_to_itself": (LOOPING_TREE, "tail-here", 0xfffffff4),
    "chosen_length_overflows_offset": (OVERFLOW_TREE, "loop-here", 0x7fffff66),
}


def fdt_seeds():
    def inp(flags, cmd, tree, initrd=(0, 0)):
        b = bytes([flags, len(cmd)]) + cmd
        if flags & 2:
            b += u64(initrd[0]) + u64(initrd[1])
        return b + tree
    write("fdt", "board", inp(2, b"console=ttyAMA0 root=/dev/vda", dtb(TREES["board"]),
                              (0x48000000, 0x123456)))
    write("fdt", "no_chosen", inp(0, b"", dtb(TREES["no_chosen"])))
    write("fdt", "new_tree", inp(1, b"quiet", b""))


def ram_start_seeds():
    fixtures = os.path.join(HERE, "..", "host", "ram_start", "fixtures")
    rows = {"two_ranges": 0x48000000, "nested": 0x10000000, "size_64": 0x80000000,
            "usable_memory": 0x40000000, "cross_4g": 0xf0000000, "base_1g_1m": 0x40000000}
    for name, guess in rows.items():
        with open(os.path.join(fixtures, name + ".dts")) as f:
            write("ram_start", name, u32(guess) + dtb(f.read()))
    write("ram_start", "not_a_tree", u32(0x40000000) + b"\x05\0\0\0" * 10)


def memmap_input(mode, regions=(), reads=(), exits=(0, 0, 0, 0), svam=0, stride=8, flags=0,
                 alloc=(0x100000, 21, 0)):
    b = bytes([mode, stride, flags, len(regions)])
    for (t, start, pages, runtime) in regions:
        b += bytes([t]) + u32(start) + u16(pages) + bytes([runtime])
    reads = list(reads) + [(0, 0, 0, 0, 0, 0)] * (8 - len(reads))
    for (mask, status, size, stride_, offset, value) in reads:
        b += bytes([mask, status]) + u32(size) + u16(stride_) + u16(offset) + u64(value)
    return b + bytes(exits) + bytes([svam]) + u32(alloc[0]) + bytes([alloc[1]]) + u32(alloc[2])


RUNTIME = [(6, 0x60000, 512, 1), (5, 0x60404, 3, 1), (11, 0x9000, 16, 0)]


def memmap_seeds():
    write("memmap", "fetch", memmap_input(0, RUNTIME))
    write("memmap", "fetch_grows", memmap_input(0, RUNTIME * 2, reads=[(1, 1, 0, 0, 0, 0)]))
    write("memmap", "exit", memmap_input(1, RUNTIME))
    write("memmap", "exit_retry", memmap_input(1, RUNTIME, exits=(2, 0, 0, 0)))
    write("memmap", "exit_flat_vamap_fails", memmap_input(1, RUNTIME, flags=8, svam=1))
    write("memmap", "exit_retry_small_stride",
          memmap_input(1, RUNTIME, exits=(2, 0, 0, 0), reads=[(0,) * 6, (0,) * 6, (4, 0, 0, 8, 0, 0)]))
    write("memmap", "place", memmap_input(2, RUNTIME, alloc=(0x2200000 % (4 << 20), 21, 0)))


def id_pairs(pairs):
    b = bytes([len(pairs)])
    for alg, size in pairs:
        b += u16(alg) + bytes([size])
    return b + u32(0) + u16(0)


def agile_event(pcr, typ, digests, data):
    b = u32(pcr) + u32(typ) + bytes([len(digests)])
    for alg in digests:
        b += u16(alg)
    return b + bytes([data])


def tpm_seeds():
    both = [(4, 20), (0xb, 32)]
    events = agile_event(0, 1, [4, 0xb], 10) + agile_event(7, 5, [0xb, 4], 3)
    write("tpm_log", "agile", bytes([2]) + id_pairs(both) + bytes([2]) + events + bytes([2])
          + bytes([2]) + bytes([2]) + agile_event(1, 1, [4, 0xb], 1) + agile_event(2, 1, [4, 0xb], 0))
    sha1_events = (u32(0) + u32(8) + bytes([12])) + (u32(1) + u32(4) + bytes([0]))
    write("tpm_log", "sha1", bytes([1]) + id_pairs([]) + bytes([2]) + sha1_events + bytes([1]))
    write("tpm_log", "empty_agile", bytes([4]) + id_pairs([(4, 20)]) + bytes([0]))


HAND_TREES = {
    "second_top_level_node": bytes.fromhex(
        "d00dfeed00000056000000380000005400000028000000110000001000000000000000020000001c00000000"
        "000000000000000000000000000000010000000000000002000000016100000000000002000000096100"),
    "nop_before_the_root": bytes.fromhex(
        "d00dfeed0000004e000000380000004c00000028000000110000001000000000000000020000001400000000"
        "00000000000000000000000000000004000000010000000000000002000000096100"),
    "only_the_end_tag": bytes.fromhex(
        "d00dfeed0000003e000000380000003c00000028000000110000001000000000000000020000000400000000"
        "000000000000000000000000000000096100"),
    "names_past_the_sized_strings": bytes.fromhex(
        "d00dfeed0000006c000000380000005c00000028000000100000001000000000000000030000002400000000"
        "00000000000000000000000000000001000000000000000300000007000000046d656d6f7279000000000002"
        "00000009726567006465766963655f7479706500"),
}


def memory_trees():
    """The same faults in trees holding a memory range at 1 GiB, which a
    reader that took them would move the RAM start to."""
    def be(*words): return b"".join(struct.pack(">I", w) for w in words)

    def begin(name):
        b = name.encode() + b"\0"
        return be(1) + b + bytes(-len(b) % 4)

    def prop(name_at, value):
        return be(3, len(value), name_at) + value + bytes(-len(value) % 4)

    def tree(structure, version=17, strings_size=None):
        strings = b"device_type\0reg\0"
        off_struct = 56
        off_strings = off_struct + len(structure)
        size = len(strings) if strings_size is None else strings_size
        header = be(0xd00dfeed, off_strings + len(strings), off_struct, off_strings, 40, version,
                    16, 0, size, len(structure))
        return header + bytes(16) + structure + strings
    memory = prop(0, b"memory\0") + prop(12, be(0x40000000, 0x10000000))
    return {
        "memory_in_a_second_top_level_node":
            tree(begin("") + be(2) + begin("memory") + memory + be(2, 9)),
        "nop_before_the_memory_root": tree(be(4) + begin("") + memory + be(2, 9)),
        "memory_names_past_the_sized_strings":
            tree(begin("") + memory + be(2, 9), version=16, strings_size=3),
    }


def regressions():
    def keep(target, name, data):
        write(target, name, data, "regressions")
    # Widths of INT_MIN twice: a 32-bit running count wraps to 3.
    keep("format", "widths_wrap_the_count",
         u16(64) + b"%*c%*c%s\0" + u32(-2**31) + u32(ord("a")) + u32(-2**31) + u32(ord("b"))
         + string_arg("xyz"))
    # A reservation map whose first entry starts 8 bytes before the end.
    tree = bytearray(dtb(TREES["board"]))
    total = struct.unpack(">I", tree[4:8])[0]
    tree[16:20] = struct.pack(">I", total - 8)
    keep("fdt", "reservation_map_unterminated", bytes([0, 1]) + b"x" + bytes(tree))
    # Two bytes before the reservation map or the structure block: the
    # header checks pass, the library's reads of them are misaligned.
    for block, name in ((4, "reservation_map_misaligned"), (2, "structure_block_misaligned")):
        t = bytearray(dtb(TREES["board"]))
        h = list(struct.unpack(">10I", t[:40]))
        at = h[block]
        t = t[:at] + b"\0\0" + t[at:]
        for i in (1, 2, 3, 4):
            if i == 1 or h[i] >= at:
                h[i] += 2
        t[:40] = struct.pack(">10I", *h)
        keep("fdt", name, bytes([0, 1]) + b"x" + bytes(t))
    for name, (source, prop, length) in LOOPING_TREES.items():
        tree = with_property_length(dtb(source), prop, length)
        keep("fdt", name, bytes([0, 5]) + b"quiet" + tree)
        keep("ram_start", name, u32(0x10000000) + tree)
    # Trees that a differential run against the library found the walk
    # taking: no single root at the start of the structure block, and
    # names past the strings block's recorded size (version 16).
    for name, tree in HAND_TREES.items():
        keep("fdt", name, bytes([0, 1]) + b"x" + tree)
    for name, tree in memory_trees().items():
        keep("ram_start", name, u32(0x08000000) + tree)
    # ExitBootServices answers a stale key; the second read then reports a
    # map of 64 KiB into the first read's buffer.
    keep("memmap", "retry_read_larger_than_buffer",
         memmap_input(1, RUNTIME, exits=(2, 0, 0, 0), reads=[(0,) * 6, (0,) * 6, (2 | 16, 0, 0x10000, 0, 0, 0)]))
    # The identifier event says 64 algorithms and lists one; a final event
    # with 64 digests makes the lookup walk past the identifier.
    digests = [0xb] * 64
    final = u32(1) + u32(1) + bytes([64]) + b"".join(u16(a) + bytes([32]) for a in digests) + bytes([1])
    keep("tpm_log", "algorithm_count_beyond_identifier",
         bytes([2 | 16]) + bytes([1]) + u16(4) + bytes([20]) + u32(64) + u16(0)
         + bytes([0]) + bytes([0]) + bytes([1]) + bytes([1]) + final)

    # An identifier event whose data (12 bytes) ends before its own fields.
    final = u32(1) + u32(1) + bytes([1]) + u16(4) + bytes([1])
    keep("tpm_log", "identifier_shorter_than_its_fields",
         bytes([2 | 4 | 32]) + bytes([1]) + u16(4) + bytes([20]) + u32(0) + u16(12)
         + bytes([0]) + bytes([0]) + bytes([1]) + bytes([1]) + final)


if __name__ == "__main__":
    for t in ("format", "cmdline", "fdt", "memmap", "tpm_log", "ram_start"):
        # Regressions are only added to: some were found by the fuzzer
        # itself and have no generator here.
        shutil.rmtree(os.path.join(HERE, t, "seeds"), ignore_errors=True)
    format_seeds()
    cmdline_seeds()
    fdt_seeds()
    ram_start_seeds()
    memmap_seeds()
    tpm_seeds()
    regressions()
