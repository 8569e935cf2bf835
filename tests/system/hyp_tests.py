#!/usr/bin/env python3
"""QEMU tests of the hypervisor road and of the RAM-start correction.

  hyp_tests.py protocol CPU GIC   the stub's hypervisor-call protocol, run by
                                  shims/hyp_protocol.S linked with the
                                  image's own stub object
  hyp_tests.py trap hvc|undef     an exception in HYP mode stays in the
                                  stub's vector loop
  hyp_tests.py boot NAME          one boot row of ROWS below
  hyp_tests.py --list             the boot rows' names

Boot rows start the image through shims/enter.S where QEMU's own loader
cannot set the scene: in HYP mode with the hypervisor registers dirtied
first (so that what the kernel reports was written by the boot stage, not
left by QEMU's reset), or under `-M none` with the image at an address of
the test's choosing and a device tree of its own in r2.
"""
import argparse
import os
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import road_trace  # noqa: E402
import scenarios  # noqa: E402

TOP = harness.TOP
SHIMS = os.path.join(HERE, "shims")
WORK = os.path.join(harness.BUILD, "hyp")
CROSS = harness.CROSS

KERNEL_OFFSET = 0x8000
MOVE_GAP = 0x900
MODE_MASK, MODE_SVC, MODE_HYP = 0x1F, 0x13, 0x1A
SCTLR_M, SCTLR_C, SCTLR_CP15BEN, SCTLR_WXN, SCTLR_UWXN = 1, 4, 1 << 5, 1 << 19, 1 << 20
UNKNOWN_HVC_RESULT = 0x0BADCA11
# Values shims/dirty_hyp.h writes before the code under test runs.
DIRTY_VPIDR = 0x12345678
DIRTY_VMPIDR = 0x80000055
DIRTY_HDCR_BITS = 0xFE0
# shims/enter.S parameter flags.
FLAG_DIRTY_HYP, FLAG_KEEP_R1_R2, FLAG_SET_MODE, FLAG_MONITOR = 1, 2, 4, 8
MODE_USER = 0x10
SVC_REQUEST_WORD, SVC_REQUEST_R0 = 0xEF123456, 0x17

VIRT_RAM, VIRT_R1, VIRT_R2 = 0x40000000, 0xFFFFFFFF, 0x48000000
VIRT_SHIM = VIRT_RAM + 0x10000      # where -kernel puts the shim
VIRT_IMAGE = VIRT_RAM + 0x100000    # the image, by -device loader

