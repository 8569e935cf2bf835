#!/usr/bin/env python3
"""Cache and MMU control under QEMU: the real image boots on each processor
of the CPU cache table and the kernel proper reports what the boot stage
left behind.

Each row boots twice: once the kernel proper alone, loaded the same way, to
learn the control-register state QEMU starts the processor in; then the
image. The control register at the kernel must then be that state with
exactly the bits the row's caches-on and caches-off routines change; on
MMU rows the 16 KiB page table found at (kernel address - 16 KiB) rounded
down to 16 KiB must equal the table computed here from the rule (RAM window
of 256 MiB from the table rounded down to 256 KiB, the two sections of the
running code always cacheable), and TTBR0 and DACR (and TTBCR from ARMv6 on)
must point at it; on rows without an MMU no byte of that place may change.

The kernel proper is the test kernel (tests/kernel) where its register sets
fit the processor, else the small probe kernel of cache_probe.S, which reads
the ARMv4/ARMv5 MMU or protection-unit registers. Processors no QEMU model
has are reached with `-cpu MODEL,midr=VALUE` on a model whose instructions
fit the row. A few rows start through a shim (a handful of instructions
that set registers and jump to the image) loaded with QEMU's generic loader.

  cache_boot.py --list | ROW [-v]
"""
import argparse
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import road_trace  # noqa: E402
import scenarios  # noqa: E402

TOP = harness.TOP
OUT = os.path.join(TOP, "build", "cache")
CROSS = "arm-none-eabi-"
KERNEL_OFFSET = 0x8000
LOAD_OFFSET = 0x10000  # where QEMU's -kernel puts a raw file above the RAM start

TK = "tk"                # the test kernel, small
PROBE_MMU = "probe-mmu"  # cache_probe.S with -DPROBE_MMU
PROBE_MPU = "probe-mpu"

SCTLR_M, SCTLR_A, SCTLR_C, SCTLR_W = 1 << 0, 1 << 1, 1 << 2, 1 << 3
SCTLR_P, SCTLR_B5, SCTLR_I, SCTLR_RR = 1 << 4, 1 << 5, 1 << 12, 1 << 14
SCTLR_U, SCTLR_TRE = 1 << 22, 1 << 28


def sctlr_v4(s):
    s |= SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_P | SCTLR_B5 | SCTLR_I | SCTLR_RR
    return s & ~(SCTLR_M | SCTLR_C | SCTLR_W)


def sctlr_v6(s):
    return sctlr_v4((s & ~SCTLR_A) | SCTLR_U)


def sctlr_v4_flush_first(s):
    return (s | SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_I) & ~(SCTLR_M | SCTLR_C | SCTLR_W)


def sctlr_v7(mmu):
    def f(s):
        s = (s | SCTLR_B5) & ~(SCTLR_TRE | SCTLR_A)
        s |= SCTLR_I | SCTLR_RR | SCTLR_C | SCTLR_W | SCTLR_P | SCTLR_B5 | SCTLR_U
        if mmu:
            s |= SCTLR_M
        return s & ~(SCTLR_M | SCTLR_C)
    return f


def sctlr_mpu_v4(s):
    return (s | 0x102D) & ~0xD


def sctlr_mpu_v3(s):
    return (s | 0xD) & ~0xD


# Row families: how the control register ends up, the section flags of the
# page table (None: no table), and the registers the kernel must report.
FAMILIES = {
    "v4": dict(sctlr=sctlr_v4, flags=0x1E, dacr=0xFFFFFFFF),
    "v6": dict(sctlr=sctlr_v6, flags=0x1E, dacr=0xFFFFFFFF),
    "v4ff": dict(sctlr=sctlr_v4_flush_first, flags=0x1E, dacr=0xFFFFFFFF),
    "v7": dict(sctlr=sctlr_v7(True), flags=0x0E, dacr=0xFFFFFFFD),
    "v7nommu": dict(sctlr=sctlr_v7(False), flags=None),
    "mpu4": dict(sctlr=sctlr_mpu_v4, flags=None,
                 regs=dict(dregion7=0x3F, iregion7=0x3F, dcacheable=0x80, icacheable=0x80,
                           bufferable=0x80, dap=0xC000, iap=0xC000)),
    "mpu3": dict(sctlr=sctlr_mpu_v3, flags=None,
                 regs=dict(dregion7=0x3F, dcacheable=0x80, bufferable=0x80, dap=0xC000)),
    "none": dict(sctlr=lambda s: s, flags=None),
}

VIRT = dict(machine="virt,dtb-randomness=off", memory=256, ram=0x40000000)
PB = dict(machine="versatilepb", memory=128, ram=0)
NONE = dict(machine="none", memory=64, ram=0)


