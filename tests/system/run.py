#!/usr/bin/env python3
"""Run one system-test scenario by name (or --list them)."""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import scenarios  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("row", nargs="?")
    ap.add_argument("--list", action="store_true", help="print the scenario names")
    ap.add_argument("-v", "--verbose", action="store_true", help="print the kernel's report")
    args = ap.parse_args()
    if args.list:
        print(";".join(r["name"] for r in scenarios.SCENARIOS), end="")
        return 0
    if not args.row:
        ap.error("name a scenario or give --list")
    try:
        row = scenarios.scenario(args.row)
    except KeyError:
        sys.exit(f"no scenario {args.row}")
    try:
        return 0 if harness.run_row(row, args.verbose) else 1
    except harness.Failure as e:
        print(f"FAIL {args.row}: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
