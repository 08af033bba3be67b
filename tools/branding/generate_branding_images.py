#!/usr/bin/env python3
"""Draws the Kestrivan branding images (application icons, mark, wordmark).

Standard library only: shapes are rendered with anti-aliased signed distances
and Gaussian "splats", then written as 8-bit RGBA PNG files.

Usage: generate_branding_images.py [output folder]
(default: source/gui/resources/branding next to this repository's tools/)
"""

import math
import os
import struct
import sys
import zlib

ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512, 1024)
MARK_SIZE = 512
WORDMARK_SIZE = (432, 68)

GOLD = (214, 183, 108)
TEAL = (56, 189, 173)
BLUE = (88, 140, 255)
IVORY = (246, 242, 232)
OUTLINE = (22, 27, 34)
BACKGROUND_TOP = (36, 44, 58)
BACKGROUND_BOTTOM = (13, 17, 23)


class Canvas:
    """Premultiplied RGBA floats in 0..1, composited with "over"."""

    def __init__(self, width, height):
        self.width = width
        self.height = height
        self.pixels = [[0.0, 0.0, 0.0, 0.0] for _ in range(width * height)]

    def blend(self, x, y, color, alpha):
        if alpha <= 0.0:
            return
        alpha = min(alpha, 1.0)
        p = self.pixels[y * self.width + x]
        keep = 1.0 - alpha
        p[0] = color[0] / 255.0 * alpha + p[0] * keep
        p[1] = color[1] / 255.0 * alpha + p[1] * keep
        p[2] = color[2] / 255.0 * alpha + p[2] * keep
        p[3] = alpha + p[3] * keep

    def box(self, x0, y0, x1, y1):
        return (max(0, int(math.floor(x0))), max(0, int(math.floor(y0))),
                min(self.width, int(math.ceil(x1)) + 1), min(self.height, int(math.ceil(y1)) + 1))

    def png_bytes(self):
        rows = bytearray()
        for y in range(self.height):
            rows.append(0)  # filter: none
            for x in range(self.width):
                r, g, b, a = self.pixels[y * self.width + x]
                if a > 0.0:
                    r, g, b = r / a, g / a, b / a
                rows.extend(int(round(max(0.0, min(1.0, c)) * 255)) for c in (r, g, b, a))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 6, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def rounded_square(canvas, inset, radius):
    """A rounded square with a vertical gradient, edges anti-aliased."""
    size = canvas.width
    lo, hi = inset * size, (1.0 - inset) * size
    r = radius * size
    centre = size / 2.0
    half = (hi - lo) / 2.0
    for y in range(canvas.height):
        t = y / max(1, canvas.height - 1)
        color = tuple(BACKGROUND_TOP[i] + (BACKGROUND_BOTTOM[i] - BACKGROUND_TOP[i]) * t for i in range(3))
        for x in range(canvas.width):
            qx = abs(x + 0.5 - centre) - (half - r)
            qy = abs(y + 0.5 - centre) - (half - r)
            outside = math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) - r
            canvas.blend(x, y, color, 0.5 - outside)


def splat(canvas, cx, cy, sx, sy, angle_deg, color, strength):
    """A rotated Gaussian ellipse; centre and sigmas in canvas pixels."""
    angle = math.radians(angle_deg)
    ca, sa = math.cos(angle), math.sin(angle)
    reach = 3.2 * max(sx, sy)
    x0, y0, x1, y1 = canvas.box(cx - reach, cy - reach, cx + reach, cy + reach)
    for y in range(y0, y1):
        dy = y + 0.5 - cy
        for x in range(x0, x1):
            dx = x + 0.5 - cx
            u = (dx * ca + dy * sa) / sx
            v = (-dx * sa + dy * ca) / sy
            canvas.blend(x, y, color, strength * math.exp(-0.5 * (u * u + v * v)))


def strokes(canvas, polylines, half_width, color):
    """Round-capped strokes along polylines given in canvas pixels."""
    segments = []
    for line in polylines:
        segments.extend(zip(line, line[1:]))
    if not segments:
        return
    xs = [p[0] for s in segments for p in s]
    ys = [p[1] for s in segments for p in s]
    pad = half_width + 2
    x0, y0, x1, y1 = canvas.box(min(xs) - pad, min(ys) - pad, max(xs) + pad, max(ys) + pad)
    prepared = []
    for (ax, ay), (bx, by) in segments:
        ex, ey = bx - ax, by - ay
        prepared.append((ax, ay, ex, ey, ex * ex + ey * ey))
    for y in range(y0, y1):
        py = y + 0.5
        for x in range(x0, x1):
            px = x + 0.5
            best = float("inf")
            for ax, ay, ex, ey, length2 in prepared:
                wx, wy = px - ax, py - ay
                t = 0.0 if length2 == 0.0 else max(0.0, min(1.0, (wx * ex + wy * ey) / length2))
                ddx, ddy = wx - ex * t, wy - ey * t
                d2 = ddx * ddx + ddy * ddy
                if d2 < best:
                    best = d2
            canvas.blend(x, y, color, 0.5 - (math.sqrt(best) - half_width))


