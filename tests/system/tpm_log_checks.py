#!/usr/bin/env python3
"""The TPM event log table under QEMU's UEFI firmware with a software TPM.

A TPM 2.0 emulator (swtpm) gives the firmware its TCG2 protocol. The test
kernel cannot search configuration tables itself, so identical boots follow
the pointers one hop at a time with memory dumps: the system table named in
/chosen, its configuration-table array, then the event log table the stub
installed and the firmware's final events table. "efi=novamap" keeps the
firmware's pointers physical after the exit.

The copied log must be a crypto-agile log that opens with an algorithm-list event
and whose events, measured with that event's digest sizes, tile exactly the
bytes the table says it holds, with the three zero bytes after it.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import scenarios  # noqa: E402

EVENT_LOG_TABLE_GUID = uuid.UUID("b7799cb0-eca2-4943-9667-1fae07b747fa")
FINAL_EVENTS_TABLE_GUID = uuid.UUID("1e2ed096-30e2-4254-bd89-863bbef82325")
ID_EVENT_SIGNATURE = b"\x53pec ID Event03\0"
FORMAT_CRYPTO_AGILE = 2

LINES = ["EFI stub: Entering in SVC mode with MMU enabled",
         "EFI stub: Booting Movra Kernel...",
         "EFI stub: Using DTB from configuration table",
         "EFI stub: Exiting boot services..."]


class SoftwareTpm:
    """A swtpm process of this test's own, with a fresh state directory,
    stopped through its own process id."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="movra-tpm-")  # short: a socket path
        self.socket = os.path.join(self.dir, "ctrl")
        self.proc = subprocess.Popen(
            ["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={self.dir}",
             "--ctrl", f"type=unixio,path={self.socket}", "--flags", "startup-clear"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.socket):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.__exit__(None, None, None)
                raise harness.Failure("swtpm did not open its control socket")
            time.sleep(0.05)
        return self

    def qemu_args(self):
        return ["-chardev", f"socket,id=chrtpm,path={self.socket}",
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis-device,tpmdev=tpm0"]

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
        return False


def boot(row, image, work, words):
    with SoftwareTpm() as tpm:
        cmd = harness.qemu_command(dict(row, qemu_args=tpm.qemu_args()), image, words, work)
        code, console, err = harness.boot(cmd, work, 240)
    return code, console, err, harness.parse_report(err)


def read_dump(work, name):
    path = os.path.join(work, name)
    if not os.path.exists(path):
        raise harness.Failure(f"the test kernel did not write {name}")
    with open(path, "rb") as f:
        return f.read()


def dump_boot(row, image, work, regions):
    """One more identical boot that dumps (name, address, length) regions."""
    for name, _, _ in regions:
        if os.path.exists(os.path.join(work, name)):
            os.unlink(os.path.join(work, name))
    words = [f"dump=0x{address:x}:{length}:{name}" for name, address, length in regions]
    code, _, err, report = boot(row, image, work, words)
    if code != 0:
        raise harness.Failure(f"dump boot ended with {code}: {err[-1500:]}")
    return {name: read_dump(work, name) for name, _, _ in regions}


def id_event_algorithms(log):
    """The (identifier -> digest size) list of the algorithm-list event at 0, or None."""
    if len(log) < 60:
        return None
    index, kind = struct.unpack_from("<II", log, 0)
    if index != 0 or kind != 3 or log[8:28] != bytes(20) or log[32:48] != ID_EVENT_SIGNATURE:
        return None
    count, = struct.unpack_from("<I", log, 56)
    pairs = [struct.unpack_from("<HH", log, 60 + 4 * i) for i in range(count)]
    return pairs if count else None


def agile_event_size(data, offset, pairs):
    """Size of the crypto-agile event at offset (0 when it cannot be measured)."""
    if offset + 12 > len(data):
        return 0
    kind, count = struct.unpack_from("<II", data, offset + 4)
    if count != len(pairs):
        return 0
    sizes = {}
    for ident, size in pairs:
        sizes.setdefault(ident, size)
    p = offset + 12
    for _ in range(count):
        if p + 2 > len(data):
            return 0
        ident, = struct.unpack_from("<H", data, p)
        if ident not in sizes:
            return 0
        p += 2 + sizes[ident]
    if p + 4 > len(data):
        return 0
    size, = struct.unpack_from("<I", data, p)
    if kind == 0 and size == 0:
        return 0
    return p + 4 + size - offset


def run():
    row = dict(name="uefi_tpm_log", board="virt-uefi", cpu="cortex-a15", append="efi=novamap")
    image = harness.prepare([scenarios.SMALL])[scenarios.SMALL]
    work = os.path.join(harness.BUILD, "uefi", "tpm_log")
    os.makedirs(work, exist_ok=True)
    c = harness.Checker()

    code, console, err, report = boot(row, image, work, [])
    c.eq("QEMU exit code (test kernel's verdict)", code, 0)
    c.eq("the stub's console lines (no error about the event log)",
         [line[line.index("EFI stub: "):] for line in console.replace("\r", "\n").split("\n")
          if "EFI stub: " in line], LINES)
    system_table = int(report.get("chosen.movra,uefi-system-table", "0"), 0)
    if not 0 < system_table < 1 << 32:
        c.true("system table address in /chosen", False, hex(system_table))
        return harness.finish(row, c, console[-3000:] + err, False)

    systab = dump_boot(row, image, work, [("systab.bin", system_table, 72)])["systab.bin"]
    c.eq("system table signature", systab[:8], b"IBI SYST")
    entries, array = struct.unpack_from("<II", systab, 64)
    c.true("configuration tables present", 0 < entries < 256, str(entries))
    config = dump_boot(row, image, work, [("config.bin", array, 20 * entries)])["config.bin"]
    tables = {}
    for i in range(entries):
        guid = uuid.UUID(bytes_le=config[20 * i:20 * i + 16])
        tables.setdefault(guid, struct.unpack_from("<I", config, 20 * i + 16)[0])
    c.true("the event log table is installed", EVENT_LOG_TABLE_GUID in tables,
           repr([str(g) for g in tables]))
    c.true("the firmware has a final events table", FINAL_EVENTS_TABLE_GUID in tables)
    if EVENT_LOG_TABLE_GUID not in tables or FINAL_EVENTS_TABLE_GUID not in tables:
        return harness.finish(row, c, console[-3000:] + err, False)
    table_at, final_at = tables[EVENT_LOG_TABLE_GUID], tables[FINAL_EVENTS_TABLE_GUID]

    heads = dump_boot(row, image, work, [("loghead.bin", table_at, 12), ("finalhead.bin", final_at, 16)])
    log_size, final_size = struct.unpack_from("<II", heads["loghead.bin"], 0)
    _, final_count = struct.unpack_from("<QQ", heads["finalhead.bin"], 0)
    c.eq("log format: crypto-agile", heads["loghead.bin"][8], FORMAT_CRYPTO_AGILE)
    c.true("a log was copied", 100 <= log_size < 1 << 20, str(log_size))
    if not 100 <= log_size < 1 << 20 or final_count > 1000:
        return harness.finish(row, c, console[-3000:] + err, False)

    final_span = 16 + final_size + 4096
    whole = dump_boot(row, image, work, [("table.bin", table_at, 12 + log_size),
                                         ("final.bin", final_at, final_span)])
    table, final = whole["table.bin"], whole["final.bin"]
    c.eq("header unchanged between boots", table[:12], heads["loghead.bin"])
    c.eq("three zero bytes after the log", table[9 + log_size:], bytes(3))
    log = table[9:9 + log_size]
    pairs = id_event_algorithms(log)
    c.true("the log opens with an algorithm-list event", pairs is not None)
    if pairs is None:
        return harness.finish(row, c, console[-3000:] + err, False)
    # The algorithm-list event itself is laid out as a SHA-1 event.
    offset = 32 + struct.unpack_from("<I", log, 28)[0]
    events = []
    while offset < log_size:
        size = agile_event_size(log, offset, pairs)
        if size == 0 or offset + size > log_size:
            break
        events.append(struct.unpack_from("<II", log, offset))
        offset += size
    c.eq("the events tile the copied bytes exactly", offset, log_size)
    c.true("the firmware's measurements are there", len(events) >= 2, str(len(events)))
    c.true("PCR indices of measured events are in range",
           all(index < 24 for index, kind in events if kind != 3), repr(events))

    # Events logged after the copy (the exit's own) join the final events
    # table later, so the recorded size must end on one of its event bounds.
    bounds, at = [0], 16
    for _ in range(final_count):
        size = agile_event_size(final, at, pairs)
        if size == 0:
            break
        at += size
        bounds.append(at - 16)
    c.true("final events size ends on an event of the final events table", final_size in bounds,
           f"{final_size} not in {bounds}")
    print(f"event log: {log_size} bytes, {len(events) + 1} events, algorithms {pairs}; "
          f"final events at copy time {final_size} bytes, now {final_count} events")
    return harness.finish(row, c, console[-3000:] + err, False)


def main():
    try:
        return 0 if run() else 1
    except harness.Failure as e:
        print(f"FAIL uefi_tpm_log: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