def row(name, board, cpu, family, kernel=TK, **kw):
    r = dict(name=name, cpu=cpu, family=family, kernel=kernel, **board)
    r.update(kw)
    return r


# A shim: `load` is where the image goes; the shim sets r0 = 0, r1, r2,
# ORs `sctlr_set` into the control register, and jumps there.
ROWS = [
    # ARMv7 by line, through QEMU's own loader.
    row("virt_a15", VIRT, "cortex-a15", "v7", regs=True),
    row("virt_a7", VIRT, "cortex-a7", "v7", regs=True),
    row("vexpress_a9", dict(machine="vexpress-a9", memory=256, ram=0x60000000), "cortex-a9",
        "v7", regs=True),
    row("realview_pb_a8", dict(machine="realview-pb-a8", memory=256, ram=0x70000000),
        "cortex-a8", "v7", regs=True),
    # CP15BEN clear at entry: caches-on sets it and orders it with ISB.
    row("none_cortex_a15_cp15ben_clear", NONE, "cortex-a15", "v7", regs=True,
        isb_once="mmu_v7_enable",
        shim=dict(addr=0x100, load=0x10000, r1=0, r2=0, sctlr_clear=SCTLR_B5)),
    # ARMv6 cores of the CPUID scheme: whole-cache write-back.
    row("versatilepb_arm1176", PB, "arm1176", "v7", regs=True),
    # This model resets the control register to 0, while the real core reads
    # its should-be-one bits 6:3 (CP15BEN among them) as one: the shim sets
    # the value the ARM1136 and ARM1176 models reset to.
    row("realview_eb_mpcore", dict(machine="realview-eb-mpcore", memory=128, ram=0),
        "arm11mpcore", "v7", regs=True,
        shim=dict(addr=0x100, load=0x10000, r1=0x33B, r2=0, sctlr_set=0x00050078)),
    # ARM11 numbering, architecture 7: mmu_v6_enable.
    row("versatilepb_arm1136", PB, "arm1136", "v6", regs=True),
    # ARMv5TEJ test-clean write-back, row 5 ahead of row 15.
    row("versatilepb_arm926", PB, "arm926", "v4", kernel=PROBE_MMU),
    # Protection unit, separate caches.
    row("versatilepb_arm946", PB, "arm946", "mpu4", kernel=PROBE_MPU),
    # CPUID scheme without an MMU: caches on, no translation, no table.
    row("none_cortex_r5", NONE, "cortex-r5", "v7nommu",
        shim=dict(addr=0x100, load=0x10000, r1=0, r2=0)),
    # ARMv4: write back by reading.
    row("collie_sa1110", dict(machine="collie", memory=512, ram=0xC0000000), "sa1110", "v4",
        kernel=PROBE_MMU),

    # Rows no QEMU model has, by main ID override on a model whose
    # instructions fit the row.
    row("midr_row0_pre_arm7", PB, "arm926,midr=0x41560600", "none", kernel=PROBE_MMU),
    row("midr_row1_arm7_no_thumb", PB, "arm926,midr=0x41007000", "none", kernel=PROBE_MMU),
    row("midr_row2_arm720t", PB, "arm926,midr=0x41807204", "v4", kernel=PROBE_MMU),
    row("midr_row3_arm740t", PB, "arm946,midr=0x41807400", "mpu3", kernel=PROBE_MPU),
    row("midr_row6_arm7_other", PB, "arm926,midr=0x44807000", "none", kernel=PROBE_MMU),
    row("midr_row7_sa110", PB, "sa1110,midr=0x4401A104", "v4", kernel=PROBE_MMU),
    row("midr_row9_marvell_69x", PB, "arm926,midr=0x56056931", "v4", kernel=PROBE_MMU),
    row("midr_row10_marvell_v1", PB, "arm926,midr=0x56158131", "v4", kernel=PROBE_MMU),
    row("midr_row11_marvell", PB, "arm926,midr=0x56251311", "v4", kernel=PROBE_MMU),
    row("midr_row12_fa526", PB, "arm926,midr=0x66015261", "v4ff", kernel=PROBE_MMU),
    row("midr_row13_armv4t", PB, "arm926,midr=0x41129200", "v4", kernel=PROBE_MMU),
    row("midr_row14_armv5te", PB, "arm926,midr=0x69052100", "v4", kernel=PROBE_MMU),
    row("midr_row15_armv5tej", PB, "arm926,midr=0x4106A260", "v4", kernel=PROBE_MMU),
    row("midr_row18_armv5", PB, "arm926,midr=0x41038100", "none", kernel=PROBE_MMU),
    row("midr_row18_armv6_other", PB, "arm1136,midr=0x4107A362", "none", kernel=PROBE_MMU),

    # Deferral: the image at the RAM start, so that the kernel address lies
    # in the deferral range and the page table on the running image. Caches
    # go on only in fixup_and_unpack, from the moved copy. (No board: virt
    # keeps its own device tree at its RAM start.)
    row("deferred_cortex_a15", NONE, "cortex-a15", "v7", regs=True, deferred=True,
        shim=dict(addr=0x3000000, load=0, r1=0, r2=0)),
    # The same with CP15BEN clear at entry: the write-back over the copy,
    # caches deferred, must still set it (and order it with ISB) before its
    # CP15 barriers; caches-on then finds it set.
    row("deferred_cortex_a15_cp15ben_clear", NONE, "cortex-a15", "v7", regs=True,
        deferred=True, isb_once="mmu_v7_write_back",
        shim=dict(addr=0x3000000, load=0, r1=0, r2=0, sctlr_clear=SCTLR_B5)),
]


