#!/usr/bin/env python3
"""Draws the application logo, logo.png: 72 x 64 pixels, R, G, B, A with straight alpha, and
icon.png, the same picture centred on a transparent 72 x 72 square for desktop menus (icon
themes keep square sizes).

Three links (teal, blue, amber) leave a quay on the left and join into one arrow pointing
right: several links carrying one transfer. Shapes are sampled 4 x 4 per pixel, so edges get
partial alpha. Run it again after changing a shape; it needs only the standard library.
"""
import math
import os
import struct
import zlib

W, H, SS = 72, 64, 4
TEAL, BLUE, AMBER, LIGHT = (0x42, 0xD6, 0xB4), (0x69, 0xA7, 0xFF), (0xEA, 0xB9, 0x69), (0xE7, 0xF0, 0xFF)


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def lane(y0):
    # A lane runs from the quay at (6, y0) and bends into the joint at (44, 32).
    pts = []
    for i in range(33):
        t = i / 32
        x = 6 + 38 * t
        s = 0.5 - 0.5 * math.cos(math.pi * min(1.0, t * 1.15))
        pts.append((x, y0 + (32 - y0) * s))
    return pts


LANES = [(lane(32), BLUE), (lane(12), TEAL), (lane(52), AMBER)]


def shade(x, y):
    """Colour and coverage (0 or 1) of one sample point."""
    # Arrow head: a triangle from the joint to the tip.
    ax, tip = 42.0, 68.0
    if ax <= x <= tip and abs(y - 32) <= (tip - x) * 0.62:
        return LIGHT
    # Quay: a short post on the left that the lanes start from.
    if 2 <= x <= 5 and 8 <= y <= 56:
        return LIGHT
    for pts, colour in LANES:
        for (x0, y0), (x1, y1) in zip(pts, pts[1:]):
            if seg_dist(x, y, x0, y0, x1, y1) <= 3.0:
                return colour
    return None


def render():
    rows = []
    for py in range(H):
        row = bytearray()
        for px in range(W):
            acc = [0, 0, 0]
            n = 0
            for sy in range(SS):
                for sx in range(SS):
                    c = shade(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    if c:
                        n += 1
                        for k in range(3):
                            acc[k] += c[k]
            if n:
                row += bytes([round(acc[0] / n), round(acc[1] / n), round(acc[2] / n),
                              round(255 * n / (SS * SS))])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(rows, w=W, h=H):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    rows = render()
    with open(os.path.join(here, "logo.png"), "wb") as f:
        f.write(png(rows))
    pad = [bytes(4 * W)] * ((W - H) // 2)
    with open(os.path.join(here, "icon.png"), "wb") as f:
        f.write(png(pad + rows + pad, W, W))
