#!/usr/bin/env python3
"""Draws the updater's side picture (Side.bmp, 115x229, 24 bits per pixel) and its icon
(ZelvorUpdate.ico, 16/32/48 px). Run it again after changing the drawing; the output is kept in
the repository so that a build needs no Python."""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
GREEN = (0, 128, 64)


def mix(a, b, t):
    return tuple(int(round(x + (y - x) * t)) for x, y in zip(a, b))


def in_z(x, y, left, top, size, stroke):
    """True inside a bold letter Z drawn in the square (left, top, size)."""
    u, v = (x - left) / size, (y - top) / size
    if not (0 <= u <= 1 and 0 <= v <= 1):
        return False
    s = stroke / size
    if v <= s or v >= 1 - s:
        return True
    # the diagonal from the top right to the bottom left
    return abs((1 - u) - v) * math.sqrt(0.5) * 2 <= s * 1.2


def in_arrow(x, y, cx, top, width, height):
    """A downward arrow: a shaft and a head."""
    shaft = width * 0.36
    head_top = top + height * 0.55
    if top <= y < head_top and abs(x - cx) <= shaft / 2:
        return True
    if head_top <= y <= top + height:
        half = (top + height - y) / (height * 0.45) * width / 2
        return abs(x - cx) <= half
    return False


def side_pixel(x, y, w, h):
    t = y / (h - 1)
    base = mix((12, 70, 46), (0, 128, 64), t)
    # soft diagonal light
    glow = max(0.0, 1 - math.hypot(x - w * 0.2, y - h * 0.15) / (w * 1.4))
    base = mix(base, (235, 250, 240), glow * 0.35)
    if in_z(x, y, 22, 34, 70, 14):
        return (250, 252, 250)
    if in_arrow(x, y, w / 2, 130, 44, 60):
        return mix((250, 252, 250), (200, 235, 215), (y - 130) / 60)
    if 196 <= y <= 198 and 20 <= x <= w - 20:
        return (200, 235, 215)
    return base


def write_bmp(path, w, h, pixel):
    row = (w * 3 + 3) & ~3
    data = bytearray()
    for y in range(h - 1, -1, -1):
        line = bytearray()
        for x in range(w):
            r, g, b = pixel(x, y, w, h)
            line += bytes((b, g, r))
        line += b"\0" * (row - w * 3)
        data += line
    header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(data), 0, 0, 14 + 40)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 3780, 3780, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + data)


def icon_pixel(x, y, n):
    """RGBA of the icon at size n: a rounded green tile with a white Z."""
    r = n * 0.2
    cx, cy = min(max(x + 0.5, r), n - r), min(max(y + 0.5, r), n - r)
    if math.hypot(x + 0.5 - cx, y + 0.5 - cy) > r:
        return (0, 0, 0, 0)
    if in_z(x + 0.5, y + 0.5, n * 0.22, n * 0.22, n * 0.56, max(2, n * 0.12)):
        return (255, 255, 255, 255)
    return mix((0, 150, 76), GREEN, y / n) + (255,)


def icon_image(n):
    xor = bytearray()
    for y in range(n - 1, -1, -1):
        for x in range(n):
            r, g, b, a = icon_pixel(x, y, n)
            xor += bytes((b, g, r, a))
    mask_row = ((n + 31) // 32) * 4
    mask = bytearray()
    for y in range(n - 1, -1, -1):
        bits = bytearray(mask_row)
        for x in range(n):
            if icon_pixel(x, y, n)[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    info = struct.pack("<IiiHHIIiiII", 40, n, n * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    return info + xor + mask


def write_ico(path, sizes):
    images = [icon_image(n) for n in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for n, img in zip(sizes, images):
        out += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    with open(path, "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    write_bmp(os.path.join(HERE, "Side.bmp"), 115, 229, side_pixel)
    write_ico(os.path.join(HERE, "ZelvorUpdate.ico"), [16, 32, 48])