# Entry points called straight from a shim on a bare machine, with marker
# values in every register the contract says is kept; the shim records the
# registers after each call and the host compares. On the by-line row QEMU's
# execution trace also counts the clean-by-line operations of each call.
CALL_LOAD = 0x1000000      # the image, never run from its start here
CALL_KERNEL = 0x2008000    # r4: page table at 0x2004000
CALL_SHIM = 0x3000000
WB_RANGE = (0x200000, 0x210000)
KEEPS = {
    "enable_caches_and_mmu": ("r4", "r5", "r7", "r8", "sp"),
    "disable_caches_and_mmu": ("r4", "r5", "r6", "r7", "r8", "r10", "r11", "sp"),
    "write_back_caches": ("r4", "r5", "r6", "r7", "r8", "sp"),
}
CONTRACT_CALLS = [
    ("write_back_caches", WB_RANGE[0], WB_RANGE[1], CALL_KERNEL | 1),  # caches deferred
    ("enable_caches_and_mmu", 0, 0, CALL_KERNEL),
    ("write_back_caches", WB_RANGE[0], WB_RANGE[1], CALL_KERNEL),
    ("disable_caches_and_mmu", 0, 0, CALL_KERNEL),
]
# (start, end, caches deferred, lines of 64 bytes that must be cleaned)
LINE_CASES = [
    (0x00200000, 0x00200000, 0, 0),   # start = end on a line boundary
    (0x00200010, 0x00200010, 0, 1),   # start = end inside a line
    (0x00200000, 0x00200040, 0, 1),
    (0x00200000, 0x00200041, 0, 2),
    (0x0020003F, 0x00200041, 0, 2),   # two bytes across a line boundary
    (0x00200000, 0x00210000, 0, 1024),
    (0x7FFFFFC0, 0x80000040, 0, 2),   # across 0x80000000: compared unsigned
    (0xFFFFFF80, 0xFFFFFFFF, 0, 2),   # last line of the address space, no wrap
    (0x00200000, 0x00210000, 1, 0),   # caches deferred: no line
]


def call_row(name, cpu, lines=False, **kw):
    r = dict(name=name, cpu=cpu, calls=True, lines=lines, load=CALL_LOAD, shim_addr=CALL_SHIM,
             **NONE)
    r.update(kw)
    return r


ROWS += [
    call_row("calls_cortex_a15_lines", "cortex-a15", lines=True),
    call_row("calls_cortex_r5", "cortex-r5"),
    call_row("calls_arm1176", "arm1176"),
    call_row("calls_arm1136", "arm1136"),
    # `quiet_when_deferred`: the row's write-back routine, which must return
    # at once while the caches are deferred (one translation block at its
    # entry) and do its work otherwise.
    call_row("calls_arm926", "arm926", quiet_when_deferred="test_clean_write_back"),
    call_row("calls_arm946", "arm946", quiet_when_deferred="mpu_v4_write_back"),
    call_row("calls_sa1110", "sa1110", quiet_when_deferred="write_back_by_reading"),
    call_row("calls_fa526", "arm926,midr=0x66015261",
             quiet_when_deferred="whole_dcache_write_back"),
    call_row("calls_arm740t", "arm946,midr=0x41807400", quiet_when_deferred="mpu_v3_write_back"),
    call_row("calls_arm920t", "arm926,midr=0x41129200",
             quiet_when_deferred="write_back_by_reading"),
    # Page tables no raw boot produces. The shim lies in the MiB after the
    # image's code, the second of the two sections always mapped cacheable
    # and executable.
    # A table in the top 256 MiB: the window would pass 4 GiB and holds no
    # section; only the running code's two are cacheable, outside the window.
    call_row("table_top_cortex_a15", "cortex-a15", table=0xF4008000, family="v7",
             machine="virt", memory=3072, load=0x41000000, shim_addr=0x41100000),
    # A 256 KiB boundary that is not a MiB boundary: the window starts at
    # the next MiB and still holds 256 sections.
    call_row("table_unaligned_cortex_a15", "cortex-a15", table=0x40148000, family="v7",
             machine="virt", memory=512, load=0x41000000, shim_addr=0x41100000),
    call_row("table_unaligned_arm926", "arm926", table=0x00148000, family="v4",
             load=0x1000000, shim_addr=0x1100000),
]


