#!/usr/bin/env python3
"""The main job: build the image around the bundled test kernel, boot it under
QEMU and print what the kernel received.

Each demo scenario is a row of the system-test table marked `demo`; a road
that gains a demo row (the UEFI road, say) shows up here without changes.
"""
import os
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "system"))
import harness  # noqa: E402
import scenarios  # noqa: E402

# What the report's keys mean, for the reader of the demo.
LABELS = [
    ("entry", "kernel entered at"),
    ("r0", "r0"),
    ("r1", "r1 (machine number)"),
    ("r2", "r2 (boot data)"),
    ("bootdata", "boot data kind"),
    ("cpsr", "CPSR"),
    ("sctlr", "SCTLR"),
    ("hsctlr", "HSCTLR"),
    ("length", "kernel bytes"),
    ("self", "kernel bytes intact"),
    ("fdt.totalsize", "device tree size"),
    ("fdt.rsvmap", "memory reservations"),
]


SIZES = {"length", "fdt.totalsize", "fdt.rsvmap"}


def shown(key, value):
    """Sizes and counts in decimal too; addresses and registers stay hex."""
    if key in SIZES:
        try:
            return f"{int(value, 0)} ({value})"
        except ValueError:
            pass
    return value


def main():
    rows = [r for r in scenarios.SCENARIOS if r.get("demo")]
    ok = True
    for row in rows:
        board = scenarios.BOARDS[row["board"]]
        print(f"== {row['name']}: {row['road']} road, {board['machine']} / {row['cpu']}, "
              f"kernel proper of {row['kernel']} bytes")
        try:
            image = harness.prepare([row["kernel"]])[row["kernel"]]
            print(f"   image {os.path.relpath(image, TOP)} ({os.path.getsize(image)} bytes)")
            workdir = os.path.join(harness.BUILD, "demo", row["name"])
            cmd = harness.qemu_command(row, image, [], workdir)
            code, _, err = harness.boot(cmd, workdir, 60)
        except harness.Failure as e:
            print(f"   failed: {e}")
            ok = False
            continue
        report = harness.parse_report(err)
        lines = [(label, shown(key, report[key])) for key, label in LABELS if key in report]
        lines += [("/chosen " + key[7:], report[key])
                  for key in sorted(k for k in report if k.startswith("chosen."))]
        width = max((len(label) for label, _ in lines), default=0)
        for label, value in lines:
            print(f"   {label:{width}}  {value}")
        print(f"   QEMU exit code {code} ({'pass' if code == 0 else 'fail'})")
        ok = ok and code == 0
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
