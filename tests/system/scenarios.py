"""The system-test scenario table.

A board row says how QEMU starts a raw image on that machine: where RAM
starts, where QEMU's own loader puts the file and what it hands over in r1
and r2. A scenario row picks a board, a CPU, a road ("raw", "uefi", or
"direct" for the test kernel alone), a kernel size and the checks to make.
Optional fields: `machine_options` (added to -M), `qemu_args`, `dtb` (a
fixture tree from fixtures/), `load` (the generic loader instead of -kernel),
`regs` and `words` (requests to the test kernel), `expect` (exact values it
must report), `damage` (a flipped byte), `caches` ("now" or "deferred": when
the road must turn caches and MMU on) and `demo` (shown by tools/demo.py).
Every scenario becomes one CTest test `sys_<name>`.
"""

SMALL = 24576          # no move: the kernel ends below the running start-up code
BIG = 21578428         # the kernel proper's size in the delivered image: forces a move

BOARDS = {
    # No random seeds in the tree: the tree the kernel gets can then be
    # compared byte for byte with the one QEMU hands over directly.
    "virt": dict(machine="virt", options=["dtb-randomness=off"], ram=0x40000000, memory=256,
                 r1=0xFFFFFFFF, r2=0x48000000, bootdata="fdt"),
    "versatilepb": dict(machine="versatilepb", ram=0x00000000, memory=128, r1=0x183,
                        r2=0x100, bootdata="atags"),
    "vexpress-a9": dict(machine="vexpress-a9", ram=0x60000000, memory=256, r1=0x8E0,
                        r2=0x60000100, bootdata="atags"),
    "realview-eb-mpcore": dict(machine="realview-eb-mpcore", ram=0x00000000, memory=128,
                               r1=0x33B, r2=0x100, bootdata="atags"),
    "realview-pb-a8": dict(machine="realview-pb-a8", ram=0x70000000, memory=128, r1=0x769,
                           r2=0x70000100, bootdata="atags"),
    # The ARMv4 board (StrongARM); QEMU insists on its 512 MiB.
    "collie": dict(machine="collie", ram=0xC0000000, memory=512, r1=0x208, r2=0xC0000100,
                   bootdata="atags"),
    # No board: QEMU's generic loader puts the file anywhere in RAM from 0 and
    # a shim sets r1 and r2 (rows give `load`).
    "none": dict(machine="none", ram=None, memory=256, r1=0, r2=0, bootdata="other"),
    # The same board given a device tree with -dtb (QEMU puts it 128 MiB up).
    "vexpress-a9-dtb": dict(machine="vexpress-a9", ram=0x60000000, memory=256, r1=0x8E0,
                            r2=0x68000000, bootdata="fdt"),
    # UEFI firmware in flash (rows on the UEFI road): it loads the image as an
    # application; what reaches the kernel comes from the UEFI stub.
    "virt-uefi": dict(machine="virt", ram=0x40000000, memory=1024, r1=0xFFFFFFFF, r2=None,
                      bootdata="fdt", firmware=True),
}
# QEMU's -kernel loader places a raw file here, above the RAM start.
RAW_LOAD_OFFSET = 0x10000
KERNEL_OFFSET = 0x8000
NO_MOVE_DISTANCE = 0x10000 + 0x4000   # heap and page table above the stack top


def below_ram_start(ram, short):
    """A load address for an image below a device tree's RAM start `ram`:
    the kernel address (ram + 0x8000) then lies `short` bytes below the
    no-move bound, stack top + 0x14000 (0: exactly at it, no move)."""
    return lambda sym: dict(load=ram + KERNEL_OFFSET - NO_MOVE_DISTANCE - sym["stack_top"][0] + short,
                            ram=ram, r1=0x5A5)


def kernel_at(ram, point, past):
    """A load address that puts the kernel address (ram + 0x8000) `past`
    bytes above the running address of the image's symbol `point` (the
    cache-deferral test, or its bound)."""
    return lambda sym: dict(load=ram + KERNEL_OFFSET - sym[point][0] - past, ram=ram, r1=0x5A5)


def ends_at_fixup(extra):
    """A kernel size whose unpacked end lies `extra` bytes past the running
    address of fixup_and_unpack: 0 is the last size without a move."""
    return lambda sym, board: (RAW_LOAD_OFFSET - KERNEL_OFFSET + sym["fixup_and_unpack"][0] +
                               extra)