def find_row(name):
    for r in ROWS:
        if r["name"] == name:
            return r
    raise KeyError(name)


# ---------------------------------------------------------------- building

def assemble(name, source, defines=()):
    """Assemble and link a small position-independent ARM program at 0."""
    os.makedirs(OUT, exist_ok=True)
    digest = hashlib.sha1((source + repr(defines)).encode()).hexdigest()[:12]
    elf = os.path.join(OUT, f"{name}-{digest}.elf")
    if not os.path.exists(elf):
        src = os.path.join(OUT, f"{name}-{digest}.S")
        with open(src, "w") as f:
            f.write(source)
        obj = src[:-2] + ".o"
        harness.run([CROSS + "gcc", "-c", *[f"-D{d}" for d in defines], src, "-o", obj])
        harness.run([CROSS + "ld", "-Ttext=0", "-e", "0", "--no-warn-rwx-segments", obj,
                     "-o", elf + ".tmp"])
        os.replace(elf + ".tmp", elf)
    return elf


def raw_of(elf):
    raw = elf[:-4] + ".bin"
    if not os.path.exists(raw) or os.path.getmtime(raw) < os.path.getmtime(elf):
        harness.run([CROSS + "objcopy", "-O", "binary", elf, raw + ".tmp"])
        os.replace(raw + ".tmp", raw)
    return raw


def kernel_elf(kind):
    if kind == TK:
        harness.prepare([scenarios.SMALL], with_image=False)
        return harness.kernel_paths(scenarios.SMALL)[0]
    with open(os.path.join(HERE, "cache_probe.S")) as f:
        source = f.read()
    define = "PROBE_MMU" if kind == PROBE_MMU else "PROBE_MPU"
    with harness.build_lock():
        return assemble(kind, source, [define])


def image_for(kind):
    """The real image around the kernel proper `kind`, cached."""
    elf = kernel_elf(kind)
    with harness.build_lock():
        harness.run(["make", "-C", TOP, "objects"])
        archive = os.path.join(TOP, "build", "target", "bootstage.a")
        img = os.path.join(OUT, "images", f"{kind}.img")
        inputs = [archive, elf, os.path.join(TOP, "tools/mkimage.py"),
                  os.path.join(TOP, "image/image.ld")]
        if harness.newer(img, *inputs):
            os.makedirs(os.path.dirname(img), exist_ok=True)
            cmd = [sys.executable, os.path.join(TOP, "tools/mkimage.py"), "--kernel", elf,
                   "--out", img, "--objects", archive]
            if os.environ.get("MOVRA_NO_IMAGE_CHECK"):
                cmd.append("--no-check")
            harness.run(cmd)
    return img, elf


def shim_source(shim):
    lines = ["\t.syntax unified", "\t.arm", "\t.arch armv4", "\t.text"]
    if shim.get("sctlr_set") or shim.get("sctlr_clear"):
        lines += ["\tmrc p15, 0, r3, c1, c0, 0", f"\tldr r0, =0x{shim.get('sctlr_set', 0):x}",
                  "\torr r3, r3, r0", f"\tldr r0, =0x{shim.get('sctlr_clear', 0):x}",
                  "\tbic r3, r3, r0", "\tmcr p15, 0, r3, c1, c0, 0"]
    lines += ["\tmov r0, #0", f"\tldr r1, =0x{shim['r1']:x}", f"\tldr r2, =0x{shim['r2']:x}",
              f"\tldr pc, =0x{shim['load']:x}", "\t.ltorg", ""]
    return "\n".join(lines)


