#!/usr/bin/env python3
"""The random seed table under QEMU's UEFI firmware.

With a virtio RNG the firmware offers EFI_RNG_PROTOCOL and the stub must
leave a seed table in the configuration table the kernel proper sees;
without one there must be none. The test kernel cannot walk firmware
tables itself, so each case boots twice with identical firmware state:
the first boot reports the system-table address and the final memory map,
the second has the test kernel dump every runtime-data and ACPI-reclaim
region of that map (where the system table, its configuration-table array
and the seed table live), which this script then walks.
"""
import os
import struct
import sys
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import scenarios  # noqa: E402

RUNTIME_SERVICES_DATA = 6
ACPI_RECLAIM = 9
SEED_GUID = uuid.UUID("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b").bytes_le
FRESH_BYTES = 32
RUNTIME = 1 << 63

CASES = {
    # name: (extra QEMU arguments, a seed table expected)
    "virtio_rng": (["-device", "virtio-rng-pci"], True),
    "no_rng": ([], False),
}


def descriptors(data, stride):
    out = []
    for offset in range(0, len(data) - stride + 1, stride):
        kind, = struct.unpack_from("<I", data, offset)
        physical, virtual, pages, attribute = struct.unpack_from("<4Q", data, offset + 8)
        out.append((kind, physical, pages * 4096, virtual if attribute & RUNTIME else None))
    return out


def physical_address(mmap, address):
    """The firmware converted its own pointers (the configuration-table
    array among them) to the runtime virtual map the stub handed it."""
    for _, physical, size, virtual in mmap:
        if virtual is not None and virtual <= address < virtual + size:
            return physical + address - virtual
    return address


class Memory:
    """Dumped regions, read by physical address."""

    def __init__(self):
        self.regions = []

    def add(self, start, data):
        self.regions.append((start, data))

    def read(self, address, length):
        for start, data in self.regions:
            if start <= address and address + length <= start + len(data):
                return data[address - start:address - start + length]
        return None

    def region_of(self, address):
        for start, data in self.regions:
            if start <= address < start + len(data):
                return start
        return None


def run_case(name):
    qemu_args, expect_seed = CASES[name]
    image = harness.prepare([scenarios.SMALL])[scenarios.SMALL]
    work = os.path.join(harness.BUILD, "random_seed", name)
    os.makedirs(work, exist_ok=True)
    for f in os.listdir(work):
        if f.endswith(".bin"):
            os.unlink(os.path.join(work, f))
    row = dict(name=f"uefi_seed_{name}", board="virt-uefi", cpu="cortex-a15",
               append="console=ttyAMA0", qemu_args=qemu_args)
    c = harness.Checker()

    cmd = harness.qemu_command(row, image, ["dumpmmap=mmap.bin"], work)
    code, console, err = harness.boot(cmd, work, 240)
    report = harness.parse_report(err)
    c.eq("first boot: QEMU exit code (test kernel's verdict)", code, 0)
    system_table = int(report.get("chosen.movra,uefi-system-table", "0"), 0)
    stride = harness.number(report, "chosen.movra,uefi-mmap-desc-size")
    mmap_path = os.path.join(work, "mmap.bin")
    if not system_table or not os.path.exists(mmap_path) or stride < 40:
        c.true("system table and memory map reported", False, repr(report.get("error")))
        return harness.finish(row, c, console[-3000:] + err, False)
    mmap = descriptors(open(mmap_path, "rb").read(), stride)
    wanted = [(start, size) for kind, start, size, _ in mmap
              if kind in (RUNTIME_SERVICES_DATA, ACPI_RECLAIM)]
    c.true("the map has runtime-data or ACPI-reclaim regions", len(wanted) > 0)

    words = [f"dump=0x{start:x}:{size}:region{i}.bin" for i, (start, size) in enumerate(wanted)]
    cmd = harness.qemu_command(row, image, words, work)
    code, console, err = harness.boot(cmd, work, 240)
    report = harness.parse_report(err)
    c.eq("second boot: QEMU exit code", code, 0)
    c.eq("second boot has the same system table",
         int(report.get("chosen.movra,uefi-system-table", "0"), 0), system_table)
    memory = Memory()
    for i, (start, size) in enumerate(wanted):
        path = os.path.join(work, f"region{i}.bin")
        if os.path.exists(path):
            memory.add(start, open(path, "rb").read())
    c.eq("every region dumped", len(memory.regions), len(wanted))

    table = memory.read(system_table, 72)
    if table is None or table[:8] != b"IBI SYST":
        c.true("system table found in the dumped regions", False, hex(system_table))
        return harness.finish(row, c, console[-3000:] + err, False)
    count, array = struct.unpack_from("<II", table, 64)
    array = physical_address(mmap, array)
    entries = memory.read(array, count * 20)
    if entries is None:
        c.true("configuration-table array found in the dumped regions", False, hex(array))
        return harness.finish(row, c, console[-3000:] + err, False)
    seeds = [physical_address(mmap, struct.unpack_from("<I", entries, i * 20 + 16)[0])
             for i in range(count)
             if entries[i * 20:i * 20 + 16] == SEED_GUID]
    if not expect_seed:
        c.eq("no seed table without an RNG", seeds, [])
        return harness.finish(row, c, console[-3000:] + err, False)

    c.eq("one seed table", len(seeds), 1)
    if len(seeds) == 1:
        seed_size_word = memory.read(seeds[0], 4)
        seed_size = struct.unpack("<I", seed_size_word)[0] if seed_size_word else None
        c.eq("seed_size: the fresh bytes only (no earlier table here)", seed_size, FRESH_BYTES)
        start = memory.region_of(seeds[0])
        kinds = {s: k for k, s, _, _ in mmap}
        c.eq("the seed lies in ACPI-reclaim memory", kinds.get(start), ACPI_RECLAIM)
        seed = memory.read(seeds[0] + 4, FRESH_BYTES) or b""
        # 32 random bytes are all equal with a chance of 2^-248.
        c.true("the seed bytes are not one repeated value", len(set(seed)) > 1, seed.hex())
    c.eq("the stub printed no seed warning",
         [line for line in console.splitlines() if "RNG" in line or "seed" in line], [])
    return harness.finish(row, c, console[-3000:] + err, False)


def main():
    return harness.run_cases(sys.argv[1:] or sorted(CASES), run_case, "uefi_seed_")


if __name__ == "__main__":
    sys.exit(main())
