#!/usr/bin/env python3
"""Draws the window icon: a deep-teal rounded square with a light crescent and
a dot, anti-aliased by supersampling. Writes icons/128x128.png and icons/32x32.png.
Standard library only; run it again after changing the drawing."""
import math
import struct
import zlib
from pathlib import Path

BG = (6, 42, 51)        # #062A33, the page's theme colour
FG = (94, 234, 212)     # light teal
SS = 4                  # samples per axis


def coverage(x, y):
    """Colour and alpha of one point in unit coordinates (0..1)."""
    # Rounded square with corner radius 0.22.
    r = 0.22
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return None
    # Crescent: a disc minus a shifted disc; plus a small dot.
    in_outer = (x - 0.47) ** 2 + (y - 0.5) ** 2 < 0.30 ** 2
    in_inner = (x - 0.58) ** 2 + (y - 0.44) ** 2 < 0.25 ** 2
    in_dot = (x - 0.70) ** 2 + (y - 0.66) ** 2 < 0.065 ** 2
    return FG if (in_outer and not in_inner) or in_dot else BG


def draw(size):
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    c = coverage((px + (sx + 0.5) / SS) / size, (py + (sy + 0.5) / SS) / size)
                    if c is not None:
                        acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]; acc[3] += 255
            n = SS * SS
            a = acc[3] // n
            covered = acc[3] // 255
            if covered:
                row += bytes([acc[0] // covered, acc[1] // covered, acc[2] // covered, a])
            else:
                row += bytes([0, 0, 0, 0])
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    here = Path(__file__).resolve().parent
    for size in (128, 32):
        (here / f"{size}x{size}.png").write_bytes(draw(size))