def arc(cx, cy, rx, ry, start_deg, end_deg, steps=24):
    """Points along an elliptic arc (y grows downwards)."""
    return [(cx + rx * math.cos(math.radians(start_deg + (end_deg - start_deg) * i / steps)),
             cy + ry * math.sin(math.radians(start_deg + (end_deg - start_deg) * i / steps)))
            for i in range(steps + 1)]


def draw_mark(canvas, ox, oy, size):
    """Three splats behind a stroked K, inside the square (ox, oy, size)."""
    def at(u, v):
        return (ox + u * size, oy + v * size)

    splat(canvas, *at(0.36, 0.36), 0.19 * size, 0.100 * size, -40, GOLD, 1.0)
    splat(canvas, *at(0.65, 0.40), 0.18 * size, 0.095 * size, 40, TEAL, 1.0)
    splat(canvas, *at(0.52, 0.67), 0.20 * size, 0.090 * size, -8, BLUE, 0.95)
    k = [
        [at(0.34, 0.24), at(0.34, 0.76)],
        [at(0.68, 0.24), at(0.36, 0.53)],
        [at(0.45, 0.44), at(0.69, 0.76)],
    ]
    # A dark rim keeps the letter readable on light backgrounds too.
    strokes(canvas, k, 0.062 * size, OUTLINE)
    strokes(canvas, k, 0.045 * size, IVORY)


# Stroke letters in a box one unit high (y downwards), with their widths.
LETTERS = {
    "K": (0.70, [[(0, 0), (0, 1)], [(0.70, 0), (0.04, 0.58)], [(0.26, 0.38), (0.70, 1)]]),
    "E": (0.60, [[(0.60, 0), (0, 0), (0, 1), (0.60, 1)], [(0, 0.5), (0.50, 0.5)]]),
    "S": (0.66, [arc(0.33, 0.25, 0.31, 0.25, -25, -270) + arc(0.33, 0.75, 0.31, 0.25, -90, 155)[1:]]),
    "T": (0.70, [[(0, 0), (0.70, 0)], [(0.35, 0), (0.35, 1)]]),
    "R": (0.66, [[(0, 1), (0, 0), (0.36, 0)] + arc(0.36, 0.26, 0.28, 0.26, -90, 90)[1:] + [(0, 0.52)],
                 [(0.30, 0.52), (0.66, 1)]]),
    "I": (0.0, [[(0, 0), (0, 1)]]),
    "V": (0.72, [[(0, 0), (0.36, 1), (0.72, 0)]]),
    "A": (0.72, [[(0, 1), (0.36, 0), (0.72, 1)], [(0.15, 0.64), (0.57, 0.64)]]),
    "N": (0.66, [[(0, 1), (0, 0), (0.66, 1), (0.66, 0)]]),
}


def draw_word(canvas, word, left, top, height, gap, half_width, color):
    x = left
    lines = []
    for letter in word:
        width, polylines = LETTERS[letter]
        for line in polylines:
            lines.append([(x + u * height, top + v * height) for u, v in line])
        x += width * height + gap
    strokes(canvas, lines, half_width, color)


def word_width(word, height, gap):
    return sum(LETTERS[c][0] * height for c in word) + gap * (len(word) - 1)


def icon(size):
    canvas = Canvas(size, size)
    rounded_square(canvas, 0.03, 0.22)
    draw_mark(canvas, 0.06 * size, 0.06 * size, 0.88 * size)
    return canvas


def mark():
    canvas = Canvas(MARK_SIZE, MARK_SIZE)
    draw_mark(canvas, 0, 0, MARK_SIZE)
    return canvas


def wordmark():
    width, height = WORDMARK_SIZE
    canvas = Canvas(width, height)
    cap = 38.0
    half_width = 4.0
    gap = 0.34 * cap
    spacing = 14
    total = height + spacing + 2 * half_width + word_width("KESTRIVAN", cap, gap)
    left = max(0.0, (width - total) / 2.0)
    draw_mark(canvas, left, 0, height)
    text_left = left + height + spacing + half_width
    draw_word(canvas, "KESTRIVAN", text_left, (height - cap) / 2.0, cap, gap, half_width, IVORY)
    return canvas


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default_out = os.path.join(here, "..", "..", "source", "gui", "resources", "branding")
    out = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else default_out)
    os.makedirs(out, exist_ok=True)
    images = [("kestrivan-%d.png" % s, lambda s=s: icon(s)) for s in ICON_SIZES]
    images += [("kestrivan-mark-transparent.png", mark), ("kestrivan-wordmark.png", wordmark)]
    for name, render in images:
        with open(os.path.join(out, name), "wb") as f:
            f.write(render().png_bytes())
        print("wrote", name)


if __name__ == "__main__":
    main()
