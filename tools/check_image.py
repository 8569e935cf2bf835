#!/usr/bin/env python3
"""Post-link and layout checker of a built image.

Reads the flat image, its ELF (linked with --emit-relocs) and the kernel proper
it was built around, and checks every layout word as a formula of the input:
boot header, PE/COFF header and section headers, boot tag table, the XZ stream
and size word, the .data layout with its 10-word global offset table, the
link-time words of the start-up code, alignment rules and the relocations that
a position-independent image may carry. Exits non-zero with one line per fault.
"""
import argparse
import binascii
import lzma
import os
import re
import struct
import subprocess
import sys

CROSS = "arm-none-eabi-"

# Relocation types that write an absolute address into the image.
ABSOLUTE = {"R_ARM_ABS32", "R_ARM_ABS16", "R_ARM_ABS12", "R_ARM_ABS8", "R_ARM_TARGET1",
            "R_ARM_MOVW_ABS_NC", "R_ARM_MOVT_ABS", "R_ARM_THM_MOVW_ABS_NC",
            "R_ARM_THM_MOVT_ABS", "R_ARM_ABS32_NOI", "R_ARM_TARGET2"}
GOT_USE = {"R_ARM_GOT32", "R_ARM_GOT_BREL", "R_ARM_GOT_PREL", "R_ARM_GOT_BREL12",
           "R_ARM_GOT_ABS", "R_ARM_GOTOFF32", "R_ARM_GOTPC", "R_ARM_BASE_PREL"}

# The 10 things the start-up compiled code and the decoder reach through the
# global offset table; nothing else may be in it.
GOT_TARGETS = {"kernel_input_end", "heap_cursor", "kernel_stream_start", "heap_live_count",
               "xz_crc32_table", "heap_end", "halt_with_message", "output_address",
               "machine_number", "heap_start"}

# The order the linker gives those words. It follows the linker's own symbol
# walk, which the sources cannot set; it is pinned here so that a change of
# it is noticed (nothing at run time depends on it).
GOT_ORDER = ["machine_number", "halt_with_message", "heap_start", "heap_cursor",
             "kernel_stream_start", "kernel_input_end", "xz_crc32_table", "output_address",
             "heap_end", "heap_live_count"]

# Zero-initialised data, in order, with sizes.
ZERO_DATA = [("heap_end", 4), ("heap_start", 4), ("output_address", 4), ("machine_number", 4),
             ("xz_crc32_table", 1024), ("heap_live_count", 4), ("heap_cursor", 4)]

# UEFI stub globals at fixed .data offsets: (name, offset, size, load-time value).
FIXED_DATA = [("runtime_virtual_base", 0x28, 8, 0x20000000), ("system_table", 0x30, 4, 0),
              ("keep_flat_runtime_map", 0x34, 1, 0), ("video_request", 0x38, 20, 0),
              ("cpu_state", 0x6C, 4, 0), ("console_threshold", 0x70, 4, 7),
              ("opt_nokaslr", 0x74, 1, 1), ("opt_efi_cleared", 0x75, 1, 0),
              ("opt_noinitrd", 0x76, 1, 0), ("opt_nochunk", 0x77, 1, 0),
              ("skip_virtual_map", 0x78, 1, 0), ("opt_disable_early_pci_dma", 0x79, 1, 0)]
FIXED_GUIDS = [("MOVRA_CPU_STATE_TABLE_GUID", 0x4C), ("MOVRA_SCREEN_INFO_TABLE_GUID", 0x5C)]

# Objects compiled to reach globals through the table; every other object of
# the boot stage must not use it at all.
GOT_REGIME_OBJECTS = {"unpack.o", "char_output.o", "halt_arm.o", "halt_hooks.o", "xz_crc32.o", "stream_bounds_arm.o",
                      "xz_dec_stream.o", "xz_dec_lzma2.o", "xz_dec_bcj.o"}

# The stretch the UEFI re-entry writes back, in address order.
TAIL_ORDER = ["dispatch_cache_routine", "cpu_cache_table", "disable_caches_and_mmu",
              "write_back_caches", "handoff_hyp_vectors", "jump_to_kernel_proper",
              "hyp_mmu_off_and_jump", "uefi_reentry", "uefi_reentry_end"]