def write_file_asm(label, name, addr_asm, length):
    """Shim code that writes `length` bytes at the address `addr_asm` puts
    into r2 to the host file `name`; exits with code 3 on failure."""
    return f"""\tadr\tr1, {label}_open
\tadr\tr0, {label}_name
\tstr\tr0, [r1]
\tmov\tr0, #1
\tsvc\t0x123456
\tcmp\tr0, #0
\tblt\tfail
\tadr\tr1, {label}_io
\tstr\tr0, [r1]
{addr_asm}
\tstr\tr2, [r1, #4]
\tmov\tr4, r0
\tmov\tr0, #5
\tsvc\t0x123456
\tcmp\tr0, #0
\tbne\tfail
\tadr\tr1, {label}_io
\tstr\tr4, [r1]
\tmov\tr0, #2
\tsvc\t0x123456
\tb\t{label}_end
\t.balign 4
{label}_open:\t.word 0, 5, {len(name)}
{label}_io:\t.word 0, 0, {length}
{label}_name:\t.asciz "{name}"
\t.balign 4
{label}_end:
"""


def call_shim_source(cases, dump_table=None):
    """cases: (entry address, r0, r1, r4). Results: 16 words a call (r0 to
    r11, sp), written to the host file regs.bin; with dump_table, also the
    16 KiB there to pt.bin."""
    n = len(cases)
    table = "".join(f"\t.word 0x{r0:x}, 0x{r1:x}, 0x{r4:x}, 0x{entry:x}\n"
                    for entry, r0, r1, r4 in cases)
    dump = write_file_asm("pt", "pt.bin", f"\tldr\tr2, =0x{dump_table:x}", 16384) \
        if dump_table is not None else ""
    return f"""\t.syntax unified
\t.arm
\t.arch armv4
\t.text
\tmov\tr0, #0
\tadr\tr1, index
\tstr\tr0, [r1]
\tb\tnext
\t.global next
next:
\tadr\tr9, index
\tldr\tr10, [r9]
\tadr\tr11, cases
\tadd\tr11, r11, r10, lsl #4
\tldr\tr12, [r11, #12]
\tcmp\tr12, #0
\tbeq\tdone
\tadd\tr10, r10, #1
\tstr\tr10, [r9]
\tldmia\tr11, {{r0, r1, r4}}
\tldr\tr5, =0x55555555
\tldr\tr6, =0x66666666
\tldr\tr7, =0x77777777
\tldr\tr8, =0x88888888
\tldr\tr9, =0x99999999
\tldr\tr10, =0xaaaaaaaa
\tldr\tr11, =0xbbbbbbbb
\tldr\tsp, =0xdccccccc
\tadr\tlr, back
\tmov\tpc, r12
back:
\tadr\tr12, index
\tldr\tr12, [r12]
\tsub\tr12, r12, #1
\tadr\tlr, results
\tadd\tlr, lr, r12, lsl #6
\tstmia\tlr, {{r0-r11}}
\tstr\tsp, [lr, #48]
\tb\tnext
\t.ltorg
done:
{write_file_asm("regs", "regs.bin", "	adr	r2, results", n * 64)}{dump}\tmov\tr1, #0
\tb\tleave
fail:\tmov\tr1, #3
leave:\tadr\tr0, exit_block
\tstr\tr1, [r0, #4]
\tmov\tr1, r0
\tmov\tr0, #0x20
\tsvc\t0x123456
1:\tb\t1b
\t.ltorg
\t.balign 4
index:\t.word 0
exit_block:\t.word 0x20026, 0
cases:
{table}\t.word 0, 0, 0, 0
results:\t.space {n * 64}
"""


def find_word(img, start, end, word):
    for a in range(start, end, 4):
        if struct.unpack_from("<I", img, a)[0] == word:
            return a
    return None


TRACE_PC = road_trace.TRACE_PC


def clean_by_line_offset(image):
    """Offset in the image of mmu_v7_write_back's clean-by-line instruction.
    It heads the loop's translation block, so an exec trace filtered to it
    logs one line per line cleaned."""
    with open(image, "rb") as f:
        img = f.read()
    wb = harness.symbols(image + ".elf")["mmu_v7_write_back"]
    clean = find_word(img, wb[0], wb[0] + wb[1], 0xEE070F3E)  # mcr p15,0,r0,c7,c14,1
    if clean is None:
        raise harness.Failure("no clean-by-line instruction in mmu_v7_write_back")
    return clean