# machine: virt (HYP entry, QEMU's tree) or none (RAM at 0, the row's tree).
ROWS = [
    # Entered in HYP mode with dirtied hypervisor registers; GICv2 and the
    # GIC system-register interface; no move and a move.
    dict(name="hyp_dirty_gicv2_small", machine="virt", gic=2, cpu="cortex-a15",
         kernel=scenarios.SMALL, dirty=True),
    dict(name="hyp_dirty_gicv2_big_move", machine="virt", gic=2, cpu="cortex-a15",
         kernel=scenarios.BIG, dirty=True, move=True),
    dict(name="hyp_dirty_gicv3_small", machine="virt", gic=3, cpu="cortex-a15",
         kernel=scenarios.SMALL, dirty=True),
    dict(name="hyp_dirty_gicv3_big_move", machine="virt", gic=3, cpu="cortex-a15",
         kernel=scenarios.BIG, dirty=True, move=True),
    dict(name="hyp_dirty_gicv3_a7_small", machine="virt", gic=3, cpu="cortex-a7",
         kernel=scenarios.SMALL, dirty=True),
    # The boot loader's own HYP entry (QEMU's -kernel), GIC system registers.
    dict(name="hyp_kernel_gicv3_big_move", machine="virt", gic=3, cpu="cortex-a15",
         kernel=scenarios.BIG, direct=True, move=True),
    # The guess (0x08000000) lies outside the tree's memory, whose lowest
    # base 0x0A100000 rounds up to 0x0A200000.
    dict(name="ram_guess_outside_small", machine="none", cpu="cortex-a15", memory=256,
         kernel=scenarios.SMALL, load=0x08100000, tree="ram_above_guess", tree_at=0x0FE00000,
         shim_at=0x0FF00000, r1=0xC1A, kernel_at=0x0A208000),
    dict(name="ram_guess_outside_big", machine="none", cpu="cortex-a15", memory=256,
         kernel=scenarios.BIG, load=0x08100000, tree="ram_above_guess", tree_at=0x0FE00000,
         shim_at=0x0FF00000, r1=0xC1A, kernel_at=0x0A208000),
    # Load offset 0: the image at its link address, memory only from 6 MiB.
    # The big kernel's address lies in the caches-deferred range.
    dict(name="ram_offset0_small", machine="none", cpu="cortex-a15", memory=64,
         kernel=scenarios.SMALL, load=0, tree="ram_from_6m", tree_at=0x3F00000,
         shim_at=0x3F80000, r1=0x5A5, kernel_at=0x608000, offset0=True),
    dict(name="ram_offset0_big_deferred", machine="none", cpu="cortex-a15", memory=64,
         kernel=scenarios.BIG, load=0, tree="ram_from_6m", tree_at=0x3F00000,
         shim_at=0x3F80000, r1=0x5A5, kernel_at=0x608000, offset0=True, deferred=True),
    # Entered in FIQ mode (r8 to r12 banked), IRQ and system mode: the tree
    # address still reaches the RAM-start check and the kernel.
    dict(name="ram_entry_fiq", machine="none", cpu="cortex-a15", memory=64, mode=0x11,
         kernel=scenarios.SMALL, load=0, tree="ram_from_6m", tree_at=0x3F00000,
         shim_at=0x3F80000, r1=0x5A5, kernel_at=0x608000, offset0=True),
    dict(name="ram_entry_irq", machine="none", cpu="cortex-a15", memory=64, mode=0x12,
         kernel=scenarios.SMALL, load=0, tree="ram_from_6m", tree_at=0x3F00000,
         shim_at=0x3F80000, r1=0x5A5, kernel_at=0x608000, offset0=True),
    dict(name="ram_entry_sys", machine="none", cpu="cortex-a15", memory=64, mode=0x1F,
         kernel=scenarios.SMALL, load=0, tree="ram_from_6m", tree_at=0x3F00000,
         shim_at=0x3F80000, r1=0x5A5, kernel_at=0x608000, offset0=True),
    # Entered in user mode: the boot stage asks the shim's debug monitor for
    # supervisor mode, once, and then boots as from supervisor mode. Any
    # other exception (what a boot stage still in user mode meets at its
    # first privileged instruction) ends the run at once.
    dict(name="ram_entry_user", machine="none", cpu="cortex-a15", memory=64, mode=MODE_USER,
         monitor=True, kernel=scenarios.SMALL, load=0, tree="ram_from_6m", tree_at=0x3F00000,
         shim_at=0x3F80000, r1=0x5A5, kernel_at=0x608000, offset0=True),
]


def row_by_name(name):
    for row in ROWS:
        if row["name"] == name:
            return row
    raise KeyError(name)


def build_shim(out, name, base, extra_objects=(), defines=()):
    """Assembles shims/NAME.S into the test's own directory `out` (tests run
    in parallel) and links it at `base`; returns (elf, bin)."""
    os.makedirs(out, exist_ok=True)
    variant = "".join("-" + d.lower() for d in defines)
    obj, elf, bin_path = (os.path.join(out, f"{name}{variant}-{base:x}{s}")
                          for s in (".o", ".elf", ".bin"))
    harness.run([CROSS + "gcc", "-I" + TOP, *("-D" + d for d in defines), "-c",
                 os.path.join(SHIMS, name + ".S"), "-o", obj])
    harness.run([CROSS + "ld", "-T", os.path.join(SHIMS, "shim.ld"), "--defsym",
                 f"SHIM_BASE=0x{base:x}", obj, *extra_objects, "-o", elf])
    harness.run([CROSS + "objcopy", "-O", "binary", elf, bin_path])
    return elf, bin_path


def shim_elf(row):
    return os.path.join(WORK, row["name"], "enter-0.elf")


def check_monitor(c, dump):
    """What the shim's debug monitor saw: one request for supervisor mode
    (SVC 0x123456 with r0 = 0x17), made from user mode."""
    if not os.path.exists(dump):
        c.true("monitor record dumped", False)
        return
    with open(dump, "rb") as f:
        r0, insn, spsr, calls = struct.unpack("<4I", f.read(16))
    c.eq("requests the monitor answered", calls, 1)
    c.eq("request r0 (enter supervisor mode)", r0, SVC_REQUEST_R0)
    c.eq("request instruction (SVC 0x123456)", insn, SVC_REQUEST_WORD)
    c.eq("request made from user mode", spsr & MODE_MASK, MODE_USER)