class Checker:
    def __init__(self):
        self.faults = []

    def expect(self, what, got, want):
        if got != want:
            self.faults.append(f"{what}: {fmt(got)} (expected {fmt(want)})")

    def require(self, what, ok):
        if not ok:
            self.faults.append(what)


def fmt(v):
    return hex(v) if isinstance(v, int) else repr(v)


def readelf(*args):
    return subprocess.run([CROSS + "readelf", "-W", *args], check=True, capture_output=True,
                          text=True).stdout


def symbols(elf):
    table = {}
    for line in readelf("-s", elf).splitlines():
        parts = line.split()
        if len(parts) >= 8 and parts[0][:-1].isdigit() and parts[6] != "UND":
            table.setdefault(parts[7], (int(parts[1], 16), int(parts[2], 0), parts[3]))
    return table


def relocations(elf):
    """(section the relocation applies to, offset, type, symbol) for every relocation."""
    out, section = [], None
    for line in readelf("-r", elf).splitlines():
        m = re.match(r"Relocation section '\.rel(\.[^']*)'", line)
        if m:
            section = m.group(1)
            continue
        parts = line.split()
        if section and len(parts) >= 3 and re.fullmatch(r"[0-9a-f]{8}", parts[0]):
            out.append((section, int(parts[0], 16), parts[2], parts[4] if len(parts) > 4 else ""))
    return out


def sections(elf):
    out = {}
    for line in readelf("-S", elf).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)", line)
        if m:
            out[m.group(1)] = (int(m.group(3), 16), int(m.group(5), 16))
    return out


def u32(img, off):
    return struct.unpack_from("<I", img, off)[0]


def u16(img, off):
    return struct.unpack_from("<H", img, off)[0]


def align(v, a):
    return (v + a - 1) & ~(a - 1)


def read_multibyte(buf, pos):
    """XZ variable-length integer."""
    value, shift = 0, 0
    while True:
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, pos


def measured_stream_end(img, start):
    """Where the XZ stream that starts at `start` really ends, found by
    decoding it: the decoder stops at the end of the first stream. Returns
    (end or None, the decoded bytes or the decoder's error)."""
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
    try:
        data = decoder.decompress(img[start:])
    except lzma.LZMAError as e:
        return None, e
    if not decoder.eof:
        return None, "the stream does not end inside the file"
    return len(img) - len(decoder.unused_data), data


def check_stream(c, stream, kernel):
    crc = lambda b: binascii.crc32(b) & 0xFFFFFFFF
    c.expect("stream magic", stream[:6], b"\xfd7zXZ\x00")
    c.expect("stream flags (CRC32 check)", stream[6:8], b"\x00\x01")
    c.expect("stream header CRC", u32(stream, 8), crc(stream[6:8]))
    block = stream[12:24]
    c.expect("block header (ARM filter, LZMA2 with 32 MiB dictionary)", block[:8],
             bytes([0x02, 0x01, 0x07, 0x00, 0x21, 0x01, 0x1A, 0x00]))
    c.expect("block header CRC", u32(block, 8), crc(block[:8]))
    footer = stream[-12:]
    c.expect("stream footer magic", footer[10:], b"YZ")
    backward = (u32(footer, 4) + 1) * 4
    c.expect("stream footer CRC", u32(footer, 0), crc(footer[4:10]))
    c.expect("stream footer flags", footer[8:10], b"\x00\x01")
    index = stream[len(stream) - 12 - backward:len(stream) - 12]
    c.expect("index indicator", index[:1], b"\x00")
    records, pos = read_multibyte(index, 1)
    c.expect("index records (one block)", records, 1)
    unpadded, pos = read_multibyte(index, pos)
    uncompressed, pos = read_multibyte(index, pos)
    c.expect("index: uncompressed size = kernel length", uncompressed, len(kernel))
    block_end = 12 + align(unpadded, 4)
    c.expect("index follows the one block", block_end, len(stream) - 12 - backward)
    c.expect("index CRC", u32(index, len(index) - 4), crc(index[:-4]))
    try:
        data = lzma.decompress(stream, format=lzma.FORMAT_XZ)
        c.require("stream unpacks to the kernel proper", data == kernel)
    except lzma.LZMAError as e:
        c.faults.append(f"stream does not unpack: {e}")


