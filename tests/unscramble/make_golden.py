#!/usr/bin/env python3
"""Writes the golden pair golden-plain.rom / golden-scrambled.rom: a version 4
image, scramble type 4, two blocks whose data areas are not multiples of 128.
Written from the format alone (its own CRC, scramblers and piece division), so
it does not share code with the tool. Run from this directory."""
import struct
import zlib

X3 = bytes.fromhex("6ef18d490bd98f8a1e743c77bf0c194096a87a6886fa74065146ba3966edb0a2")
A3 = bytes.fromhex("1e7e74aeb553771ce3e2489f5647232eed0feac018313ed78ab0ab20d0151c22")
S4 = bytes.fromhex("7372c708b1992a6bbfc308ab8927de04c5a0a847753af278eb3451d1084db303"
                   "0d9cf35ea5d2482c257d0ffa7e6b7156b489b1e8776539a8449743b916d72963")
X4 = bytes.fromhex("6c5d3e25cdcbb26963fba8f6926a60ccee673ca974cf56583834c3aafc065629"
                   "f85ac62e8bbbea5794ce3732ffef46f2467710769fa386e621147baf48ffec9f")


def c3_encode(b):
    return bytes(((v ^ X3[i % 32]) + A3[i % 32]) & 0xFF for i, v in enumerate(b))


def c4_encode(b):
    p = bytearray(((v - S4[i % 64]) & 0xFF) ^ X4[i % 64] for i, v in enumerate(b))
    start = 0
    while start + 32 <= len(p):
        for k in range(16):
            lo, hi = start + k, start + 31 - k
            a, c = p[lo], p[hi]
            p[hi] = a
            p[lo] = (c - a) & 0xFF
        start += 32
    return bytes(p)


def text(s, n):
    return s.encode()[:n].ljust(n, b"\0")


def hcrc(h, hsize):
    h = bytearray(h)
    h[8:12] = b"\0\0\0\0"
    return zlib.crc32(bytes(h[:hsize])) & 0xFFFFFFFF


def block(btype, bid, name, version, payload, kind):
    length = len(payload)
    total = 128 + ((length + 15) & ~15)
    verify = zlib.crc32(payload) & 0xFFFFFFFF if kind == 1 else 0xFFFFFFFF
    h = bytearray(128)
    struct.pack_into(">IIIIIIIIII", h, 0, 0xEB9F56C9, 128, 0, 1, kind << 8, length, total,
                     verify, btype, bid)
    h[40:56] = text(name, 16)
    h[56:80] = text(version, 24)
    struct.pack_into(">II", h, 80, 0, 0)
    struct.pack_into(">I", h, 8, hcrc(h, 128))
    return bytes(h) + payload + b"\0" * (total - 128 - length)


def rom(blocks):
    h = bytearray(128)
    length = sum(len(b) for b in blocks)
    struct.pack_into(">IIIIIIIII", h, 0, 0xAD24EC0B, 128, 0, 2, 0x13, length, 0xFFFFFFFF,
                     len(blocks), 42)
    h[36:52] = text("deskphone", 16)
    h[52:68] = text("oem", 16)
    h[68:92] = text("9.8.7", 24)
    struct.pack_into(">II", h, 92, 3, 4)
    h[100 + 3] = 1
    h[100 + 15] = 0xFF
    struct.pack_into(">I", h, 8, hcrc(h, 128))
    return bytes(h)


def scramble(img, fmt):
    s = bytearray(img)
    off = 128
    while off + 128 <= len(s):
        bh = struct.unpack_from(">I", s, off + 4)[0]
        total = struct.unpack_from(">I", s, off + 24)[0]
        s[off:off + 128] = c4_encode(s[off:off + 128])
        d = off + bh
        while d < off + total:
            n = min(128, off + total - d)
            s[d:d + n] = c4_encode(s[d:d + n])
            d += n
        off += total
    struct.pack_into(">I", s, 12, fmt)
    s[16:128] = c3_encode(s[16:128])
    struct.pack_into(">I", s, 8, hcrc(s, 128))
    return bytes(s)


payload1 = bytes((i * 7 + 3) & 0xFF for i in range(300))
payload2 = b"golden fixture, second block, 77 bytes of plain text payload for tests!!!!"[:77].ljust(77, b"#")
blocks = [block(4, 7, "kernel", "k-1.0", payload1, 1), block(6, 8, "rfs", "r-2.0", payload2, 2)]
plain = rom(blocks) + b"".join(blocks)
open("golden-plain.rom", "wb").write(plain)
open("golden-scrambled.rom", "wb").write(scramble(plain, (4 << 24) | 4))