def enter_shim(row, flags, r1, r2, entry):
    """shims/enter.S with its parameter block filled in."""
    elf, bin_path = build_shim(os.path.join(WORK, row["name"]), "enter", 0)
    offset = harness.symbols(elf)["params"][0]
    with open(bin_path, "rb") as f:
        data = bytearray(f.read())
    struct.pack_into("<4I", data, offset, flags, r1, r2, entry)
    path = os.path.join(WORK, row["name"], "enter.bin")
    with open(path, "wb") as f:
        f.write(data)
    return path


def compile_tree(name, out):
    harness.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", out, os.path.join(SHIMS, name + ".dts")])
    return out


def qemu(machine, cpu, memory, extra, words, timeout, workdir):
    cmd = ["qemu-system-arm", "-M", machine, "-cpu", cpu, "-m", str(memory), "-nographic",
           "-serial", "none", "-nic", "none",
           "-semihosting-config", "enable=on,target=native" + "".join(
               ",arg=" + w.replace(",", ",,") for w in words)] + extra
    return harness.boot(cmd, workdir, timeout)


class Placement:
    """Where the image's pieces lie at run time, for a load address and a
    kernel address of the row's choosing (the start-up code's placement test
    as the host sees it)."""

    def __init__(self, sym, load, kernel, kernel_size):
        self.sym = sym
        self.load, self.kernel = load, kernel
        self.kernel_end = kernel + kernel_size
        stack_top = load + sym["stack_top"][0]
        no_move = (kernel >= stack_top + 0x10000 + 0x4000 or
                   self.kernel_end <= load + sym["fixup_and_unpack"][0])
        self.moved = not no_move
        # Running addresses: the copy runs from placement_check rounded down
        # to 32 to the end of the loaded file rounded up to 32.
        self.source = (load + sym["placement_check"][0]) & ~31
        self.length = (load + sym["file_end"][0] - self.source + 31) & ~31
        self.dest = (self.kernel_end + MOVE_GAP) & ~0xFF
        # Link address 0 runs at `base`: the loaded image, or the copy.
        self.base = self.dest - self.source + load if self.moved else load

    def at(self, name):
        return self.base + self.sym[name][0]


def check_copy(c, dump_path, image_path, place):
    """The moved copy: the image's bytes from the copy's start, its global
    offset table corrected by the move's load offset."""
    with open(dump_path, "rb") as f:
        copy = f.read()
    with open(image_path, "rb") as f:
        image = f.read()
    start = place.source - place.load
    want = bytearray(image[start:start + place.length])
    want += bytes(place.length - len(want))
    for off in range(place.sym["got_start"][0], place.sym["got_end"][0], 4):
        w, = struct.unpack_from("<I", want, off - start)
        struct.pack_into("<I", want, off - start, (w + place.base) & 0xFFFFFFFF)
    c.eq("moved copy length", len(copy), place.length)
    if copy != bytes(want):
        diff = next((i for i in range(min(len(copy), len(want))) if copy[i] != want[i]), None)
        c.true("moved copy holds the image", False, f"first difference at copy offset 0x{diff:x}"
               if diff is not None else "length")


def direct_hyp_state(row):
    """The hypervisor registers as QEMU's reset leaves them: the test kernel
    booted directly in HYP mode on the row's machine."""
    harness.prepare([scenarios.SMALL], with_image=False)
    _, kernel_bin = harness.kernel_paths(scenarios.SMALL)
    words = ["regs=hyp"] + (["regs=gicv3"] if row["gic"] == 3 else [])
    code, _, err = qemu(virt_machine(row), row["cpu"], 256, ["-kernel", kernel_bin], words, 30,
                        os.path.join(WORK, row["name"], "direct"))
    report = harness.parse_report(err)
    if code != 0 or report.get("self") != "ok":
        raise harness.Failure(f"direct HYP boot of the test kernel failed ({code}):\n{err}")
    return report


def virt_machine(row):
    return f"virt,virtualization=on,gic-version={row['gic']},dtb-randomness=off"


