#!/usr/bin/env python3
"""The image's integrity check, called on a bare machine.

A boot feeds the CRC32 one long word-aligned run (the unpacked kernel) and a
few short header fields; every alignment of the start, every tail length and
the word loop's block edges are reached only here. The built image (small test
kernel) is loaded at its link address, so its offset table is right as
built; shims/crc_calls.S fills the table with xz_crc32_init and calls
xz_crc32 on every start offset 0 to 7 with lengths 0 to 300, on long
buffers and with running values carried in, over random bytes the test
loads. Each result must equal zlib's CRC32 of the same bytes, and the
registers a procedure call keeps must be kept. A fault (a misaligned word
load) takes the vector at 0, which is the image's own first byte: the image
then boots its test kernel, which ends QEMU without the result file.
"""
import os
import random
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import scenarios  # noqa: E402

SHIM_AT = 0x100000
BUF_AT = 0x200000
BUF_BYTES = (1 << 20) + 64
CASES_AT = 0x400000
RESULTS_AT = 0x500000
CPUS = {
    "cortex_a15": "cortex-a15",
    # The oldest processor the image supports: the loop must be ARMv4 code.
    "sa1110": "sa1110",
}


def cases(data):
    """(offset into the buffer, length, running value) and zlib's answer."""
    out = [(o, n, 0) for o in range(8) for n in range(301)]
    out += [(0, 1 << 20, 0), (1, (1 << 20) + 37, 0), (5, 65536 + 3, 0), (7, 4096, 0),
            (2, 100003, 0)]
    # A second call carries the first one's value on, as the decoder does.
    for split in (1, 29, 32, 33, 4097, 150000):
        out.append((3 + split, 300001 - split, zlib.crc32(data[3:3 + split])))
    out.append((6, 77, 0xDEADBEEF))
    return [(o, n, c, zlib.crc32(data[o:o + n], c)) for o, n, c in out]


def run_case(name):
    cpu = CPUS[name]
    image = harness.prepare([scenarios.SMALL])[scenarios.SMALL]
    sym = harness.symbols(image + ".elf")
    work = os.path.join(harness.BUILD, "crc", name)
    os.makedirs(work, exist_ok=True)
    data = random.Random(7).randbytes(BUF_BYTES)
    table = cases(data)
    buf_path, cases_path = os.path.join(work, "buf.bin"), os.path.join(work, "cases.bin")
    with open(buf_path, "wb") as f:
        f.write(data)
    with open(cases_path, "wb") as f:
        for o, n, c, _ in table:
            f.write(struct.pack("<3I", BUF_AT + o, n, c))

    src = os.path.join(HERE, "shims", "crc_calls.S")
    obj, elf, shim = (os.path.join(work, n) for n in ("shim.o", "shim.elf", "shim.bin"))
    harness.run(["arm-none-eabi-gcc", "-c", src, "-o", obj])
    harness.run(["arm-none-eabi-ld", "-T", os.path.join(HERE, "shims", "shim.ld"),
                 "--defsym", f"SHIM_BASE={SHIM_AT:#x}", obj, "-o", elf])
    harness.run(["arm-none-eabi-objcopy", "-O", "binary", elf, shim])
    ssym = harness.symbols(elf)
    blob = bytearray(open(shim, "rb").read())
    init, entry = sym["xz_crc32_init"][0], sym["xz_crc32"][0]
    struct.pack_into("<5I", blob, ssym["params"][0] - SHIM_AT, init, entry, CASES_AT, len(table),
                     RESULTS_AT)
    with open(shim, "wb") as f:
        f.write(blob)

    result_path = os.path.join(work, "crc.bin")
    if os.path.exists(result_path):
        os.unlink(result_path)
    cmd = ["qemu-system-arm", "-M", "none", "-cpu", cpu, "-m", "64", "-nographic",
           "-serial", "none", "-nic", "none", "-semihosting",
           "-device", f"loader,file={image},addr=0,force-raw=on",
           "-device", f"loader,file={buf_path},addr={BUF_AT:#x},force-raw=on",
           "-device", f"loader,file={cases_path},addr={CASES_AT:#x},force-raw=on",
           "-device", f"loader,file={shim},addr={SHIM_AT:#x},force-raw=on",
           "-device", f"loader,addr={SHIM_AT:#x},cpu-num=0"]
    code, _, err = harness.boot(cmd, work, 120)
    c = harness.Checker()
    c.eq("QEMU exit code (3: the result file could not be written)", code, 0)
    got = open(result_path, "rb").read() if os.path.exists(result_path) else b""
    c.eq("result bytes", len(got), 4 * len(table) + 36)
    if len(got) == 4 * len(table) + 36:
        wrong = [(o, n, cin, want, v) for (o, n, cin, want), v
                 in zip(table, struct.unpack_from(f"<{len(table)}I", got))
                 if v != want]
        for o, n, cin, want, v in wrong[:10]:
            c.eq(f"crc of {n} bytes at offset {o} (running value {cin:#x})", v, want)
        c.eq("cases with a wrong crc", len(wrong), 0)
        kept = struct.unpack_from("<9I", got, 4 * len(table))
        want = (init, entry, CASES_AT + 12 * len(table), 0xFFFFFFFF, RESULTS_AT + 4 * len(table),
                0x99999999, 0xAAAAAAAA, 0xBBBBBBBB, ssym["svc_stack_top"][0])
        for reg, g, w in zip(["r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "sp"], kept, want):
            c.eq(f"{reg} kept across the calls", g, w)
    return harness.finish(dict(name=f"crc_{name}"), c, err, False)


if __name__ == "__main__":
    sys.exit(harness.run_cases(sys.argv[1:] or list(CPUS), run_case, "crc_"))
