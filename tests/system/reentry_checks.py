#!/usr/bin/env python3
"""The UEFI re-entry of the start-up code, entered by a shim.

The firmware here cannot start an image in HYP mode, so a shim stands in for
the UEFI stub's last step: it enters uefi_reentry with r0 = kernel address,
r1 = device tree, r2 = the tree's size, in HYP mode (hypervisor MMU off or on)
and in SVC mode (MMU off or on). The test kernel must then be entered with
r0 = 0, r1 = all ones, r2 = the tree, pc = the kernel address, MMU and data
cache off, in the mode each case calls for, with the tree unchanged.
"""
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import road_trace  # noqa: E402
import scenarios  # noqa: E402

IMAGE_AT = 0x40200000     # 4 KiB aligned, as firmware loads it
SHIM_AT = 0x40100000
TREE_AT = 0x4F000000
TABLE_AT = 0x40140000     # the shim's own page table
KERNEL_AT = 0x44008000    # a 2 MiB boundary + 0x8000, clear of the image
MODE_HYP, MODE_SVC = 0x1A, 0x13

CASES = {
    # name: (virtualization, shim flags, mode at the kernel)
    "svc_mmu_off": (False, 0, MODE_SVC),
    "svc_mmu_on": (False, 1, MODE_SVC),
    "hyp_mmu_off": (True, 0, MODE_HYP),
    "hyp_mmu_on": (True, 2, MODE_HYP),
}


def build_shim(work, params):
    src = os.path.join(HERE, "shims", "reentry_shim.S")
    obj, elf, binary = (os.path.join(work, n) for n in ("shim.o", "shim.elf", "shim.bin"))
    harness.run(["arm-none-eabi-gcc", "-c", src, "-o", obj])
    harness.run(["arm-none-eabi-ld", "-Ttext=0", obj, "-o", elf])
    harness.run(["arm-none-eabi-objcopy", "-O", "binary", elf, binary])
    sym = harness.symbols(elf)
    data = bytearray(open(binary, "rb").read())
    struct.pack_into("<6I", data, sym["params"][0], *params)
    with open(binary, "wb") as f:
        f.write(data)
    return binary


def run_case(name, size):
    virt, flags, mode = CASES[name]
    image = harness.prepare([size])[size]
    sym = harness.symbols(image + ".elf")
    work = os.path.join(harness.BUILD, "reentry", f"{name}-{size}")
    os.makedirs(work, exist_ok=True)
    tree = os.path.join(work, "tree.dtb")
    harness.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", tree,
                 os.path.join(HERE, "fixtures", "chosen.dts")])
    tree_size = os.path.getsize(tree)
    shim = build_shim(work, [KERNEL_AT, TREE_AT, tree_size, IMAGE_AT + sym["uefi_reentry"][0],
                             flags, TABLE_AT])
    machine = "virt,virtualization=on" if virt else "virt"
    cmd = ["qemu-system-arm", "-M", machine, "-cpu", "cortex-a15", "-m", "512", "-nographic",
           "-serial", "none", "-nic", "none",
           "-semihosting-config", "enable=on,target=native,arg=regs=v7" + (",arg=regs=hyp" if virt else ""),
           "-device", f"loader,file={image},addr={IMAGE_AT:#x},force-raw=on",
           "-device", f"loader,file={tree},addr={TREE_AT:#x},force-raw=on",
           "-device", f"loader,file={shim},addr={SHIM_AT:#x},force-raw=on",
           "-device", f"loader,addr={SHIM_AT:#x},cpu-num=0"]
    # The firmware's mapping found on stays; found off, caches and MMU go on
    # in fixup_and_unpack with the image's own table.
    road = road_trace.RoadTrace(sym, IMAGE_AT, KERNEL_AT, size)
    road_log = os.path.join(work, "road.log")
    code, _, err = harness.boot(cmd + road.qemu_args(road_log), work, 120)
    report = harness.parse_report(err)
    c = harness.Checker()
    c.eq("exit code", code, 0)
    c.eq("self check", report.get("self"), "ok")
    c.eq("r0", harness.number(report, "r0"), 0)
    c.eq("r1 (machine number after the UEFI road)", harness.number(report, "r1"), 0xFFFFFFFF)
    c.eq("r2 (the tree)", harness.number(report, "r2"), TREE_AT)
    c.eq("pc (kernel address)", harness.number(report, "entry"), KERNEL_AT)
    cpsr = harness.number(report, "cpsr")
    c.eq("mode at the kernel", cpsr & 0x1F, mode)
    sctlr = harness.number(report, "sctlr")
    c.eq("SCTLR.M", sctlr & 1, 0)
    c.eq("SCTLR.C", sctlr & 4, 0)
    if mode == MODE_HYP:
        hsctlr = harness.number(report, "hsctlr")
        c.eq("HSCTLR.M", hsctlr & 1, 0)
        c.eq("HSCTLR.C", hsctlr & 4, 0)
        c.eq("HVBAR", harness.number(report, "hvbar"), IMAGE_AT + sym["handoff_hyp_vectors"][0])
        # With its MMU on, the firmware's hypervisor control register is kept
        # (only M, C and TE change: I stays as the shim set it); with it off,
        # the stub is prepared and the register starts from zero.
        c.eq("HSCTLR.I", hsctlr & 0x1000, 0x1000 if flags == 2 else 0)
    else:
        # Nothing changes the mode and masks the firmware left: QEMU resets
        # into SVC with A, I and F masked.
        c.eq("interrupt masks as at re-entry", cpsr & 0x1C0, 0x1C0)
    if flags == 0:
        # With the MMU found off the image builds its own identity table.
        c.eq("TTBR0 (own page table below the kernel)",
             harness.number(report, "ttbr0") & ~0x3FFF, (KERNEL_AT - 0x4000) & ~0x3FFF)
    elif flags == 1:
        c.eq("TTBR0 (firmware's mapping kept)", harness.number(report, "ttbr0") & ~0x3FFF, TABLE_AT)
    road_trace.check(c, road, road_log, False, "deferred" if flags == 0 else "never")
    c.eq("tree handed over intact", report.get("fdt.totalsize"), f"{tree_size:#010x}")
    c.eq("bootargs", report.get("chosen.bootargs"), 'console=ttyAMA0 quiet "a b"')
    if c.failures:
        print(err)
        raise harness.Failure(f"{name}: " + "; ".join(c.failures))
    print(f"reentry {name} ({size} bytes): ok")


def main():
    names = sys.argv[1:] or list(CASES)
    for name in names:
        run_case(name, scenarios.SMALL)
    return 0


if __name__ == "__main__":
    sys.exit(main())