def check_common(c, report, r1, r2, kernel_at):
    c.eq("test kernel's verdict", harness.number(report, "exit"), 0)
    c.eq("own bytes", report.get("self"), "ok")
    c.eq("r0", harness.number(report, "r0"), 0)
    c.eq("r1", harness.number(report, "r1"), r1)
    c.eq("r2", harness.number(report, "r2"), r2)
    c.eq("kernel address", harness.number(report, "entry"), kernel_at)
    c.eq("boot data", report.get("bootdata"), "fdt")


def check_hyp(c, row, report, reset, place):
    n = lambda key: harness.number(report, key)  # noqa: E731
    cpsr = n("cpsr")
    c.eq("mode", cpsr & MODE_MASK, MODE_HYP)
    c.eq("A, I and F masked", cpsr & 0x1C0, 0x1C0)
    # prepare_hypervisor_mode wrote 0; the hand-off kept it.
    c.eq("HSCTLR", n("hsctlr"), 0)
    c.eq("HVBAR: the running hand-off vectors", n("hvbar"), place.at("handoff_hyp_vectors"))
    c.eq("HCR", n("hcr"), 0)
    c.eq("HCPTR", n("hcptr"), 0)
    c.eq("HSTR", n("hstr"), 0)
    c.eq("HDCR: HPMN alone", n("hdcr"), harness.number(reset, "hdcr") & 0x1F)
    c.eq("VPIDR = MIDR", n("vpidr"), n("midr"))
    c.eq("VMPIDR = MPIDR (QEMU resets VMPIDR to it)", n("vmpidr"), harness.number(reset, "vmpidr"))
    sctlr = n("sctlr")
    c.eq("SCTLR CP15BEN set, WXN and UWXN clear", sctlr & (SCTLR_CP15BEN | SCTLR_WXN | SCTLR_UWXN),
         SCTLR_CP15BEN)
    if row["gic"] == 3:
        c.eq("ICH_HCR", n("ich_hcr"), 0)
        c.eq("ICC_HSRE SRE and Enable", n("icc_hsre") & 0x9, 0x9)
    else:
        # Without the interface an access would be undefined and stop the
        # boot in the stub's vector loop; the kernel's report proves none.
        c.true("no GIC register report asked for", "ich_hcr" not in report)
    if row.get("dirty"):
        c.true("the shim's dirty values differ from the expected ones",
               n("midr") != DIRTY_VPIDR and harness.number(reset, "vmpidr") != DIRTY_VMPIDR)


