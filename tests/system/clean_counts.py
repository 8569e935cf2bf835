#!/usr/bin/env python3
"""Cache write-backs of whole boots, as the image executes them.

QEMU models no cache, so a write-back over the wrong range leaves memory
right under QEMU and corrupts the kernel proper on a board. Each case here
boots the real image on a Cortex-A15, whose write-back works line by line,
with QEMU's exec trace and the registers logged at three places only: the
entry of write_back_caches (r0 = start, r1 = end, r4 bit 0 = caches
deferred), the clean-by-line instruction of mmu_v7_write_back (r0 = the line
it cleans) and the entry of enable_caches_and_mmu (lr = its caller), in the
loaded image and in the moved copy. Every write-back call must then get the
range its caller owes and clean exactly the lines of that range, none while
the caches are deferred: the moved copy, the kernel proper at the hand-off,
and on the re-entry the stretch from dispatch_cache_routine to the end of
uefi_reentry and the device tree. Caches must go on once, from where the
case says.

  clean_counts.py --list | CASE [-v]
"""
import argparse
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cache_boot  # noqa: E402
import harness  # noqa: E402
import reentry_checks  # noqa: E402
import scenarios  # noqa: E402

# The Cortex-A15 model's smallest data-cache line (CTR DminLine = 4) and no
# whole-cache operation in ID_MMFR1, as the direct-call line tests use it.
LINE = 64
CPU = "cortex-a15"
OUT = os.path.join(harness.BUILD, "clean_counts")

# Raw road: `board` and `load` as in the scenario table; `moves`: the image
# must write back a copy of itself and run the rest from it; `deferred`: the
# kernel address lies in the deferral range, so caches go on only in the
# copy's fixup_and_unpack and the write-back over the copy does no line.
# Re-entry: a case of reentry_checks.py; `deferred`: the image finds the MMU
# off and builds its own mapping, so the tree's write-back does no line.
CASES = {
    "raw_small": dict(road="raw", board="virt", kernel=scenarios.SMALL),
    "raw_big_move": dict(road="raw", board="virt", kernel=scenarios.BIG, moves=True),
    # At its link address below RAM from 0: the page table's place lies on
    # the running image.
    "raw_deferred": dict(road="raw", board="none", load=dict(load=0, ram=0, r1=0x5A5),
                         kernel=scenarios.SMALL, moves=True, deferred=True),
    "reentry_svc_mmu_off": dict(road="reentry", case="svc_mmu_off", deferred=True),
    "reentry_svc_mmu_on": dict(road="reentry", case="svc_mmu_on"),
    "reentry_hyp_mmu_off": dict(road="reentry", case="hyp_mmu_off", deferred=True),
    "reentry_hyp_mmu_on": dict(road="reentry", case="hyp_mmu_on"),
}


def lines_of(start, end):
    """Line addresses a by-line write-back over [start, end) must clean."""
    return list(range(start & ~(LINE - 1), ((end - 1) & ~(LINE - 1)) + 1, LINE))


def read_trace(path, wanted):
    """(pc, registers) of each traced block in order; registers holds only
    the names in wanted[pc]."""
    events = []
    regs = None
    if not os.path.exists(path):
        return events
    with open(path) as f:
        for line in f:
            if line.startswith("Trace"):
                m = cache_boot.TRACE_PC.search(line)
                if not m:
                    continue
                pc = int(m.group(1), 16)
                names = wanted.get(pc, ())
                regs = {}
                events.append((pc, regs))
            elif regs is not None and line.startswith("R"):
                for item in line.split():
                    name, _, value = item.partition("=")
                    if name in names:
                        regs[name] = int(value, 16)
    return events


