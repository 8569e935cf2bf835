#!/usr/bin/env python3
"""Early PCI DMA stop under QEMU's UEFI firmware: a virt board with a
PCI-to-PCI bridge on the root bus, an RNG device behind it and another on
the root bus. The test kernel writes the three functions' configuration
headers out of the ECAM window, so the commands they were left with show.

- "control": no option; the firmware's drivers leave bus mastering on for
  the bridge and both devices.
- "disable": efi=disable_early_pci_dma; the bridge has only Bus Master
  Enable cleared, the device behind it lost its driver (which turns its
  decoding and bus mastering off), the root-bus device kept its own, and
  the boot went on without a message.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import scenarios  # noqa: E402

# The 32-bit virt board started from flash firmware keeps its ECAM window
# below 4 GiB; the identity checks below catch a board that moved it.
ECAM = 0x3F000000
BME = 0x0004


def ecam(bus, device, function=0):
    return ECAM + (bus << 20) + (device << 15) + (function << 12)


BRIDGE_SLOT, BEHIND_SLOT, ROOT_SLOT = 5, 1, 6
DEVICES = ["-device", f"pci-bridge,chassis_nr=1,id=br1,addr={BRIDGE_SLOT:#x}",
           "-device", f"virtio-rng-pci,bus=br1,addr={BEHIND_SLOT:#x}",
           "-device", f"virtio-rng-pci,addr={ROOT_SLOT:#x}"]
FUNCTIONS = {  # name: (config address, vendor, device, class word)
    "bridge": (ecam(0, BRIDGE_SLOT), 0x1B36, 0x0001, 0x0604),
    # The firmware numbers the bridge's secondary bus 1 (checked below).
    "behind": (ecam(1, BEHIND_SLOT), 0x1AF4, 0x1005, 0x00FF),
    "root": (ecam(0, ROOT_SLOT), 0x1AF4, 0x1005, 0x00FF),
}

LINES = ["EFI stub: Entering in SVC mode with MMU enabled",
         "EFI stub: Booting Movra Kernel...",
         "EFI stub: Using DTB from configuration table",
         "EFI stub: Exiting boot services..."]

CASES = {"control": "console=ttyAMA0", "disable": "console=ttyAMA0 efi=disable_early_pci_dma"}


def stub_lines(console):
    lines = [line.strip() for line in console.replace("\r", "\n").split("\n")
             if "EFI stub: " in line]
    return [line[line.index("EFI stub: "):] for line in lines]


def run_case(name):
    image = harness.prepare([scenarios.SMALL])[scenarios.SMALL]
    work = os.path.join(harness.BUILD, "pci_dma", name)
    os.makedirs(work, exist_ok=True)
    words = []
    for fn, (address, *_ignored) in FUNCTIONS.items():
        path = os.path.join(work, fn + ".bin")
        if os.path.exists(path):
            os.unlink(path)
        words.append(f"dump={address:#x}:64:{fn}.bin")
    row = dict(name=f"pci_dma_{name}", board="virt-uefi", cpu="cortex-a15",
               append=CASES[name], qemu_args=DEVICES)
    cmd = harness.qemu_command(row, image, words, work)
    code, console, err = harness.boot(cmd, work, 240)
    report = harness.parse_report(err)
    c = harness.Checker()
    c.eq("QEMU exit code (test kernel's verdict)", code, 0)
    c.eq("bootargs", report.get("chosen.bootargs"), CASES[name])
    c.eq("the stub's console lines", stub_lines(console), LINES)

    config = {}
    for fn, (address, vendor, device, class_word) in FUNCTIONS.items():
        path = os.path.join(work, fn + ".bin")
        if not os.path.exists(path):
            c.true(f"{fn} configuration header dumped", False, repr(report.get("error")))
            return harness.finish(row, c, console[-3000:] + err, False)
        data = open(path, "rb").read()
        ids = struct.unpack_from("<HH", data, 0)
        c.eq(f"{fn} at {address:#x} is the expected function", ids + (
            struct.unpack_from("<H", data, 0x0A)[0],), (vendor, device, class_word))
        config[fn] = data
    c.eq("bridge's secondary bus", config["bridge"][0x19], 1)
    command = {fn: struct.unpack_from("<H", data, 0x04)[0] for fn, data in config.items()}

    if name == "control":
        for fn in FUNCTIONS:
            c.true(f"{fn} left bus mastering by the firmware", command[fn] & BME,
                   hex(command[fn]))
    else:
        c.eq("bridge: only Bus Master Enable cleared", command["bridge"], 0x0003)
        c.eq("device behind the bridge: driver stopped, nothing decoded or mastered",
             command["behind"], 0x0000)
        c.true("root-bus device keeps its driver and bus mastering", command["root"] & BME,
               hex(command["root"]))
    return harness.finish(row, c, console[-3000:] + err, False)


def main():
    return harness.run_cases(sys.argv[1:] or sorted(CASES), run_case, "pci_dma_")


if __name__ == "__main__":
    sys.exit(main())
