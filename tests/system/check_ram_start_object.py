#!/usr/bin/env python3
"""The RAM-start check runs before the global offset table is corrected.

Proves from the cross-built objects that neither resolve_ram_start nor
anything it reaches (the device-tree readers, the string routines) goes
through that table, uses a writable global, or holds an absolute address
that would need the fix-up:

  - ram_start.o, and fdt_walk.o with the structure walk it calls before any
    library call, have no GOT relocation and no writable data at all;
  - from the entry symbol, every section reached through relocations (across
    all members of the archive) uses only PC-relative relocations and
    refers to no writable or zero-initialised section;
  - the walk's own symbol is among what the entry reaches, so a check that
    stopped calling it, or a walk moved elsewhere, is noticed.

  check_ram_start_object.py ARCHIVE [--entry resolve_ram_start]
      [--object ram_start.o --object fdt_walk.o] [--reaches fdt_structure_walks]
  check_ram_start_object.py --build   (the system tests' target objects, built first)
  check_ram_start_object.py --self-test    (shows that the check can fail)
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

READELF = os.environ.get("READELF", "arm-none-eabi-readelf")
CXX = os.environ.get("CROSS_CXX", "arm-none-eabi-g++")
AR = os.environ.get("CROSS_AR", "arm-none-eabi-ar")

# Relocations that keep code position independent without any fix-up.
PC_RELATIVE = {"R_ARM_CALL", "R_ARM_JUMP24", "R_ARM_PC24", "R_ARM_REL32", "R_ARM_PREL31",
               "R_ARM_V4BX", "R_ARM_NONE", "R_ARM_THM_CALL", "R_ARM_THM_JUMP24",
               "R_ARM_MOVW_PREL_NC", "R_ARM_MOVT_PREL"}

SECTION_RE = re.compile(r"^\s*\[\s*(\d+)\]\s+(\S+)\s+(\S+)\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)"
                        r"\s+[0-9a-f]+\s+([A-Za-z]*)\s+\d+\s+(\d+)\s+\d+\s*$")
SYMBOL_RE = re.compile(r"^\s*(\d+):\s+[0-9a-f]+\s+\d+\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s*(\S*)")
RELSEC_RE = re.compile(r"^Relocation section '([^']+)'")
RELOC_RE = re.compile(r"^([0-9a-f]+)\s+([0-9a-f]+)\s+(R_ARM_\S+)")
FILE_RE = re.compile(r"^File: .*\((.+)\)\s*$")


class Member:
    def __init__(self, name):
        self.name = name
        self.sections = {}   # index -> (name, type, size, flags, info)
        self.symbols = {}    # index -> (name, type, bind, ndx)
        self.relocs = {}     # target section index -> [(type, symbol index)]


def read_archive(path):
    out = subprocess.run([READELF, "-W", "-S", "-s", "-r", path], check=True,
                         capture_output=True, text=True).stdout
    members, cur, relsec, in_symtab = [], None, None, False
    for line in out.splitlines():
        m = FILE_RE.match(line)
        if m:
            cur = Member(m.group(1))
            members.append(cur)
            relsec, in_symtab = None, False
            continue
        if cur is None:
            if line.startswith("Section Headers:"):  # a plain object, not an archive
                cur = Member(os.path.basename(path))
                members.append(cur)
            else:
                continue
        if line.startswith("Symbol table"):
            in_symtab, relsec = True, None
            continue
        m = RELSEC_RE.match(line)
        if m:
            in_symtab = False
            idx = next(i for i, s in cur.sections.items() if s[0] == m.group(1))
            relsec = cur.relocs.setdefault(cur.sections[idx][4], [])
            continue
        m = SECTION_RE.match(line)
        if m and not in_symtab and relsec is None:
            cur.sections[int(m.group(1))] = (m.group(2), m.group(3), int(m.group(4), 16),
                                             m.group(5), int(m.group(6)))
            continue
        if in_symtab:
            m = SYMBOL_RE.match(line)
            if m:
                cur.symbols[int(m.group(1))] = (m.group(6), m.group(2), m.group(3), m.group(5))
            continue
        if relsec is not None:
            m = RELOC_RE.match(line)
            if m:
                relsec.append((m.group(3), int(m.group(2), 16) >> 8))
    return members


def definitions(members):
    defs = {}
    for mem in members:
        for name, _type, bind, ndx in mem.symbols.values():
            if name and ndx.isdigit() and bind in ("GLOBAL", "WEAK"):
                if name not in defs or (bind == "GLOBAL" and defs[name][2] == "WEAK"):
                    defs[name] = (mem, int(ndx), bind)
    return defs


def check(members, entry, object_names, reaches=()):
    problems = []
    by_name = {m.name: m for m in members}
    for object_name in object_names:
        own = by_name.get(object_name)
        if own is None:
            return [f"{object_name} is not in the archive"], set()
        for idx, (name, stype, size, flags, _info) in own.sections.items():
            if "W" in flags and "A" in flags and size > 0:
                problems.append(f"{object_name}: writable section {name} ({size} bytes)")
        for target, relocs in own.relocs.items():
            for rtype, _sym in relocs:
                if "GOT" in rtype or rtype == "R_ARM_BASE_PREL":
                    problems.append(f"{object_name}: {rtype} in {own.sections[target][0]}")

    defs = definitions(members)
    if entry not in defs:
        return problems + [f"{entry} is defined nowhere"], set()
    start = defs[entry]
    todo, seen = [(start[0], start[1])], set()
    while todo:
        mem, idx = todo.pop()
        if (mem.name, idx) in seen:
            continue
        seen.add((mem.name, idx))
        sname, stype, size, flags, _info = mem.sections[idx]
        where = f"{mem.name}:{sname}"
        if "W" in flags or stype == "NOBITS":
            problems.append(f"{where}: writable or zero-initialised data reached")
            continue
        for rtype, sym in mem.relocs.get(idx, []):
            name, _t, bind, ndx = mem.symbols[sym]
            if rtype not in PC_RELATIVE:
                problems.append(f"{where}: {rtype} against {name or 'section'}")
            if ndx.isdigit():
                todo.append((mem, int(ndx)))
            elif ndx == "UND":
                if name in defs:
                    todo.append((defs[name][0], defs[name][1]))
                else:
                    problems.append(f"{where}: {name} is defined nowhere in the archive")
            else:
                problems.append(f"{where}: {name} has section index {ndx}")
    for name in reaches:
        if name not in defs or (defs[name][0].name, defs[name][1]) not in seen:
            problems.append(f"{entry} does not reach {name}")
    return problems, seen


def run(archive, entry, object_names, reaches=(), quiet=False):
    members = read_archive(archive)
    problems, seen = check(members, entry, object_names, reaches)
    if not quiet:
        for p in problems:
            print("FAIL:", p)
        print(f"{len(seen)} sections reached from {entry}")
    return not problems


SELF_TEST_SOURCES = {
    # Reaches a global through the table: what the check must refuse.
    "got.cpp": 'extern int counter; extern "C" unsigned entry(unsigned g) { return g + counter; }\n'
               "int counter = 3;\n",
    # Keeps state in a writable global, even a hidden one.
    "writable.cpp": '#pragma GCC visibility push(hidden)\nstatic unsigned last;\n'
                    'extern "C" unsigned entry(unsigned g) { unsigned p = last; last = g; return p; }\n',
    # An absolute address in code would need the fix-up.
    "absolute.cpp": '#pragma GCC visibility push(hidden)\n'
                    'extern const char* const table[] = {"a", "b"};\n'
                    'extern "C" unsigned entry(unsigned g) { return g + table[1][0]; }\n',
    # The clean form passes.
    "clean.cpp": '#pragma GCC visibility push(hidden)\nstatic const unsigned mask = 0xF8000000u;\n'
                 'extern "C" unsigned entry(unsigned g) { return g & mask; }\n',
}

# Two objects in one archive: the entry calls a walk in the other object.
WALK_CALLER = ('#pragma GCC visibility push(hidden)\nextern "C" bool walk(const void* t);\n'
               'extern "C" unsigned entry(unsigned g, const void* t) { return walk(t) ? g : 0; }\n')
SELF_TEST_PAIRS = {
    # The walk keeps a count in a writable global: refused.
    "walk_global": 'static unsigned steps;\n'
                   'extern "C" bool walk(const void* t) { ++steps; return t != 0; }\n',
    # The walk reaches a global through the table: refused.
    "walk_got": 'extern unsigned limit;\nunsigned limit = 4;\n'
                'extern "C" bool walk(const void* t) { return reinterpret_cast<unsigned>(t) > limit; }\n',
    # A walk on the stack alone passes.
    "walk_clean": '#pragma GCC visibility push(hidden)\n'
                  'extern "C" bool walk(const void* t) { return t != 0; }\n',
}


def self_test():
    flags = ["-marm", "-march=armv4", "-Os", "-ffreestanding", "-nostdlib", "-fno-exceptions",
             "-fno-rtti", "-ffunction-sections", "-fdata-sections", "-fpie", "-c"]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name, source in SELF_TEST_SOURCES.items():
            src = os.path.join(tmp, name)
            obj = src[:-4] + ".o"
            with open(src, "w") as f:
                f.write(source)
            gflags = [f if f != "-fpie" else "-fpic" for f in flags] if name == "got.cpp" else flags
            subprocess.run([CXX, *gflags, src, "-o", obj], check=True)
            ok = run(obj, "entry", [os.path.basename(obj)], quiet=True)
            want = name == "clean.cpp"
            status = "ok" if ok == want else "WRONG"
            failures += ok != want
            print(f"self-test {name}: check {'passes' if ok else 'refuses'} ({status})")
        caller = os.path.join(tmp, "caller.cpp")
        with open(caller, "w") as f:
            f.write(WALK_CALLER)
        subprocess.run([CXX, *flags, caller, "-o", caller[:-4] + ".o"], check=True)
        for name, source in SELF_TEST_PAIRS.items():
            src = os.path.join(tmp, name + ".cpp")
            obj = src[:-4] + ".o"
            with open(src, "w") as f:
                f.write(source)
            gflags = [f if f != "-fpie" else "-fpic" for f in flags] if name == "walk_got" else flags
            subprocess.run([CXX, *gflags, src, "-o", obj], check=True)
            archive = os.path.join(tmp, name + ".a")
            subprocess.run([AR, "rcs", archive, caller[:-4] + ".o", obj], check=True)
            ok = run(archive, "entry", ["caller.o", os.path.basename(obj)], ["walk"], quiet=True)
            want = name == "walk_clean"
            status = "ok" if ok == want else "WRONG"
            failures += ok != want
            print(f"self-test {name}: check {'passes' if ok else 'refuses'} ({status})")
        # A caller that no longer calls the walk is refused as well.
        lazy = os.path.join(tmp, "lazy.cpp")
        with open(lazy, "w") as f:
            f.write('#pragma GCC visibility push(hidden)\n'
                    'extern "C" unsigned entry(unsigned g, const void*) { return g; }\n')
        subprocess.run([CXX, *flags, lazy, "-o", lazy[:-4] + ".o"], check=True)
        archive = os.path.join(tmp, "lazy.a")
        subprocess.run([AR, "rcs", archive, lazy[:-4] + ".o", os.path.join(tmp, "walk_clean.o")],
                       check=True)
        ok = run(archive, "entry", ["lazy.o", "walk_clean.o"], ["walk"], quiet=True)
        failures += ok
        print(f"self-test walk not called: check {'passes' if ok else 'refuses'} "
              f"({'WRONG' if ok else 'ok'})")
    return failures == 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("archive", nargs="?")
    ap.add_argument("--entry", default="resolve_ram_start")
    ap.add_argument("--object", action="append",
                    help="object that must hold no table entry and no writable data "
                         "(default: ram_start.o and fdt_walk.o)")
    ap.add_argument("--reaches", action="append",
                    help="symbol the entry must reach (default: fdt_structure_walks)")
    ap.add_argument("--self-test", action="store_true")
    ap.add_argument("--build", action="store_true",
                    help="build the system tests' target objects (under their lock) and check those")
    args = ap.parse_args()
    if args.self_test:
        return 0 if self_test() else 1
    if args.build:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import harness
        with harness.build_lock():
            harness.run(["make", "-C", harness.TOP, f"T={harness.TARGET}", "objects"])
        args.archive = os.path.join(harness.TARGET, "bootstage.a")
    if not args.archive or not os.path.exists(args.archive):
        print(f"no archive {args.archive}: run `make objects` first")
        return 1
    objects = args.object or ["ram_start.o", "fdt_walk.o"]
    reaches = args.reaches or (["fdt_structure_walks"] if args.entry == "resolve_ram_start" else [])
    return 0 if run(args.archive, args.entry, objects, reaches) else 1


if __name__ == "__main__":
    sys.exit(main())
