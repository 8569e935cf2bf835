#!/usr/bin/env python3
"""Reads the CPU cache table out of a built image and checks which row and
which routines a list of main ID register values selects.

The table is decoded from the image's bytes, not from the source: each row's
value and mask, and each of its three executable words turned back into the
routine it branches to (or "return"). The row lookup is done here the way the
processor does it (first row whose ((MIDR xor value) and mask) is 0), so
this covers the rows no emulated processor reaches. It also checks that every
routine the table names lies where the UEFI re-entry's write-back and the
start-up layout expect it.

  cache_table_check.py --image IMG            (IMG.elf beside it)
  cache_table_check.py --build-dir DIR        builds a small image first
"""
import argparse
import os
import struct
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

RETURN = "return"
MOV_PC_LR = 0xE1A0F00E

# The table as it must be, written out independently of the assembly.
EXPECTED_ROWS = [
    (0x41000000, 0xFF00F000, RETURN, RETURN, RETURN),
    (0x41007000, 0xFFF8FE00, RETURN, RETURN, RETURN),
    (0x41807200, 0xFFFFFF00, "mmu_v4_enable", "mmu_v4_disable", RETURN),
    (0x41007400, 0xFF00FF00, "mpu_v3_enable", "mpu_v3_disable", "mpu_v3_write_back"),
    (0x41009400, 0xFF00FF00, "mpu_v4_enable", "mpu_v4_disable", "mpu_v4_write_back"),
    (0x41069260, 0xFF0FFFF0, "mmu_v4_enable", "mmu_v4_disable", "test_clean_write_back"),
    (0x00007000, 0x0000F000, RETURN, RETURN, RETURN),
    (0x4401A100, 0xFFFFFFE0, "mmu_v4_enable", "mmu_v4_disable", "write_back_by_reading"),
    (0x6901B110, 0xFFFFFFF0, "mmu_v4_enable", "mmu_v4_disable", "write_back_by_reading"),
    (0x56056900, 0xFFFFFF00, "mmu_v4_enable", "mmu_v4_disable", "write_back_by_reading"),
    (0x56158000, 0xFFFFF000, "mmu_v4_enable", "mmu_v4_disable", "test_clean_write_back"),
    (0x56050000, 0xFF0F0000, "mmu_v4_enable", "mmu_v4_disable", "test_clean_write_back"),
    (0x66015261, 0xFF01FFF1, "mmu_v4_enable_flush_first", "mmu_v4_disable",
     "whole_dcache_write_back"),
    (0x00020000, 0x000F0000, "mmu_v4_enable", "mmu_v4_disable", "write_back_by_reading"),
    (0x00050000, 0x000F0000, "mmu_v4_enable", "mmu_v4_disable", "write_back_by_reading"),
    (0x00060000, 0x000F0000, "mmu_v4_enable", "mmu_v4_disable", "test_clean_write_back"),
    (0x0007B000, 0x000FF000, "mmu_v6_enable", "mmu_v4_disable", "mmu_v6_write_back"),
    (0x000F0000, 0x000F0000, "mmu_v7_enable", "mmu_v7_disable", "mmu_v7_write_back"),
    (0x00000000, 0x00000000, RETURN, RETURN, RETURN),
]