def run_calls(r, verbose=False):
    workdir = os.path.join(OUT, "run", r["name"])
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    image, _ = image_for(TK)
    sym = harness.symbols(image + ".elf")
    load, shim_addr = r["load"], r["shim_addr"]
    at = lambda name: load + sym[name][0]
    table = None
    if r.get("table"):
        kernel = r["table"]
        table = (kernel - 0x4000) & ~0x3FFF
        sequence = [("enable_caches_and_mmu", 0, 0, kernel), ("disable_caches_and_mmu", 0, 0, kernel)]
    else:
        sequence = CONTRACT_CALLS
    calls = [(at(e), r0, r1, r4) for e, r0, r1, r4 in sequence]
    names = [e for e, *_ in sequence]
    if r["lines"]:
        calls = [(at("write_back_caches"), s0, e0, CALL_KERNEL | d) for s0, e0, d, _ in LINE_CASES] + calls
        names = ["write_back_caches"] * len(LINE_CASES) + names
    with harness.build_lock():
        shim_elf = assemble("calls", call_shim_source(calls, table))
        shim = raw_of(shim_elf)
    # The trace: the shim's loop head starts each call's group; within a
    # group, the translation blocks run inside the watched routine.
    marker = shim_addr + harness.symbols(shim_elf)["next"][0]
    trace = os.path.join(workdir, "trace.log")
    watched = "mmu_v7_write_back" if r["lines"] else r.get("quiet_when_deferred")
    ranges = [f"0x{marker:x}+4"]
    if watched:
        ranges.append(f"0x{at(watched):x}+0x{sym[watched][1]:x}")
    clean = clean_by_line_offset(image) if r["lines"] else None
    cmd = ["qemu-system-arm", "-M", r["machine"], "-cpu", r["cpu"], "-m", str(r["memory"]),
           "-nographic", "-serial", "none", "-monitor", "none", "-nic", "none", "-semihosting",
           "-device", f"loader,file={image},addr=0x{load:x},force-raw=on",
           "-device", f"loader,file={shim},addr=0x{shim_addr:x},force-raw=on",
           "-device", f"loader,addr=0x{shim_addr:x},cpu-num=0"]
    cmd += ["-d", "exec,nochain", "-D", trace, "-dfilter", ",".join(ranges)]
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=60, cwd=workdir)
    except subprocess.TimeoutExpired:
        raise harness.Failure("QEMU did not finish: a call did not return (stack used, fault?)")
    c = harness.Checker()
    c.eq("QEMU exit code (3: a result file could not be written)", p.returncode, 0)
    path = os.path.join(workdir, "regs.bin")
    data = open(path, "rb").read() if os.path.exists(path) else b""
    c.eq("results length", len(data), len(calls) * 64)
    markers = {f"r{i}": 0x11111111 * i for i in range(5, 12)}
    markers["sp"] = 0xDCCCCCCC
    for k, ((entry, r0, r1, r4), name) in enumerate(zip(calls, names)):
        if len(data) < (k + 1) * 64:
            break
        regs = dict(zip([f"r{i}" for i in range(12)] + ["sp"],
                        struct.unpack_from("<13I", data, k * 64)))
        want = dict(markers, r4=r4)
        for reg in KEEPS[name]:
            c.eq(f"call {k} {name}: {reg} kept", regs[reg], want[reg])
    notes = []
    groups = []
    for line in open(trace) if os.path.exists(trace) else ():
        m = TRACE_PC.search(line)
        if not m:
            continue
        pc = int(m.group(1), 16)
        if pc == marker:
            groups.append([])
        elif groups:
            groups[-1].append(pc)
    c.eq("trace groups (one per call, one at the end)", len(groups), len(calls) + 1)
    if r.get("quiet_when_deferred") and len(groups) > len(calls):
        entry = at(r["quiet_when_deferred"])
        for k, (_, _, _, r4) in enumerate(calls):
            if names[k] != "write_back_caches":
                continue
            if r4 & 1:
                c.eq(f"call {k}, caches deferred: blocks run in {watched}", groups[k], [entry])
            else:
                c.true(f"call {k}: {watched} does its work", len(groups[k]) > 1,
                       f"blocks {[hex(x) for x in groups[k]]}")
        notes.append(f"{watched} returns at once while deferred")
    if r["lines"]:
        counts = [g.count(load + clean) for g in groups]
        for (s0, e0, d, want), got in zip(LINE_CASES, counts):
            c.eq(f"lines cleaned for [0x{s0:08x}, 0x{e0:08x}){' deferred' if d else ''}", got, want)
        notes.append("line counts " + ", ".join(str(n) for n in counts[:len(LINE_CASES)]))
    if table is not None:
        pt = os.path.join(workdir, "pt.bin")
        if os.path.exists(pt):
            inside = check_table(c, pt, table, FAMILIES[r["family"]]["flags"],
                                 at("build_identity_page_table"))
            notes.append(f"table at 0x{table:08x}, {inside} cacheable sections")
        else:
            c.true("page table dumped", False)
    return harness.finish(r, c, p.stderr, verbose,
                          f"{len(calls)} calls kept their registers; " + "; ".join(notes))


