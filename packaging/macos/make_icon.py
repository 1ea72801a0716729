#!/usr/bin/env python3
"""Draws the installer's icon (a mailbox envelope on a rounded tile) as PNGs of
every size a macOS icon holds, at 1x and 2x, with nothing but the standard
library, and packs them into AppIcon.icns (each entry a PNG, as Finder and
the Dock read them since OS X 10.7).

    packaging/macos/make_icon.py            # rewrites AppIcon.png and AppIcon.icns
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
# icns entry type -> edge in pixels: 16, 32, 128, 256, 512 points at 1x and 2x.
ENTRIES = (
    (b"icp4", 16), (b"ic11", 32),     # 16 pt, @2x
    (b"icp5", 32), (b"ic12", 64),     # 32 pt, @2x
    (b"ic07", 128), (b"ic13", 256),   # 128 pt, @2x
    (b"ic08", 256), (b"ic14", 512),   # 256 pt, @2x
    (b"ic09", 512), (b"ic10", 1024),  # 512 pt, @2x
)


def pixel(x, y, n):
    """RGBA of one pixel of the n x n icon, from coordinates in [0, 1)."""
    u, v = (x + 0.5) / n, (y + 0.5) / n
    # Rounded tile.
    r = 0.2
    cx = min(max(u, r), 1 - r)
    cy = min(max(v, r), 1 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    tile = (32 + int(40 * v), 96 + int(60 * v), 200, 255)
    # Envelope: a light rectangle with a darker flap.
    if 0.2 <= u <= 0.8 and 0.3 <= v <= 0.72:
        flap = v - 0.3 <= 0.42 * (0.5 - abs(u - 0.5)) / 0.5 * 0.55
        edge = abs((v - 0.3) - 0.42 * (0.5 - abs(u - 0.5)) / 0.5 * 0.55) < 0.02
        if edge:
            return (40, 70, 140, 255)
        return (225, 232, 245, 255) if flap else (250, 250, 252, 255)
    return tile


def png(n):
    rows = bytearray()
    for y in range(n):
        rows.append(0)
        for x in range(n):
            rows.extend(pixel(x, y, n))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def icns(pngs):
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in pngs)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    drawn = {}
    for _, n in ENTRIES:
        if n not in drawn:
            drawn[n] = png(n)
    with open(os.path.join(HERE, "AppIcon.png"), "wb") as f:
        f.write(drawn[512])
    with open(os.path.join(HERE, "AppIcon.icns"), "wb") as f:
        f.write(icns([(kind, drawn[n]) for kind, n in ENTRIES]))


if __name__ == "__main__":
    main()