# (MIDR, expected row, why). Real parts where one exists; made-up IDs for
# the boundaries of each mask.
MIDR_CASES = [
    (0x41560600, 0, "ARM610: ARM part digit 0, before the ARM7 family"),
    (0x41000000, 0, "ARM, all other fields zero"),
    (0x41007000, 1, "ARM700: ARM7 without Thumb"),
    (0x410071F3, 1, "part 0x71F, last of the no-Thumb range"),
    (0x41007200, 6, "part 0x720 without Thumb is past row 1's range"),
    (0x41807204, 2, "ARM720T before the generic ARM7 row"),
    (0x41807100, 6, "Thumb ARM7 outside 0x72x: generic ARM7 row"),
    (0x41807700, 6, "ARM7TDMI-style ID: generic ARM7 row"),
    (0x41807400, 3, "ARM740T"),
    (0x44807000, 6, "ARM7 family of another implementer"),
    (0x00007F00, 6, "ARM7 part digit with implementer 0"),
    (0x41129400, 4, "ARM940T (architecture 2) before the ARMv4T row"),
    (0x41059461, 4, "ARM946E-S (architecture 5) before the ARMv5TE row"),
    (0x41069265, 5, "ARM926EJ-S before the ARMv5TEJ row"),
    (0x41059265, 14, "part 0x926 with architecture 5 is not row 5"),
    (0x4106A260, 15, "ARM1026EJ-S: ARMv5TEJ row"),
    (0x4401A104, 7, "StrongARM SA-110"),
    (0x4401A11B, 7, "StrongARM SA-1100"),
    (0x4401A120, 18, "DEC architecture 1 part 0xA12: nothing"),
    (0x6901B118, 8, "StrongARM SA-1110"),
    (0x6901B128, 18, "Intel architecture 1 part 0xB12: nothing"),
    (0x56056931, 9, "Marvell architecture 5 part 0x69x"),
    (0x56158131, 10, "Marvell variant 1 architecture 5 part 0x8xx"),
    (0x56058131, 11, "same part with variant 0: any-variant Marvell row"),
    (0x56251311, 11, "Marvell variant 2 architecture 5"),
    (0x56461311, 15, "Marvell architecture 6: ARMv5TEJ row"),
    (0x66015261, 12, "FA526"),
    (0x66815263, 12, "FA526 with other variant and revision bits 3:1"),
    (0x66015260, 18, "FA526 ID with bit 0 clear: architecture 1, nothing"),
    (0x66025261, 13, "FA526 part with architecture 2 (bit 16 clear): ARMv4T row"),
    (0x41129200, 13, "ARM920T: ARMv4T row"),
    (0x69052100, 14, "XScale: ARMv5TE row"),
    (0x41018100, 18, "ARM architecture 1, part digit 8: nothing"),
    (0x41038100, 18, "architecture 3 (ARMv5): nothing"),
    (0x41048100, 18, "architecture 4 (ARMv5T): nothing"),
    (0x4107B362, 16, "ARM1136 r0: ARM11 numbering"),
    (0x4117B363, 16, "ARM1136 r1"),
    (0x4107A362, 18, "ARMv6 outside the ARM11 numbering: nothing"),
    (0x44070000, 18, "ARMv6 of another implementer, part digit 0: nothing"),
    (0x410FB767, 17, "ARM1176: CPUID scheme"),
    (0x410FB022, 17, "ARM11 MPCore: CPUID scheme"),
    (0x410FC080, 17, "Cortex-A8"),
    (0x410FC090, 17, "Cortex-A9"),
    (0x412FC0F1, 17, "Cortex-A15"),
    (0x410FC075, 17, "Cortex-A7"),
    (0x411FC153, 17, "Cortex-R5"),
    (0x510F04D0, 17, "another implementer's CPUID-scheme core"),
    (0x00000000, 18, "all zero"),
    (0xFFFFFFFF, 17, "all ones: architecture 0xF"),
]

# Where each kind of routine must lie (by symbol bounds): the caches-off and
# write-back routines inside the stretch the UEFI re-entry writes back, the
# caches-on routines in the start-up code before it.
SPANS = {
    "on": ("enable_caches_and_mmu", "dispatch_cache_routine"),
    "off": ("disable_caches_and_mmu", "write_back_caches"),
    "wb": ("write_back_caches", "handoff_hyp_vectors"),
}


def symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", elf], check=True, capture_output=True,
                         text=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TtDdRr":
            syms.setdefault(parts[2], int(parts[0], 16))
    return syms


def decode_word(word, addr, by_addr):
    """The routine an executable table word leads to, or RETURN."""
    if word == MOV_PC_LR:
        return RETURN
    if word & 0xFF000000 == 0xEA000000:  # B, condition always
        off = word & 0x00FFFFFF
        if off & 0x800000:
            off -= 0x1000000
        target = (addr + 8 + (off << 2)) & 0xFFFFFFFF
        name = by_addr.get(target)
        return name if name else f"0x{target:x} (no routine starts here)"
    return f"not an executable table word: 0x{word:08x}"