# ---------------------------------------------------------------- running

def qemu_command(r, payload, words, trace=None):
    cmd = ["qemu-system-arm", "-M", r["machine"], "-cpu", r["cpu"], "-m", str(r["memory"]),
           "-nographic", "-serial", "none", "-monitor", "none", "-nic", "none",
           "-semihosting-config", "enable=on,target=native" + "".join(
               ",arg=" + w.replace(",", ",,") for w in words)]
    shim = r.get("shim")
    if shim:
        with harness.build_lock():
            blob = raw_of(assemble("shim", shim_source(shim)))
        cmd += ["-device", f"loader,file={payload},addr=0x{shim['load']:x},force-raw=on",
                "-device", f"loader,file={blob},addr=0x{shim['addr']:x},force-raw=on",
                "-device", f"loader,addr=0x{shim['addr']:x},cpu-num=0"]
    else:
        cmd += ["-kernel", payload]
    if trace:
        log, ranges = trace
        cmd += ["-d", "exec,nochain,int", "-D", log, "-dfilter", ",".join(ranges)]
    return cmd


def boot(r, payload, words, workdir, trace=None, timeout=60):
    os.makedirs(workdir, exist_ok=True)
    cmd = qemu_command(r, payload, words, trace)
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, cwd=workdir,
                           env=harness.qemu_env())
    except subprocess.TimeoutExpired as e:
        raise harness.Failure(f"QEMU did not finish within {timeout} s: {' '.join(cmd)}\n"
                              f"{e.stderr}")
    return p.returncode, harness.parse_report(p.stderr), p.stderr


def load_address(r):
    return r["shim"]["load"] if r.get("shim") else r["ram"] + LOAD_OFFSET


def words_for(r, table):
    """Register sets and the dump of the page-table place (the probe kernel
    always dumps it to pt.bin itself)."""
    if r["kernel"] != TK:
        return []
    words = ["regs=v7"] if r.get("regs") else []
    return words + [f"dump=0x{table:x}:16384:pt.bin"]


def expected_table(table, flags, code_addr):
    w = table & ~0x3FFFF
    e = (w + 0x10000000) & 0xFFFFFFFF
    entries = []
    for i in range(4096):
        base = i << 20
        inside = w <= base < e
        entries.append(base | 0xC02 | (flags if inside else 0x10))
    s = code_addr >> 20
    entries[s] = (s << 20) | 0xC00 | flags | 0x4
    entries[s + 1] = entries[s] + 0x100000
    return entries


def check_table(c, path, table, flags, code_addr):
    with open(path, "rb") as f:
        data = f.read()
    c.eq("page-table dump length", len(data), 16384)
    if len(data) != 16384:
        return
    got = struct.unpack("<4096I", data)
    want = expected_table(table, flags, code_addr)
    bad = [i for i in range(4096) if got[i] != want[i]]
    c.true("identity page table as the rule gives it", not bad,
           f"{len(bad)} entries differ, first at section 0x{bad[0]:03x}: got 0x{got[bad[0]]:08x}, "
           f"want 0x{want[bad[0]]:08x}" if bad else "")
    inside = sum(1 for i in range(4096) if want[i] & 0x1F == flags) if flags else 0
    return inside


