#!/usr/bin/env python3
"""Renders icon-drawing.json into velmorin.ico: PNG images of 16, 24, 32, 48,
64, 128 and 256 pixels in one icon group. Standard library only; run it after
changing the drawing and commit both files."""
import json
import struct
import sys
import zlib
from pathlib import Path

SIZES = [16, 24, 32, 48, 64, 128, 256]
SAMPLES = 4  # per axis, for smooth edges


def colour(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


def in_rounded_rect(x, y, box, r):
    x0, y0, x1, y1 = box
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_polygon(x, y, pts):
    inside = False
    j = len(pts) - 1
    for i in range(len(pts)):
        xi, yi = pts[i]
        xj, yj = pts[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def shade(shape, x, y):
    """The shape's colour at (x, y), or None outside it."""
    if shape["kind"] == "rounded_rect":
        if not in_rounded_rect(x, y, shape["box"], shape["radius"]):
            return None
        top, bottom = colour(shape["fill_top"]), colour(shape["fill_bottom"])
        y0, y1 = shape["box"][1], shape["box"][3]
        t = (y - y0) / (y1 - y0)
        return tuple(a + (b - a) * t for a, b in zip(top, bottom))
    if shape["kind"] == "polygon":
        return colour(shape["fill"]) if in_polygon(x, y, shape["points"]) else None
    raise ValueError(shape["kind"])


def render(shapes, size):
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    c = None
                    for shape in shapes:
                        c = shade(shape, x, y) or c
                    if c:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            if acc[3]:
                row += bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]),
                              round(255 * acc[3] / n)])
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    here = Path(__file__).resolve().parent
    shapes = json.loads((here / "icon-drawing.json").read_text())["shapes"]
    images = [(s, render(shapes, s)) for s in SIZES]
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else here / "velmorin.ico"
    target.write_bytes(ico(images))


if __name__ == "__main__":
    main()
