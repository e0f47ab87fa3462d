#!/usr/bin/env python3
"""Writes golden.rom, a small plain image with one block of every type and
payload coding, and golden-x/, the files extraction must write for the blocks
whose payload is stored or LZMA-coded (the scrambled ones are checked by the
test itself). Laid out byte by byte from the image format; run once, by hand:

    python3 tests/info/make_golden.py tests/info
"""
import lzma
import os
import struct
import sys
import zlib

ROM_MAGIC = 0xAD24EC0B
BLK_MAGIC = 0xEB9F56C9


def text(s, n):
    b = s.encode()
    return b[:n] + b"\0" * (n - len(b[:n]))


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def sum32(data):
    return sum(data) & 0xFFFFFFFF


def lzma_alone(data):
    f = [{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16, "lc": 3, "lp": 0, "pb": 2}]
    return lzma.compress(data, format=lzma.FORMAT_ALONE, filters=f)


def rle(data_runs):
    """Run-length block: records (count, byte) runs or (bytes,) literals."""
    recs = b""
    unpacked = b""
    n = 0
    for r in data_runs:
        if isinstance(r, tuple):
            count, byte = r
            recs += struct.pack("<HBB", count, 2, 0xFF) + bytes([byte])
            unpacked += bytes([byte]) * count
        else:
            recs += struct.pack("<HBB", len(r), 1, 0xFF) + r
            unpacked += r
        n += 1
    hdr = struct.pack("<12I", 0x8D1A925C, 1, 48, 0, crc(unpacked), 0, len(unpacked),
                      48 + len(recs), n, 10, 1024, 4)
    return hdr + recs


def block(btype, bid, name, version, cypher, data_type, flags, kind, payload, bad_verify=False):
    length = len(payload)
    total = 128 + ((length + 15) & ~15)
    if kind == 1:
        verify = crc(payload)
    elif kind == 2:
        verify = sum32(payload)
    else:
        verify = 0xFFFFFFFF
    if bad_verify:
        verify ^= 1
    h = struct.pack(">10I", BLK_MAGIC, 128, 0, 1, flags | kind << 8, length, total, verify, btype, bid)
    h += text(name, 16) + text(version, 24) + struct.pack(">2I", cypher, data_type) + b"\0" * 40
    assert len(h) == 128
    h = h[:8] + struct.pack(">I", crc(h)) + h[12:]
    return h + payload + b"\0" * (total - 128 - length)


def main(outdir):
    story = b"The phone boots, the kernel starts, the root file system mounts.\n" * 5
    tool = b"#!/bin/sh\necho tool\n" * 3
    blocks = [
        # type, id, name, version, cypher, data, flags, kind, payload, expected extract
        (0, 0, "plain", "v0", 0, 0, 0, 1, b"stored as it is\n", None),
        (1, 1, "boot", "1.0", 1, 0, 0, 2, lzma_alone(story), story),
        (2, 2, "tool", "", 2, 2, 2, 0, rle([(12, 0x41), b"xyz"]), None),
        (3, 3, "files", "3.3", 3, 0, 0, 1, bytes(range(70)), "cypher3"),
        (4, 7, "kernel", "4.19.1", 4, 0, 1, 1, bytes((i * 7) & 0xFF for i in range(130)), "cypher4"),
        (5, 8, "rfs-oob", "", 128, 0, 0, 0, b"A" * 20, None),
        (6, 6, "nor", "", 129, 0, 0, 1, b"nor image\n", None),
        (7, 5, "0123456789abcdef", "abcdefghijklmnopqrstuvwx", 0, 0, 0, 1, b"#!/bin/sh\n", None),
        (8, 9, "exec", "", 1, 2, 3, 2, lzma_alone(tool), tool),
        (9, 10, "emmc", "", 2, 5, 0, 0, rle([b"emmc", (40, 0)]), None),
        (12, 11, "empty", "", 0, 0, 0, 0, b"", None),
    ]
    data = b""
    os.makedirs(os.path.join(outdir, "golden-x"), exist_ok=True)
    for i, b in enumerate(blocks):
        btype, bid, name, ver, cyph, dtype, flags, kind, payload, expect = b
        data += block(btype, bid, name, ver, cyph, dtype, flags, kind, payload, bad_verify=(i == 7))
        if expect != "cypher3" and expect != "cypher4":
            tname = ["none", "bin", "tool", "file", "nand-raw", "nand-oob", "nor-raw", "script",
                     "execute", "emmc-raw"][btype] if btype < 10 else "unknown"
            with open(os.path.join(outdir, "golden-x", "%d-%d-%s-%s" % (i, bid, tname, name)), "wb") as f:
                f.write(payload if expect is None else expect)
    cid = bytearray(16)
    cid[3] = 1
    cid[15] = 255
    h = struct.pack(">9I", ROM_MAGIC, 128, 0, 2, 5, len(data), 0xFFFFFFFF, len(blocks), 42)
    h += text("DESKPHONE-T46U-X", 16) + text("acme", 16) + text("2.0.3.2-rc1", 24)
    h += struct.pack(">2I", 7, 9) + bytes(cid) + b"\0" * 12
    assert len(h) == 128
    h = h[:8] + struct.pack(">I", crc(h)) + h[12:]
    with open(os.path.join(outdir, "golden.rom"), "wb") as f:
        f.write(h + data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