class Boot:
    """One boot's trace, sorted into write-back calls and caches-on calls,
    each with the copy ("load" or "copy") it ran in."""

    def __init__(self, events, bases, clean_off, wb_off, enable_off):
        self.calls, self.enables, self.orphan_lines = [], [], []
        kinds = {}
        for where, base in bases.items():
            kinds[base + wb_off] = ("wb", where)
            kinds[base + clean_off] = ("clean", where)
            kinds[base + enable_off] = ("enable", where)
        for pc, regs in events:
            kind, where = kinds.get(pc, ("other", None))
            if kind == "wb":
                self.calls.append(dict(where=where, start=regs["R00"], end=regs["R01"],
                                       deferred=regs["R04"] & 1, lines=[]))
            elif kind == "clean":
                (self.calls[-1]["lines"] if self.calls else self.orphan_lines).append(regs["R00"])
            elif kind == "enable":
                self.enables.append(dict(where=where, lr=regs["R14"]))


def boot_traced(cmd, workdir, bases, image, timeout):
    sym = harness.symbols(image + ".elf")
    clean_off = cache_boot.clean_by_line_offset(image)
    wb_off = sym["write_back_caches"][0]
    enable_off = sym["enable_caches_and_mmu"][0]
    log = os.path.join(workdir, "trace.log")
    ranges, wanted = [], {}
    for base in bases.values():
        for off, regs in ((wb_off, ("R00", "R01", "R04")), (clean_off, ("R00",)),
                          (enable_off, ("R14",))):
            ranges.append(f"0x{base + off:x}+4")
            wanted[base + off] = regs
    cmd = cmd + ["-d", "exec,cpu,nochain", "-D", log, "-dfilter", ",".join(ranges)]
    code, _, err = harness.boot(cmd, workdir, timeout)
    try:
        events = read_trace(log, wanted)
    finally:
        # The big kernel's trace passes 100 MB: keep it only when asked.
        if not os.environ.get("KEEP_TRACE") and os.path.exists(log):
            os.unlink(log)
    return code, harness.parse_report(err), err, Boot(events, bases, clean_off, wb_off,
                                                       enable_off)


def check_calls(c, boot, want, notes):
    """want: (what, copy it runs in, start, end, caches deferred)."""
    c.eq("write-back calls", len(boot.calls), len(want))
    for got, (what, where, start, end, deferred) in zip(boot.calls, want):
        c.eq(f"{what}: runs in (load image or copy)", got["where"], where)
        c.eq(f"{what}: start", got["start"], start)
        c.eq(f"{what}: end", got["end"], end)
        c.eq(f"{what}: caches deferred", got["deferred"], deferred)
        lines = [] if deferred else lines_of(start, end)
        if got["lines"] != lines:
            first = next((i for i, (a, b) in enumerate(zip(got["lines"], lines)) if a != b),
                         min(len(got["lines"]), len(lines)))
            c.true(f"{what}: lines cleaned", False,
                   f"{len(got['lines'])} cleaned, want {len(lines)} of 0x{start:08x}..0x{end:08x}; "
                   f"first difference at line {first}")
        notes.append(f"{what} {len(got['lines'])} lines")
    c.eq("lines cleaned before any write_back_caches call", boot.orphan_lines, [])


def check_enables(c, boot, want, sym, bases):
    """want: None (caches never turned on) or (copy, calling routine)."""
    if want is None:
        c.eq("enable_caches_and_mmu calls", len(boot.enables), 0)
        return
    where, caller = want
    c.eq("enable_caches_and_mmu calls", len(boot.enables), 1)
    for e in boot.enables:
        c.eq("enable_caches_and_mmu runs in (load image or copy)", e["where"], where)
        # The call is startup_entry's last instruction: lr is the next
        # routine's first, so look at the branch-and-link itself.
        lo = bases[where] + sym[caller][0]
        c.true(f"enable_caches_and_mmu called from {caller}",
               lo <= e["lr"] - 4 < lo + sym[caller][1],
               f"lr 0x{e['lr']:08x}, {caller} at 0x{lo:08x}")


