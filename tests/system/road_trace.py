"""Where the start-up road really ran: QEMU's execution log of a few
addresses of one boot through it.

A row that claims a move, no move or deferred caches is checked against what
the image did, never against the harness's own model of the placement test:
QEMU logs each translation block it executes (`-d exec` with chaining off, so
a block reached by a direct branch is logged every time), filtered down to
the entries of `fixup_and_unpack` and `enable_caches_and_mmu` in the loaded
image and where a moved copy would run, the request for supervisor mode in
`startup_entry` (a block of its own: it follows a conditional branch), and
the kernel address (nothing after the hand-off counts). The copy's place
comes from the destination rule, which does not depend on the decision, so
a move that should not have happened is seen as well as one that is missing.
"""
import re
import struct

MOVE_GAP = 0x900
# A trace line of QEMU's `-d exec`: the guest pc a translation block starts at.
TRACE_PC = re.compile(r"Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/")

WATCHED = ("fixup_and_unpack", "enable_caches_and_mmu")
# mov r0, #0x17 then svc 0x123456: a debug monitor's "enter supervisor mode".
SVC_REQUEST = struct.pack("<2I", 0xE3A00017, 0xEF123456)


def copy_base(sym, load, kernel, kernel_size):
    """Where link address 0 runs after a move: the copy starts with
    placement_check rounded down to 32 at (kernel end + 0x900) rounded
    down to 256."""
    source = (load + sym["placement_check"][0]) & ~31
    dest = (kernel + kernel_size + MOVE_GAP) & ~0xFF
    return (dest - source + load) & 0xFFFFFFFF


class RoadTrace:
    """The addresses to log for one raw boot, and what the log shows."""

    def __init__(self, sym, load, kernel, kernel_size, image=None):
        self.load = load
        self.kernel = kernel
        self.copy = copy_base(sym, load, kernel, kernel_size)
        self.points = {}
        for name in WATCHED:
            self.points[load + sym[name][0]] = (name, "load")
            self.points.setdefault(self.copy + sym[name][0], (name, "copy"))
        request = svc_request_offset(sym, image) if image is not None else None
        if request is not None:
            self.points[load + request] = ("svc_request", "load")
        self.points.setdefault(kernel, ("kernel", ""))

    def qemu_args(self, log):
        ranges = ",".join(f"0x{a:x}+4" for a in sorted(self.points))
        return ["-d", "exec,nochain", "-D", log, "-dfilter", ranges]

    def read(self, log):
        """The boot stage's events in order, up to the kernel's first
        instruction: (name, "load" or "copy")."""
        try:
            with open(log) as f:
                text = f.read()
        except FileNotFoundError:  # QEMU never started the guest
            text = ""
        events = [self.points[pc] for pc in
                  (int(p, 16) for p in TRACE_PC.findall(text))
                  if pc in self.points]
        # The kernel address may hold start-up code before the hand-off (a
        # kernel placed over the running image): its last run is the entry.
        last = max((i for i, (name, _) in enumerate(events) if name == "kernel"), default=None)
        return [e for e in events[:last] if e[0] != "kernel"]


def observe(events):
    """What the boot did: `moved` (True, False, or None when the log fits
    neither), `caches` ("now", "deferred", "never" or a description of
    anything else)."""
    fixups = [where for name, where in events if name == "fixup_and_unpack"]
    if fixups == ["load"]:
        moved = False
    elif fixups == ["copy"]:
        moved = True
    else:
        moved = None
    enables = [i for i, (name, _) in enumerate(events) if name == "enable_caches_and_mmu"]
    first_fixup = next((i for i, (name, _) in enumerate(events)
                        if name == "fixup_and_unpack"), None)
    if not enables:
        caches = "never"
    elif len(enables) != 1 or first_fixup is None:
        caches = f"caches-on ran {len(enables)} times"
    elif enables[0] < first_fixup:
        caches = "now" if events[enables[0]][1] == "load" else "on at once, from the copy"
    else:
        caches = "deferred" if events[enables[0]][1] == events[first_fixup][1] else \
            "deferred, from the other copy"
    return moved, caches


def svc_request_offset(sym, image):
    """Offset in the image of the request for supervisor mode, which only
    startup_entry makes (None without a single one: then none is seen)."""
    start, size = sym["startup_entry"]
    with open(image, "rb") as f:
        f.seek(start)
        code = f.read(size)
    at = code.find(SVC_REQUEST)
    if at < 0 or at % 4 or code.find(SVC_REQUEST, at + 1) >= 0:
        return None
    return start + at


def describe(events):
    return ", ".join(f"{name}@{where}" for name, where in events) or "nothing"


def check(c, road, log, want_moved, want_caches=None, want_svc_requests=None):
    """Compares a row's claims with the log; returns a note."""
    events = road.read(log)
    if want_svc_requests is not None:
        c.eq("requests for supervisor mode made (seen in the execution log)",
             events.count(("svc_request", "load")), want_svc_requests)
    events = [e for e in events if e[0] != "svc_request"]
    moved, caches = observe(events)
    c.true("fixup_and_unpack ran once, in the loaded image or in the copy at the "
           f"destination 0x{road.copy:08x}", moved is not None, describe(events))
    if moved is not None:
        yes_no = lambda b: "moved" if b else "not moved"  # noqa: E731
        c.eq("placement (seen in the execution log)", yes_no(moved), yes_no(want_moved))
    if want_caches is not None:
        c.eq("caches and MMU went on (seen in the execution log)", caches, want_caches)
    return ("moved" if moved else "not moved" if moved is False else "road unclear") + \
        f", caches {caches}"
