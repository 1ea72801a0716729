#!/usr/bin/env python3
"""Draws the installer's icon (a mailbox envelope on a rounded tile) as PNGs of
the sizes an .icns holds, with nothing but the standard library, and packs them
with png2icns (Debian's icnsutils) or iconutil (macOS) into AppIcon.icns.

    packaging/macos/make_icon.py            # rewrites AppIcon.png and AppIcon.icns
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = (16, 32, 128, 256, 512)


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


def main():
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for n in SIZES:
            path = os.path.join(tmp, "icon_%d.png" % n)
            with open(path, "wb") as f:
                f.write(png(n))
            paths.append(path)
        shutil.copyfile(paths[-1], os.path.join(HERE, "AppIcon.png"))
        out = os.path.join(HERE, "AppIcon.icns")
        if shutil.which("png2icns"):
            subprocess.run(["png2icns", out] + paths, check=True, stdout=subprocess.DEVNULL)
        elif shutil.which("iconutil"):
            iconset = os.path.join(tmp, "AppIcon.iconset")
            os.mkdir(iconset)
            for n, path in zip(SIZES, paths):
                shutil.copyfile(path, os.path.join(iconset, "icon_%dx%d.png" % (n, n)))
            subprocess.run(["iconutil", "-c", "icns", iconset, "-o", out], check=True)
        else:
            sys.exit("make_icon.py: neither png2icns nor iconutil found")


if __name__ == "__main__":
    main()