def read_table(img, syms):
    start, end = syms["cpu_cache_table"], syms["cpu_cache_table_end"]
    by_addr = {}
    for name, addr in syms.items():
        # Labels that only mark a place inside a routine are not targets.
        if name not in ("cpu_cache_table_end", "uefi_reentry_end", "mmu_commit_block"):
            by_addr.setdefault(addr, name)
    rows = []
    for addr in range(start, end, 20):
        value, mask, w2, w3, w4 = struct.unpack_from("<5I", img, addr)
        rows.append((value, mask, decode_word(w2, addr + 8, by_addr),
                     decode_word(w3, addr + 12, by_addr), decode_word(w4, addr + 16, by_addr)))
    return rows, (end - start) % 20


def lookup(rows, midr):
    for i, (value, mask, *_rest) in enumerate(rows):
        if ((midr ^ value) & mask) == 0:
            return i
    return None


def build_small_image(build_dir):
    """An image around an 8-byte kernel, from the objects `make objects` built."""
    os.makedirs(build_dir, exist_ok=True)
    kernel = os.path.join(build_dir, "table-kernel.bin")
    with open(kernel, "wb") as f:
        f.write(struct.pack("<2I", 0xE1A00000, 0xEAFFFFFE))
    image = os.path.join(build_dir, "table.img")
    subprocess.run([sys.executable, os.path.join(TOP, "tools/mkimage.py"), "--kernel", kernel,
                    "--bss", "0", "--out", image, "--no-check"], check=True, stdout=subprocess.DEVNULL)
    return image


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--image")
    ap.add_argument("--build-dir")
    args = ap.parse_args()
    if args.image:
        image = args.image
    elif args.build_dir:
        image = build_small_image(args.build_dir)
    else:
        ap.error("--image or --build-dir")
    with open(image, "rb") as f:
        img = f.read()
    syms = symbols(image + ".elf")
    faults = []

    rows, stray = read_table(img, syms)
    if stray:
        faults.append(f"table length is not a whole number of 20-byte rows ({stray} extra)")
    if len(rows) != len(EXPECTED_ROWS):
        faults.append(f"table has {len(rows)} rows, expected {len(EXPECTED_ROWS)}")
    for i, (got, want) in enumerate(zip(rows, EXPECTED_ROWS)):
        if got != want:
            fmt = lambda r: (f"value 0x{r[0]:08x} mask 0x{r[1]:08x} on {r[2]} off {r[3]} "
                             f"wb {r[4]}")
            faults.append(f"row {i}: got {fmt(got)}; expected {fmt(want)}")
    if rows and rows[-1][1] != 0:
        faults.append("last row does not match every processor: the walk would run off")

    for midr, want, why in MIDR_CASES:
        got = lookup(rows, midr)
        if got != want:
            faults.append(f"MIDR 0x{midr:08x} ({why}): row {got}, expected row {want}")

    # Every routine a row names lies where its caller's layout needs it.
    for value, mask, on, off, wb in rows:
        for kind, name in (("on", on), ("off", off), ("wb", wb)):
            if name == RETURN or name not in syms:
                continue
            lo, hi = (syms.get(s) for s in SPANS[kind])
            if lo is None or hi is None or not lo <= syms[name] < hi:
                faults.append(f"{name} lies outside [{SPANS[kind][0]}, {SPANS[kind][1]})")
    order = ["dispatch_cache_routine", "cpu_cache_table", "cpu_cache_table_end",
             "disable_caches_and_mmu", "write_back_caches", "handoff_hyp_vectors"]
    addrs = [syms.get(s) for s in order]
    if None in addrs or addrs != sorted(addrs):
        faults.append("dispatcher, table, caches-off and write-back routines out of order: "
                      + ", ".join(f"{s}={a if a is None else hex(a)}" for s, a in zip(order, addrs)))

    for f in faults:
        print("FAIL:", f)
    if faults:
        return 1
    print(f"cache table: {len(rows)} rows as expected, {len(MIDR_CASES)} MIDR values "
          "select their rows, routines placed in their spans")
    return 0


if __name__ == "__main__":
    sys.exit(main())