# Checks, by name (see harness.py):
#   handoff   hand-off registers, mode and masks, control register, own bytes intact
#   stack     the boot stage's stack went deeper than nothing and less than 4 KiB
#   move      the image moved (without it: it did not), as QEMU's execution log
#             shows, and the copy lies at (kernel end + 0x900) rounded down to 256
#   halt      the damaged image ends in halt_with_message, never in the kernel
#   damaged   the test kernel reports its own bytes as damaged (self-check works)
#   direct    QEMU's own hand-off to the test kernel, without the boot stage
#   uefi_handoff  UEFI road: r0 = 0, r1 = all ones, the stub's tree in r2 with
#             the memory-map properties filled in, MMU and data cache off,
#             no "ERROR" on the console (a row may add `append`, `console`
#             texts, `expect`, and `initrd`: a generated ramdisk of that many
#             bytes whose range in /chosen must hold exactly its bytes)
SCENARIOS = [
    # The test kernel alone: proves its report and its self-check, and is how
    # the harness learns the state QEMU starts a CPU in.
    dict(name="direct_virt_a15", board="virt", cpu="cortex-a15", road="direct",
         kernel=SMALL, checks=["direct"]),
    dict(name="direct_kernel_damaged", board="virt", cpu="cortex-a15", road="direct",
         kernel=SMALL, checks=["damaged"], damage="kernel"),
    # A request the kernel cannot carry out fails the run instead of
    # passing silently: a dump without a file name, and a range that wraps.
    dict(name="direct_bad_requests", board="virt", cpu="cortex-a15", road="direct",
         kernel=SMALL, checks=["direct"], words=["dump=0x40000000:16", "dump=0xfffffff0:0x20:x"],
         exit=2, expect={"error": "dump=0x40000000:16: expected dump=ADDR:LEN:FILE"}),

    # Raw road through QEMU's -kernel loader.
    # QEMU writes -append into the tree's /chosen: the kernel reads it back.
    dict(name="raw_virt_a15_small", board="virt", cpu="cortex-a15", road="raw",
         kernel=SMALL, checks=["handoff", "stack"], demo=True, regs=["v7"],
         qemu_args=["-append", "console=ttyAMA0 root=/dev/vda rw"],
         expect={"chosen.bootargs": "console=ttyAMA0 root=/dev/vda rw"}),
    dict(name="raw_virt_a15_big_move", board="virt", cpu="cortex-a15", road="raw",
         kernel=BIG, checks=["handoff", "stack", "move"]),
    dict(name="raw_versatilepb_arm926", board="versatilepb", cpu="arm926", road="raw",
         kernel=SMALL, checks=["handoff", "stack"]),
    dict(name="raw_vexpress_a9", board="vexpress-a9", cpu="cortex-a9", road="raw",
         kernel=SMALL, checks=["handoff", "stack"]),
    # The no-move bound: a kernel ending exactly at fixup_and_unpack stays;
    # one byte more moves the image to a copy that overlaps its source.
    dict(name="raw_virt_a15_end_at_fixup", board="virt", cpu="cortex-a15", road="raw",
         kernel=ends_at_fixup(0), checks=["handoff", "stack"]),
    dict(name="raw_virt_a15_end_past_fixup", board="virt", cpu="cortex-a15", road="raw",
         kernel=ends_at_fixup(1), checks=["handoff", "stack", "move"]),
    # Loaded at its link address 0 (load offset 0) below RAM that starts at
    # 1 MiB: the RAM start becomes 2 MiB and the kernel lies far above.
    dict(name="raw_none_a15_at_link_address", board="none", cpu="cortex-a15", road="raw",
         load=dict(load=0, ram=0x200000, r1=0x5A5), dtb="ram_1mib", kernel=SMALL,
         checks=["handoff", "stack"]),
    # The other no-move bound: the kernel address exactly at stack top +
    # 0x14000 stays; 4 bytes short of it (an instruction's alignment) moves.
    dict(name="raw_none_a15_kernel_at_bound", board="none", cpu="cortex-a15", road="raw",
         load=below_ram_start(0x04000000, 0), dtb="ram_64mib", kernel=SMALL,
         checks=["handoff", "stack"]),
    dict(name="raw_none_a15_kernel_short_of_bound", board="none", cpu="cortex-a15", road="raw",
         load=below_ram_start(0x04000000, 4), dtb="ram_64mib", kernel=SMALL,
         checks=["handoff", "stack", "move"]),
    # The bounds of the cache-deferral test, each side seen in the execution
    # log (`caches`: "now" when startup_entry turns them on, "deferred" when
    # fixup_and_unpack does): a kernel address at the test's own running
    # address goes on at once, 4 bytes above it (the image one instruction
    # lower) defers; 4 bytes below the bound defers, at the bound goes on at
    # once. The first two lie on the running image and move it.
    dict(name="raw_none_a15_kernel_at_defer_test", board="none", cpu="cortex-a15", road="raw",
         load=kernel_at(0x04000000, "cache_defer_test", 0), dtb="ram_64mib", kernel=SMALL,
         checks=["handoff", "stack", "move"], caches="now"),
    dict(name="raw_none_a15_kernel_past_defer_test", board="none", cpu="cortex-a15", road="raw",
         load=kernel_at(0x04000000, "cache_defer_test", 4), dtb="ram_64mib", kernel=SMALL,
         checks=["handoff", "stack", "move"], caches="deferred"),
    dict(name="raw_none_a15_kernel_short_of_defer_bound", board="none", cpu="cortex-a15",
         road="raw", load=kernel_at(0x04000000, "cache_defer_bound", -4), dtb="ram_64mib",
         kernel=SMALL, checks=["handoff", "stack"], caches="deferred"),
    dict(name="raw_none_a15_kernel_at_defer_bound", board="none", cpu="cortex-a15", road="raw",
         load=kernel_at(0x04000000, "cache_defer_bound", 0), dtb="ram_64mib", kernel=SMALL,
         checks=["handoff", "stack"], caches="now"),
    # Entered in hypervisor mode: the kernel is entered in hypervisor mode
    # through the hand-off vectors, also after a move.
    dict(name="raw_virt_a15_hyp", board="virt", cpu="cortex-a15", road="raw",
         machine_options=["virtualization=on"], kernel=SMALL, checks=["handoff", "stack"]),
    dict(name="raw_virt_a15_hyp_big_move", board="virt", cpu="cortex-a15", road="raw",
         machine_options=["virtualization=on"], kernel=BIG, checks=["handoff", "stack", "move"]),
    # The other boards QEMU loads a raw image on: RAM at 0x70000000, and
    # ARMv4. (realview-eb-mpcore's model starts with the control register at
    # 0, which no real ARM11 reads; its row in the cache tests starts it
    # through a shim with the value real parts show.)
    dict(name="raw_realview_pb_a8", board="realview-pb-a8", cpu="cortex-a8", road="raw",
         kernel=SMALL, checks=["handoff", "stack"]),
    dict(name="raw_collie_sa1110", board="collie", cpu="sa1110", road="raw",
         kernel=SMALL, checks=["handoff", "stack"]),
    # A tree with every /chosen property the kernel reports and two memory
    # reservations: passed on untouched, and read back correctly.
    dict(name="raw_vexpress_a9_dtb", board="vexpress-a9-dtb", cpu="cortex-a9", road="raw",
         kernel=SMALL, checks=["handoff", "stack"], dtb="chosen",
         expect={"fdt.rsvmap": "0x00000002",
                 "chosen.bootargs": 'console=ttyAMA0 quiet "a b"',
                 "chosen.movra,initrd-start": "0x0000000064000000",
                 "chosen.movra,initrd-end": "0x0000000064123456",
                 "chosen.movra,uefi-system-table": "0x000000006ff00018",
                 "chosen.movra,uefi-mmap-start": "0x000000016fe00000",
                 "chosen.movra,uefi-mmap-size": "0x00001230",
                 "chosen.movra,uefi-mmap-desc-size": "0x00000028",
                 "chosen.movra,uefi-mmap-desc-ver": "0x00000001"}),

    # UEFI road: the firmware starts the image as an application (the demo's
    # second scenario; uefi_checks.py covers the road in depth).
    dict(name="uefi_virt_a15_small", board="virt-uefi", cpu="cortex-a15", road="uefi",
         kernel=SMALL, checks=["uefi_handoff"], append="console=ttyAMA0 root=/dev/vda",
         console=["EFI stub: Booting", "EFI stub: Exiting boot services"], demo=True),

    # One flipped byte in the stream (its header magic, its middle, the
    # footer magic read after every byte was unpacked): the boot must stop.
    dict(name="raw_damaged_stream_start", board="virt", cpu="cortex-a15", road="raw",
         kernel=SMALL, checks=["halt"], damage="stream:0"),
    dict(name="raw_damaged_stream_middle", board="virt", cpu="cortex-a15", road="raw",
         kernel=SMALL, checks=["halt"], damage="stream:middle"),
    dict(name="raw_damaged_stream_end", board="virt", cpu="cortex-a15", road="raw",
         kernel=SMALL, checks=["halt"], damage="stream:-1"),
    # After a move the halt loop runs in the copy.
    dict(name="raw_damaged_big_move", board="virt", cpu="cortex-a15", road="raw",
         kernel=BIG, checks=["halt"], damage="stream:middle"),
]


def scenario(name):
    for row in SCENARIOS:
        if row["name"] == name:
            return row
    raise KeyError(name)