def run_boot(row, verbose):
    workdir = os.path.join(WORK, row["name"])
    os.makedirs(workdir, exist_ok=True)
    images = harness.prepare([row["kernel"]])
    image = images[row["kernel"]]
    sym = harness.symbols(image + ".elf")
    c = harness.Checker()
    words, extra = [], []
    copy_dump = os.path.join(workdir, "copy.bin")
    stack_dump = os.path.join(workdir, "stack.bin")
    got_dump = os.path.join(workdir, "got.bin")
    monitor_dump = os.path.join(workdir, "monitor.bin")

    if row["machine"] == "virt":
        reset = direct_hyp_state(row)
        load = VIRT_RAM + scenarios.RAW_LOAD_OFFSET if row.get("direct") else VIRT_IMAGE
        place = Placement(sym, load, VIRT_RAM + KERNEL_OFFSET, row["kernel"])
        r1, r2 = VIRT_R1, VIRT_R2
        machine, memory = virt_machine(row), 256
        if row.get("direct"):
            extra = ["-kernel", image]
        else:
            shim = enter_shim(row, FLAG_KEEP_R1_R2 | (FLAG_DIRTY_HYP if row.get("dirty") else 0),
                              0, 0, load)
            extra = ["-kernel", shim, "-device", f"loader,file={image},addr=0x{load:x},force-raw=on"]
        words = ["regs=hyp"] + (["regs=gicv3"] if row["gic"] == 3 else [])
    else:
        place = Placement(sym, row["load"], row["kernel_at"], row["kernel"])
        r1, r2 = row["r1"], row["tree_at"]
        machine, memory = "none", row["memory"]
        tree = compile_tree(row["tree"], os.path.join(workdir, row["tree"] + ".dtb"))
        flags = FLAG_SET_MODE | row["mode"] << 8 if "mode" in row else 0
        flags |= FLAG_MONITOR if row.get("monitor") else 0
        shim = enter_shim(row, flags, r1, r2, row["load"])
        if row.get("monitor"):
            record = row["shim_at"] + harness.symbols(shim_elf(row))["monitor_record"][0]
            words.append(f"dump=0x{record:x}:16:{monitor_dump}")
        extra = ["-device", f"loader,file={image},addr=0x{row['load']:x},force-raw=on",
                 "-device", f"loader,file={tree},addr=0x{row['tree_at']:x},force-raw=on",
                 "-device", f"loader,file={shim},addr=0x{row['shim_at']:x},force-raw=on",
                 "-device", f"loader,addr=0x{row['shim_at']:x},cpu-num=0"]
        words = ["regs=v7"] + words
        # The image ran where it was loaded: its own stack there was used.
        bottom = row["load"] + sym["zero_data_end"][0]
        words.append(f"dump=0x{bottom:x}:{harness.STACK_BYTES}:{stack_dump}")
        if row.get("offset0"):
            got = sym["got_start"][0]
            words.append(f"dump=0x{got:x}:{sym['got_end'][0] - got}:{got_dump}")

    road = road_trace.RoadTrace(sym, place.load, place.kernel, row["kernel"], image)
    road_log = os.path.join(workdir, "road.log")
    extra = extra + road.qemu_args(road_log)
    if row.get("move"):
        words.append(f"dump=0x{place.dest:x}:{place.length}:{copy_dump}")

    code, _, err = qemu(machine, row["cpu"], memory, extra, words, 120, workdir)
    report = harness.parse_report(err)
    c.eq("QEMU exit code", code, 0)
    note = road_trace.check(c, road, road_log, bool(row.get("move")),
                            "deferred" if row.get("deferred") else "now",
                            1 if row.get("mode") == MODE_USER else 0)
    if row.get("monitor"):
        check_monitor(c, monitor_dump)
    check_common(c, report, r1, r2, place.kernel)
    if row["machine"] == "virt":
        check_hyp(c, row, report, reset, place)
    else:
        cpsr = harness.number(report, "cpsr")
        c.eq("mode", cpsr & MODE_MASK, MODE_SVC)
        c.eq("IRQ and FIQ masked", cpsr & 0xC0, 0xC0)
        if os.path.exists(stack_dump):
            harness.check_stack(c, stack_dump, row["load"] + sym["zero_data_end"][0])
        else:
            c.true("stack dump written", False)
        # Turned on, now or deferred, with the page table below the kernel.
        ttbr0 = harness.number(report, "ttbr0")
        c.eq("page table below the kernel", ttbr0 & ~0x3FFF, (place.kernel - 0x4000) & ~0x3FFF)
    if row.get("offset0"):
        with open(image, "rb") as f:
            f.seek(sym["got_start"][0])
            linked = f.read(sym["got_end"][0] - sym["got_start"][0])
        if os.path.exists(got_dump):
            with open(got_dump, "rb") as f:
                c.eq("global offset table left as linked", f.read().hex(), linked.hex())
        else:
            c.true("GOT dump written", False)
    if row.get("move"):
        if os.path.exists(copy_dump):
            check_copy(c, copy_dump, image, place)
        else:
            c.true("copy dump written", False)
    return harness.finish(row, c, err + note, verbose)


