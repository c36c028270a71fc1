#!/usr/bin/env python3
"""Draws the fourteen tray images (44 x 44 RGBA PNG) into src/icons/.

The base picture is a rounded blue square with a white cloud; every state but
the neutral one adds a badge in the lower right corner, with a transparent ring
cut out of the base around it. Edges are anti-aliased by 4 x 4 supersampling.
Run it again after changing a drawing and commit the PNG files it writes.
"""
import math
import os
import struct
import sys
import zlib

SIZE = 44
SUB = 4

TOP = (31, 111, 223)
BOTTOM = (41, 138, 214)
WHITE = (255, 255, 255)
BADGES = {
    1: ((34, 176, 94), 7.0, None),
    3: ((120, 128, 142), 8.0, 'pause'),
    4: ((230, 145, 20), 7.0, None),
    5: ((222, 55, 45), 7.0, None),
}
SPIN = (47, 128, 237)
BADGE_CX, BADGE_CY = 34.0, 33.0


def in_rounded_square(x, y, lo=3.0, hi=35.0, r=8.0):
    if not (lo <= x < hi and lo <= y < hi):
        return False
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_cloud(x, y):
    # One large puff over a wider base with rounded ends.
    if (x - 18.0) ** 2 + (y - 15.5) ** 2 <= 5.5 ** 2:
        return True
    r = 4.5
    cy = 21.5
    cx = min(max(x, 8.0 + r), 29.0 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def base_colour(x, y):
    t = min(max((y - 3.0) / 32.0, 0.0), 1.0)
    return tuple(a + (b - a) * t for a, b in zip(TOP, BOTTOM))


def sample(state, frame, x, y):
    """Colour and alpha (0 or 1) of one sub-sample."""
    d = math.hypot(x - BADGE_CX, y - BADGE_CY)
    badge = None
    if frame is not None:
        badge = (SPIN, 8.0, 'spin')
    elif state in BADGES:
        badge = BADGES[state]
    if badge:
        colour, r, mark = badge
        if d <= r:
            if mark == 'pause' and 29.0 <= y < 37.0 and (30.0 <= x < 33.0 or 35.0 <= x < 38.0):
                return WHITE, 1
            if mark == 'spin' and 3.0 <= d <= 6.0:
                # Clockwise angle from twelve o'clock; the gap turns 45 degrees a frame.
                a = math.degrees(math.atan2(x - BADGE_CX, -(y - BADGE_CY))) % 360.0
                start = 45.0 * frame
                if not ((a - start) % 360.0 < 90.0):
                    return WHITE, 1
            return colour, 1
        if d <= r + 2.0:
            return (0, 0, 0), 0
    if in_rounded_square(x, y):
        if in_cloud(x, y):
            return WHITE, 1
        return base_colour(x, y), 1
    return (0, 0, 0), 0


def draw(state, frame=None):
    rows = []
    for py in range(SIZE):
        row = bytearray([0])
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0]
            cover = 0
            for sy in range(SUB):
                for sx in range(SUB):
                    c, a = sample(state, frame, px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB)
                    if a:
                        cover += 1
                        for i in range(3):
                            acc[i] += c[i]
            if cover:
                row += bytes(int(round(v / cover)) for v in acc)
                row.append(int(round(255 * cover / (SUB * SUB))))
            else:
                row += b'\0\0\0\0'
        rows.append(bytes(row))
    return png(b''.join(rows))


def png(raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xffffffff)
    header = struct.pack('>IIBBBBB', SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(raw, 9))
            + chunk(b'IEND', b''))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', 'src', 'icons')
    images = {'tray-neutral.png': draw(0)}
    for s in range(1, 6):
        images['tray-state-%d.png' % s] = draw(s)
    for f in range(8):
        images['tray-frame-%d.png' % f] = draw(2, f)
    for name, data in images.items():
        with open(os.path.join(out, name), 'wb') as fh:
            fh.write(data)


if __name__ == '__main__':
    main()