def run_raw(name, case, workdir):
    size = case["kernel"]
    image = harness.prepare([size])[size]
    sym = harness.symbols(image + ".elf")
    row = dict(name=name, board=case["board"], cpu=CPU, road="raw", kernel=size)
    if "load" in case:
        row["load"] = case["load"]
    hw = harness.hardware(row, sym)
    layout = harness.Layout(sym, hw, size)
    # The copy's place follows from the kernel's end whether or not the
    # image moves: a copy that runs where none is expected shows up too.
    copy_base = layout.dest - layout.source + layout.load
    bases = {"load": layout.load, "copy": copy_base}
    cmd = harness.qemu_command(row, image, [], workdir, hw)
    code, report, err, boot = boot_traced(cmd, workdir, bases, image, 60)
    c = harness.Checker()
    c.eq("QEMU exit code (test kernel's verdict)", code, 0)
    c.eq("test kernel's own bytes", report.get("self"), "ok")
    kernel = layout.kernel
    want = []
    if case.get("moves"):
        want.append(("moved copy", "load", layout.dest, copy_base + sym["stack_top"][0],
                     1 if case.get("deferred") else 0))
    want.append(("kernel proper", "copy" if case.get("moves") else "load", kernel, kernel + size, 0))
    notes = []
    check_calls(c, boot, want, notes)
    if case.get("deferred"):
        check_enables(c, boot, ("copy", "fixup_and_unpack"), sym, bases)
    else:
        check_enables(c, boot, ("load", "startup_entry"), sym, bases)
    return c, notes, err


def run_reentry(name, case, workdir):
    size = scenarios.SMALL
    image = harness.prepare([size])[size]
    sym = harness.symbols(image + ".elf")
    virt, flags, _ = reentry_checks.CASES[case["case"]]
    tree = os.path.join(workdir, "tree.dtb")
    harness.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", tree,
                 os.path.join(HERE, "fixtures", "chosen.dts")])
    tree_size = os.path.getsize(tree)
    at = reentry_checks.IMAGE_AT
    kernel, tree_at = reentry_checks.KERNEL_AT, reentry_checks.TREE_AT
    shim = reentry_checks.build_shim(workdir, [kernel, tree_at, tree_size,
                                               at + sym["uefi_reentry"][0], flags,
                                               reentry_checks.TABLE_AT])
    cmd = ["qemu-system-arm", "-M", "virt,virtualization=on" if virt else "virt", "-cpu", CPU,
           "-m", "512", "-nographic", "-serial", "none", "-nic", "none", "-semihosting",
           "-device", f"loader,file={image},addr={at:#x},force-raw=on",
           "-device", f"loader,file={tree},addr={tree_at:#x},force-raw=on",
           "-device", f"loader,file={shim},addr={reentry_checks.SHIM_AT:#x},force-raw=on",
           "-device", f"loader,addr={reentry_checks.SHIM_AT:#x},cpu-num=0"]
    bases = {"load": at}
    code, report, err, boot = boot_traced(cmd, workdir, bases, image, 60)
    c = harness.Checker()
    c.eq("QEMU exit code (test kernel's verdict)", code, 0)
    c.eq("test kernel's own bytes", report.get("self"), "ok")
    deferred = 1 if case.get("deferred") else 0
    want = [("re-entry stretch", "load", at + sym["dispatch_cache_routine"][0],
             at + sym["uefi_reentry_end"][0], 0),
            ("device tree", "load", tree_at, tree_at + tree_size, deferred),
            ("kernel proper", "load", kernel, kernel + size, 0)]
    notes = []
    check_calls(c, boot, want, notes)
    check_enables(c, boot, ("load", "fixup_and_unpack") if deferred else None, sym, bases)
    return c, notes, err


def run_case(name, verbose=False):
    case = CASES[name]
    workdir = os.path.join(OUT, name)
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    run = run_raw if case["road"] == "raw" else run_reentry
    c, notes, err = run(name, case, workdir)
    return harness.finish(dict(name=f"clean_{name}"), c, err, verbose, "; ".join(notes))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("case", nargs="*")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("-v", "--verbose", action="store_true")
    args = ap.parse_args()
    if args.list:
        print(";".join(CASES), end="")
        return 0
    return harness.run_cases(args.case or list(CASES), lambda n: run_case(n, args.verbose),
                             "clean_")


if __name__ == "__main__":
    sys.exit(main())