def run_protocol(cpu, gic, verbose):
    name = f"hyp_protocol_{cpu}_gicv{gic}"
    workdir = os.path.join(WORK, name)
    with harness.build_lock():
        harness.run(["make", "-C", TOP, f"T={harness.TARGET}", "objects"])
    hyp_obj = os.path.join(harness.TARGET, "obj", "startup", "hyp", "hyp.o")
    elf, bin_path = build_shim(workdir, "hyp_protocol", VIRT_SHIM, [hyp_obj])
    sym = harness.symbols(elf)
    at = lambda s: sym[s][0]  # noqa: E731
    code, _, err = qemu(f"virt,virtualization=on,gic-version={gic}", cpu, 256,
                        ["-kernel", bin_path], [], 30, workdir)
    r = harness.parse_report(err)
    n = lambda key: harness.number(r, key)  # noqa: E731
    c = harness.Checker()
    c.eq("QEMU exit code", code, 0)
    c.eq("no unexpected path taken", n("unexpected"), 0)
    c.eq("jump_to_kernel_proper reached twice", n("phase"), 2)
    pattern = lambda i: 0xA0000000 + i  # noqa: E731

    def regs_kept(snap, changed, extra=None):
        want = {f"r{i}": pattern(i) for i in range(13)}
        want["lr"] = pattern(14)
        want.update(extra or {})
        for reg, value in want.items():
            if reg not in changed:
                c.eq(f"{snap}.{reg}", n(f"{snap}.{reg}"), value)

    # prepare_hypervisor_mode in HYP mode: every register but r4, r7 and the
    # flags kept (lr is its return address).
    regs_kept("hypprep", {"r4", "r7", "lr"}, {"sp": at("hyp_stack_top")})
    c.eq("hypprep: still in HYP mode", n("hypprep.cpsr") & MODE_MASK, MODE_HYP)
    c.eq("HVBAR", n("post.hvbar"), at("hyp_trap_vectors"))
    for reg in ("hcr", "hcptr", "hstr", "hsctlr"):
        c.true(f"{reg} was dirty before", n(f"pre.{reg}") != 0, fmt_key(r, "pre." + reg))
        c.eq(reg.upper(), n(f"post.{reg}"), 0)
    c.true("HDCR had bits above HPMN", n("pre.hdcr") & DIRTY_HDCR_BITS == DIRTY_HDCR_BITS)
    c.eq("HDCR: HPMN alone", n("post.hdcr"), n("pre.hdcr") & 0x1F)
    pre_sctlr = n("pre.sctlr")
    c.eq("SCTLR: CP15BEN set; ITD, SED, WXN, UWXN clear; the rest kept", n("post.sctlr"),
         (pre_sctlr | SCTLR_CP15BEN) & ~(0x80 | 0x100 | SCTLR_WXN | SCTLR_UWXN))
    c.eq("VPIDR was dirty", n("pre.vpidr"), DIRTY_VPIDR)
    c.eq("VPIDR = MIDR", n("post.vpidr"), n("midr"))
    c.eq("VMPIDR was dirty", n("pre.vmpidr"), DIRTY_VMPIDR)
    c.eq("VMPIDR = MPIDR", n("post.vmpidr"), n("mpidr"))
    has_gic_sysregs = n("id_pfr1") >> 28 != 0
    c.eq("GIC system-register interface as the machine has it", has_gic_sysregs, gic == 3)
    if has_gic_sysregs:
        c.eq("ICH_HCR was dirty", n("pre.ich_hcr"), 1)
        c.eq("ICC_HSRE SRE and Enable", n("post.icc_hsre") & 0x9, 0x9)
        c.eq("ICH_HCR", n("post.ich_hcr"), 0)

    # Function 7: the unknown-call result; every other register, the flags,
    # the mode and HVBAR (r1 held a table) unchanged.
    regs_kept("f7", {"r0"}, {"r1": at("probe_vectors"), "sp": at("svc_stack_top")})
    c.eq("function 7 result", n("f7.r0"), UNKNOWN_HVC_RESULT)
    c.eq("function 7: flags and mode kept", n("f7.cpsr"), 0xF00001D3)
    # Function 0: result 0, r1 kept, and the next call goes to the new table.
    regs_kept("f0", {"r0"}, {"r1": at("probe_vectors"), "sp": at("svc_stack_top")})
    c.eq("function 0 result", n("f0.r0"), 0)
    c.eq("function 0: flags and mode kept", n("f0.cpsr"), 0x500001D3)
    # prepare_hypervisor_mode in SVC mode: no system register touched (the
    # next call still reaches probe_vectors; SCTLR unchanged).
    regs_kept("svcprep", {"r4", "r7", "lr"}, {"sp": at("svc_stack_top")})
    c.eq("SCTLR kept in SVC mode", n("svcprep.sctlr_after"), n("svcprep.sctlr_before"))
    c.eq("the new table took exactly one call", n("probe.count"), 1)
    c.eq("that call's r0", n("probe.r0"), 0x55)
    c.eq("HVBAR seen there", n("probe.hvbar"), at("probe_vectors"))
    c.eq("taken in HYP mode", n("probe.cpsr") & MODE_MASK, MODE_HYP)
    c.eq("back in SVC mode", n("probe.back.cpsr") & MODE_MASK, MODE_SVC)
    # hvc_set_vector_base and the hand-off vectors from SVC mode.
    c.eq("hvc_set_vector_base result", n("setvb.r0"), 0)
    for via in ("handoff_svc", "handoff_hyp"):
        c.eq(f"{via}: HYP mode", n(f"{via}.cpsr") & MODE_MASK, MODE_HYP)
        for reg in (4, 7, 8):
            c.eq(f"{via}.r{reg}", n(f"{via}.r{reg}"), pattern(reg))
        c.eq(f"{via}: HVBAR", n(f"{via}.hvbar"), at("handoff_hyp_vectors"))
    # Function 1: HYP mode, Thumb state (pc reads 4 ahead only in Thumb).
    c.eq("function 1: HYP mode", n("jump.cpsr") & MODE_MASK, MODE_HYP)
    c.eq("function 1: Thumb state", n("jump.pc") - n("jump.pc_at"), 4)
    # From HYP mode the call entry turns the hypervisor MMU and data cache
    # off and keeps every other HSCTLR bit.
    before = n("handoff_hyp.hsctlr_before")
    c.true("HSCTLR.C was set", before & SCTLR_C)
    c.eq("HSCTLR after hyp_mmu_off_and_jump", n("handoff_hyp.hsctlr"), before & ~(SCTLR_M | SCTLR_C))
    return harness.finish(dict(name=name), c, err, verbose)


