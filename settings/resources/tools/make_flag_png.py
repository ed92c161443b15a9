#!/usr/bin/env python3
"""Writes Flag.png: a 16x16 red pennant on a short grey pole, with a transparent background."""
import struct
import sys
import zlib

SIZE = 16


def pixel(x, y):
    if x == 2 and 1 <= y <= 14:
        return (96, 96, 96, 255)
    if 3 <= x <= 13 and 2 <= y <= 8 and (x - 3) <= 2 * min(y - 2, 8 - y) + 4:
        return (220, 40, 40, 255)
    return (0, 0, 0, 0)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


rows = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(SIZE)) for y in range(SIZE))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
with open(sys.argv[1] if len(sys.argv) > 1 else "Flag.png", "wb") as out:
    out.write(png)