def check_objects(c, archive):
    """Regimes per object: only the listed ones may use the table."""
    if not archive or not os.path.exists(archive):
        return
    out = readelf("-r", archive)
    member = None
    for line in out.splitlines():
        m = re.match(r"File: .*\((.*)\)", line)
        if m:
            member = m.group(1)
            continue
        parts = line.split()
        if member and len(parts) >= 3 and parts[2] in GOT_USE and member not in GOT_REGIME_OBJECTS:
            c.faults.append(f"{member} reaches {parts[4] if len(parts) > 4 else '?'} through "
                            f"the global offset table ({parts[2]})")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--image", required=True)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--kernel", required=True, help="the raw kernel proper bytes")
    ap.add_argument("--bss", required=True, type=lambda s: int(s, 0))
    ap.add_argument("--archive", help="the boot-stage archive, to check each object's regime")
    ap.add_argument("--name", help="what to call the image in the verdict (default: its path)")
    args = ap.parse_args()

    img = open(args.image, "rb").read()
    kernel = open(args.kernel, "rb").read()
    sym = symbols(args.elf)
    addr = lambda name: sym[name][0]
    c = Checker()

    missing = [n for n in ["startup_entry", "placement_check", "fixup_and_unpack",
                           "relocation_bounds", "image_extent_offsets", "cache_defer_distance",
                           "cache_defer_test", "size_word_offset", "boot_tag_table",
                           "stack_guard_word", "kernel_stream_start", "size_word",
                           "kernel_input_end", "uefi_image_entry", "halt_with_message",
                           "hyp_trap_vectors", "got_start", "got_end", "file_end",
                           "zero_data_start", "zero_data_end", "stack_top", "text_end",
                           "data_start", "code_end", "rodata_start", "rodata_end"]
               + [n for n, _ in ZERO_DATA] + TAIL_ORDER if n not in sym]
    if missing:
        print("check_image: symbols missing: " + ", ".join(missing))
        return 1

    # Formulas of the input.
    n = len(kernel)
    stream_start = addr("kernel_stream_start")
    size_word = addr("size_word")
    text_end = align(size_word + 4, 0x1000)
    data_start = text_end
    file_end = data_start + 0x200
    zero_end = file_end + sum(s for _, s in ZERO_DATA)
    stack_top = zero_end + 0x1000
    heap_end = stack_top + 0x10000
    data_vsize = align(heap_end, 0x1000) - data_start

    c.expect("file size", len(img), file_end)
    c.expect("symbol file_end", addr("file_end"), file_end)
    secs = sections(args.elf)
    c.expect(".data file size", secs.get(".data", (0, None))[1], 0x200)
    c.expect("text end", addr("text_end"), text_end)
    stream_end, unpacked = measured_stream_end(img, stream_start)
    if stream_end is None:
        c.faults.append(f"stream from {stream_start:#x} does not decode to its end: {unpacked}")
    else:
        c.expect("size word follows the stream (the stream's decoded end)", stream_end,
                 size_word)
    c.expect("size word", u32(img, size_word), n)
    c.expect("input end after size word", addr("kernel_input_end"), size_word + 4)
    c.require("zeros from the size word to the end of .text",
              not any(img[size_word + 4:text_end]))
    check_stream(c, img[stream_start:size_word], kernel)

    # Boot header.
    c.expect("0x00", u32(img, 0), 0xE2255A4D)
    c.expect("0x04", u32(img, 4), 0xE2255A4D)
    for off in range(0x08, 0x20, 4):
        c.expect(f"{off:#x} no-op", u32(img, off), 0xE1A00000)
    c.expect("startup_entry at 0x1000", addr("startup_entry"), 0x1000)
    c.expect("0x20 branch to 0x1000", u32(img, 0x20), 0xEA000000 | ((0x1000 - 0x28) >> 2))
    c.expect("0x24 image magic", u32(img, 0x24), 0x016F2818)
    c.expect("0x28 start address", u32(img, 0x28), 0)
    c.expect("0x2c end address", u32(img, 0x2C), file_end)
    c.expect("0x30 byte-order marker", u32(img, 0x30), 0x04030201)
    c.expect("0x34 tag-table marker", u32(img, 0x34), 0x45454545)
    tags = addr("boot_tag_table")
    c.expect("0x38 tag table offset", u32(img, 0x38), tags)
    c.expect("0x3c PE header offset", u32(img, 0x3C), 0x40)

    # PE/COFF header.
    c.expect("PE signature", img[0x40:0x44], b"PE\0\0")
    c.expect("Machine", u16(img, 0x44), 0x01C2)
    c.expect("NumberOfSections", u16(img, 0x46), 2)
    for off in (0x48, 0x4C, 0x50):
        c.expect(f"COFF {off:#x}", u32(img, off), 0)
    c.expect("SizeOfOptionalHeader", u16(img, 0x54), 0x90)
    c.expect("Characteristics", u16(img, 0x56), 0x0306)
    c.expect("Magic", u16(img, 0x58), 0x010B)
    c.expect("linker version", img[0x5A:0x5C], b"\x02\x14")
    c.expect("SizeOfCode", u32(img, 0x5C), text_end - 0x1000)
    c.expect("SizeOfInitializedData", u32(img, 0x60), data_vsize)
    c.expect("SizeOfUninitializedData", u32(img, 0x64), 0)
    entry = addr("uefi_image_entry")
    c.expect("AddressOfEntryPoint", u32(img, 0x68), entry)
    c.require("entry point is ARM code (even, inside .text)",
              entry % 2 == 0 and 0x1000 <= entry < text_end)
    c.expect("BaseOfCode", u32(img, 0x6C), 0x1000)
    c.expect("BaseOfData", u32(img, 0x70), data_start)
    c.expect("ImageBase", u32(img, 0x74), 0)
    c.expect("SectionAlignment", u32(img, 0x78), 0x1000)
    c.expect("FileAlignment", u32(img, 0x7C), 0x200)
    c.expect("versions", img[0x80:0x8C], struct.pack("<6H", 0, 0, 1, 0, 0, 0))
    c.expect("Win32VersionValue", u32(img, 0x8C), 0)
    c.expect("SizeOfImage", u32(img, 0x90), data_start + data_vsize)
    c.require("SizeOfImage is a multiple of SectionAlignment", u32(img, 0x90) % 0x1000 == 0)
    c.require("SizeOfImage covers the zero-initialised data, stack and heap",
              u32(img, 0x90) >= heap_end)
    c.expect("SizeOfHeaders", u32(img, 0x94), 0x1000)
    c.expect("CheckSum", u32(img, 0x98), 0)
    c.expect("Subsystem", u16(img, 0x9C), 10)
    c.expect("DllCharacteristics", u16(img, 0x9E), 0)
    c.require("stack/heap sizes, LoaderFlags zero", not any(img[0xA0:0xB4]))
    c.expect("NumberOfRvaAndSizes", u32(img, 0xB4), 6)
    c.require("data directories empty", not any(img[0xB8:0xE8]))
    text_hdr = struct.unpack_from("<8s6I2HI", img, 0xE8)
    c.expect(".text header", text_hdr, (b".text\0\0\0", text_end - 0x1000, 0x1000,
                                        text_end - 0x1000, 0x1000, 0, 0, 0, 0, 0x60000020))
    data_hdr = struct.unpack_from("<8s6I2HI", img, 0x110)
    c.expect(".data header", data_hdr, (b".data\0\0\0", data_vsize, data_start,
                                        file_end - data_start, data_start, 0, 0, 0, 0,
                                        0xC0000040))
    c.expect("0x138 no-ops", (u32(img, 0x138), u32(img, 0x13C)), (0xE320F000, 0xE320F000))
    c.require("zeros from 0x140 to 0x1000", not any(img[0x140:0x1000]))

    # Boot tag table, guard word, read-only data, stream: in this order.
    c.require("boot tag table 4-byte aligned", tags % 4 == 0)
    c.expect("boot tag table follows the compiled code", tags, align(addr("code_end"), 4))
    c.expect("tag words", struct.unpack_from("<I4s5I", img, tags),
             (6, b"QRVT", size_word, args.bss, 0x8000, 0x10000, 0))
    c.expect("guard word after the table", addr("stack_guard_word"), tags + 28)
    c.expect("read-only data after the guard word", addr("rodata_start"), tags + 32)
    c.expect("stream at the byte after the read-only data", stream_start, addr("rodata_end"))

    # .data: the table first, then the stub's globals at their offsets.
    got_start, got_end = addr("got_start"), addr("got_end")
    c.expect("global offset table at the start of .data", got_start, data_start)
    c.expect("global offset table size", got_end - got_start, 40)
    by_addr = {}
    for name, (value, _, typ) in sym.items():
        if typ in ("OBJECT", "FUNC", "NOTYPE") and name in GOT_TARGETS:
            by_addr.setdefault(value, name)
    got_names = []
    for i in range(10):
        word = u32(img, got_start + 4 * i)
        got_names.append(by_addr.get(word, f"?{word:#x}"))
    c.expect("global offset table targets", set(got_names), GOT_TARGETS)
    c.expect("global offset table word order", got_names, GOT_ORDER)
    for name, off, size, value in FIXED_DATA:
        if name in sym:
            c.expect(f".data offset of {name}", addr(name) - data_start, off)
            c.expect(f"load-time value of {name}",
                     int.from_bytes(img[addr(name):addr(name) + size], "little"), value)
    for name, off in FIXED_GUIDS:
        if name in sym:
            c.expect(f".data offset of {name}", addr(name) - data_start, off)

    # Zero-initialised data and memory beyond the file.
    c.expect("zero-initialised data starts at the end of the file", addr("zero_data_start"),
             file_end)
    pos = file_end
    for name, size in ZERO_DATA:
        c.expect(f"zero-initialised {name}", addr(name), pos)
        pos += size
    c.expect("zero-initialised data end", addr("zero_data_end"), zero_end)
    c.expect("stack top", addr("stack_top"), stack_top)

    # Link-time words, directly after fixup_and_unpack.
    fx = sym["fixup_and_unpack"]
    rb = addr("relocation_bounds")
    c.expect("link-time words follow fixup_and_unpack", rb, align(fx[0] + fx[1], 4))
    c.expect("relocation_bounds", struct.unpack_from("<5I", img, rb),
             (rb, file_end, zero_end, got_start, got_end))
    ie = addr("image_extent_offsets")
    c.expect("image_extent_offsets", struct.unpack_from("<2I", img, ie),
             (stack_top - ie, file_end - ie))
    cd = addr("cache_defer_distance")
    c.expect("cache_defer_distance", u32(img, cd),
             (zero_end + 0x100000 + 0x4000 - 8 - addr("cache_defer_test")) & 0xFFFFFFFF)
    sw = addr("size_word_offset")
    c.expect("size_word_offset", u32(img, sw), size_word - sw)
    c.expect("link-time word groups are contiguous", (ie, cd, sw), (rb + 20, rb + 28, rb + 32))

    # Code layout and alignment.
    tail = [addr(name) for name in TAIL_ORDER]
    c.require("re-entry stretch in order: " + ", ".join(TAIL_ORDER), tail == sorted(tail))
    for name in ("handoff_hyp_vectors", "hyp_trap_vectors"):
        c.require(f"{name} 32-byte aligned", addr(name) % 32 == 0)
    if "mmu_commit_block" in sym:
        c.require("MMU commit block 32-byte aligned", addr("mmu_commit_block") % 32 == 0)

    # Relocations: absolute ones only in the headers, the tag table, the
    # table and the link-time words.
    allowed = [(0, 0x1000), (tags, tags + 28), (got_start, got_end), (rb, rb + 20)]
    for bad in (".init_array", ".fini_array", ".ctors", ".dtors", ".preinit_array"):
        c.require(f"no {bad} section", bad not in secs)
    for section, off, typ, name in relocations(args.elf):
        if typ in ABSOLUTE and not any(lo <= off < hi for lo, hi in allowed):
            c.faults.append(f"absolute relocation {typ} to {name} at {off:#x} in {section}")
    check_objects(c, args.archive)

    if c.faults:
        print(f"check_image: {args.name or args.image}: {len(c.faults)} fault(s)")
        for f in c.faults:
            print("  " + f)
        return 1
    print(f"check_image: {args.name or os.path.basename(args.image)}: layout ok (kernel {n} bytes, "
          f"stream {size_word - stream_start} bytes, file {len(img)} bytes); "
          f"table order: {', '.join(got_names)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