def run_row(r, verbose=False):
    fam = FAMILIES[r["family"]]
    workdir = os.path.join(OUT, "run", r["name"])
    shutil.rmtree(workdir, ignore_errors=True)
    image, elf = image_for(r["kernel"])
    sym = harness.symbols(image + ".elf")
    load = load_address(r)
    kernel = r["ram"] + KERNEL_OFFSET
    table = (kernel - 0x4000) & ~0x3FFF
    c = harness.Checker()
    notes = []

    # The state QEMU starts this processor in, from the kernel proper alone.
    code, direct, err0 = boot(r, raw_of(elf), ["regs=v7"] if r.get("regs") else [],
                              os.path.join(workdir, "direct"))
    if code != 0 or "sctlr" not in direct:
        raise harness.Failure(f"the kernel proper alone did not report ({code}):\n{err0}")
    sctlr0 = harness.number(direct, "sctlr")

    # Where build_identity_page_table runs: the loaded image, or the copy
    # when the caches were deferred past the move.
    code_addr = load + sym["build_identity_page_table"][0]
    # The trace shows how often the image's first instruction runs and every
    # exception taken: an instruction the processor lacks must not be
    # papered over by a board's boot code re-entering the image.
    ranges = [f"0x{load:x}+4"]
    if r.get("deferred"):
        size = os.path.getsize(raw_of(elf))
        source = (load + sym["placement_check"][0]) & ~31
        dest = (kernel + size + 0x900) & ~0xFF
        moved = lambda a: a - source + dest
        enable_load = load + sym["enable_caches_and_mmu"][0]
        enable_copy = moved(enable_load)
        code_addr = moved(code_addr)
        ranges += [f"0x{enable_load:x}+4", f"0x{enable_copy:x}+4"]
        c.true("kernel address inside the deferral range",
               load + sym["cache_defer_test"][0] < kernel <
               load + sym["zero_data_end"][0] + 0x100000 + 0x4000 - 8)

    isb = {}
    if r.get("isb_once"):
        with open(image, "rb") as f:
            img = f.read()
        for name in ("mmu_v7_write_back", "mmu_v7_enable"):
            a = find_word(img, sym[name][0], sym[name][0] + sym[name][1], 0xF57FF06F)  # isb
            if a is None:
                raise harness.Failure(f"no ISB in {name}")
            isb[name] = [load + a] + ([moved(load + a)] if r.get("deferred") else [])
            ranges += [f"0x{x:x}+4" for x in isb[name]]
    trace = (os.path.join(workdir, "trace.log"), ranges)
    code, report, err = boot(r, image, words_for(r, table), workdir, trace)
    c.eq("QEMU exit code (the kernel proper's verdict)", code, 0)
    if r["kernel"] == TK:
        c.eq("test kernel's own bytes", report.get("self"), "ok")
    c.eq("pc at the kernel proper", harness.number(report, "entry"), kernel)
    c.eq("r0", harness.number(report, "r0"), 0)
    sctlr = harness.number(report, "sctlr")
    c.eq("control register at the kernel", sctlr, fam["sctlr"](sctlr0))
    c.eq("MMU and data cache off", sctlr & (SCTLR_M | SCTLR_C), 0)

    pt = os.path.join(workdir, "pt.bin")
    if not os.path.exists(pt):
        c.true("page-table place dumped", False)
    elif fam["flags"] is not None:
        inside = check_table(c, pt, table, fam["flags"], code_addr)
        notes.append(f"table at 0x{table:08x}, {inside} cacheable sections")
        if r["kernel"] == TK and r.get("regs"):
            c.eq("TTBR0", harness.number(report, "ttbr0"), table)
            c.eq("DACR", harness.number(report, "dacr"), fam["dacr"])
            c.eq("TTBCR", harness.number(report, "ttbcr"),
                 harness.number(direct, "ttbcr") & ~0x80000017)
        elif r["kernel"] == PROBE_MMU:
            c.eq("TTBR0", harness.number(report, "ttbr0"), table)
            c.eq("DACR", harness.number(report, "dacr"), fam["dacr"])
    else:
        with open(pt, "rb") as f:
            c.true("no page table written (its place still zero)", not any(f.read()))
    for key, want in fam.get("regs", {}).items():
        c.eq(key, harness.number(report, key), want)

    with open(trace[0]) as f:
        log = f.read()
    pcs = [int(p, 16) for p in TRACE_PC.findall(log)]
    c.eq("the image's first instruction runs once", pcs.count(load), 1)
    taken = [e for e in re.findall(r"Taking exception \d+ \[([^\]]+)\]", log)
             if e != "Semihosting call"]
    c.eq("exceptions taken besides semihosting calls", taken, [])
    # The control-register write before each ISB ends a translation block,
    # so each ISB executed starts one and shows in the trace.
    for name, addrs in isb.items():
        want = 1 if name == r["isb_once"] else 0
        c.eq(f"ISBs executed in {name}", sum(pcs.count(a) for a in addrs), want)
    if r.get("deferred"):
        c.eq("enable_caches_and_mmu runs from the load address", pcs.count(enable_load), 0)
        c.eq("enable_caches_and_mmu runs once, from the moved copy", pcs.count(enable_copy), 1)

    return harness.finish(r, c, err, verbose,
                          f"sctlr 0x{sctlr0:08x} -> 0x{sctlr:08x}; " + "; ".join(notes))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("row", nargs="?")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("-v", "--verbose", action="store_true")
    args = ap.parse_args()
    if args.list:
        print(";".join(r["name"] for r in ROWS), end="")
        return 0
    if not args.row:
        ap.error("name a row or give --list")
    try:
        r = find_row(args.row)
        run = run_calls if r.get("calls") else run_row
        return 0 if run(r, args.verbose) else 1
    except (harness.Failure, KeyError) as e:
        print(f"FAIL {args.row}: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