def run_trap_loop(trap, verbose):
    """An exception taken in HYP mode while the stub's table is installed
    stays in that entry's branch to itself: + 0x08 for a hypervisor call,
    + 0x04 for an undefined instruction."""
    name = f"hyp_trap_loop_{trap}"
    workdir = os.path.join(WORK, name)
    os.makedirs(workdir, exist_ok=True)
    with harness.build_lock():
        harness.run(["make", "-C", TOP, f"T={harness.TARGET}", "objects"])
    hyp_obj = os.path.join(harness.TARGET, "obj", "startup", "hyp", "hyp.o")
    elf, bin_path = build_shim(workdir, "hyp_trap_loop", VIRT_SHIM, [hyp_obj], ["TRAP_" + trap.upper()])
    sym = harness.symbols(elf)
    want = sym["hyp_trap_vectors"][0] + {"hvc": 0x08, "undef": 0x04}[trap]
    sock = os.path.join(workdir, "monitor.sock")
    if os.path.exists(sock):
        os.unlink(sock)
    cmd = ["qemu-system-arm", "-M", "virt,virtualization=on", "-cpu", "cortex-a15", "-m", "256",
           "-nographic", "-serial", "none", "-nic", "none", "-kernel", bin_path,
           "-monitor", f"unix:{sock},server,nowait"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=workdir)
    pcs = []
    try:
        deadline = time.time() + 20
        while time.time() < deadline and proc.poll() is None:
            time.sleep(0.3)
            if os.path.exists(sock):
                pcs.append(harness.monitor_pc(sock))
                if len(pcs) >= 3 and pcs[-1] == pcs[-2] == pcs[-3]:
                    break
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.communicate()
    c = harness.Checker()
    c.true("pc read through the monitor", bool(pcs))
    if pcs:
        c.eq("pc held in the stub's entry loop", pcs[-1], want)
        c.true("and it stays there", len(pcs) >= 3 and pcs[-1] == pcs[-2] == pcs[-3],
               " ".join(f"0x{p:08x}" for p in pcs))
    return harness.finish(dict(name=name), c, f"pcs seen: {[hex(p) for p in pcs]}", verbose)


def fmt_key(report, key):
    return f"{key}={report.get(key)}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("what", nargs="?", choices=["protocol", "boot", "trap"])
    ap.add_argument("args", nargs="*")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("-v", "--verbose", action="store_true")
    a = ap.parse_args()
    if a.list:
        print(";".join(r["name"] for r in ROWS), end="")
        return 0
    try:
        if a.what == "protocol" and len(a.args) == 2:
            return 0 if run_protocol(a.args[0], int(a.args[1]), a.verbose) else 1
        if a.what == "trap" and len(a.args) == 1 and a.args[0] in ("hvc", "undef"):
            return 0 if run_trap_loop(a.args[0], a.verbose) else 1
        if a.what == "boot" and len(a.args) == 1:
            return 0 if run_boot(row_by_name(a.args[0]), a.verbose) else 1
    except harness.Failure as e:
        print(f"FAIL {' '.join(a.args)}: {e}")
        return 1
    except subprocess.CalledProcessError as e:
        print(f"FAIL {' '.join(a.args)}: {e}")
        return 1
    ap.error("protocol CPU GIC | trap hvc|undef | boot NAME | --list")


if __name__ == "__main__":
    sys.exit(main())
