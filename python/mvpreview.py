#!/usr/bin/env python3
"""Draw the motion vectors of a glitch document, one PNG per frame.

    python3 mvpreview.py clip.json -o preview/ --frames 10:20

Each macroblock's vectors are drawn as arrows from the macroblock's centre
(several vectors of one macroblock from the centres of its parts): forward
vectors in orange, backward vectors in cyan, on a dark background with a faint
macroblock grid. Vectors are in the codec's units (half or quarter samples);
--scale sets how many pixels one unit is drawn as. Standard library only.
"""
import argparse
import math
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zarvo  # noqa: E402

BACKGROUND = (16, 16, 20)
GRID = (34, 34, 42)
COLOURS = {"forward": (255, 150, 40), "backward": (60, 200, 255)}


class Canvas:
    def __init__(self, width, height):
        self.w, self.h = width, height
        self.px = bytearray(BACKGROUND * (width * height))

    def put(self, x, y, rgb):
        if 0 <= x < self.w and 0 <= y < self.h:
            i = 3 * (y * self.w + x)
            self.px[i:i + 3] = bytes(rgb)

    def line(self, x0, y0, x1, y1, rgb):
        """Bresenham's line from (x0, y0) to (x1, y1)."""
        x0, y0, x1, y1 = int(round(x0)), int(round(y0)), int(round(x1)), int(round(y1))
        dx, dy = abs(x1 - x0), -abs(y1 - y0)
        sx, sy = (1 if x0 < x1 else -1), (1 if y0 < y1 else -1)
        err = dx + dy
        while True:
            self.put(x0, y0, rgb)
            if x0 == x1 and y0 == y1:
                return
            e2 = 2 * err
            if e2 >= dy:
                err += dy
                x0 += sx
            if e2 <= dx:
                err += dx
                y0 += sy

    def arrow(self, x0, y0, x1, y1, rgb):
        self.line(x0, y0, x1, y1, rgb)
        length = math.hypot(x1 - x0, y1 - y0)
        if length < 2:
            self.put(int(round(x0)), int(round(y0)), rgb)
            return
        head = min(4.0, length / 2)
        angle = math.atan2(y1 - y0, x1 - x0)
        for side in (-0.5, 0.5):
            self.line(x1, y1, x1 - head * math.cos(angle + side), y1 - head * math.sin(angle + side), rgb)

    def png(self) -> bytes:
        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        stride = 3 * self.w
        raw = b"".join(b"\x00" + bytes(self.px[y * stride:(y + 1) * stride]) for y in range(self.h))
        ihdr = struct.pack(">IIBBBBB", self.w, self.h, 8, 2, 0, 0, 0)
        return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")


def part_centres(n, cell):
    """Centres of n vectors within a cell: 4 quarters, 2 halves (fields), or the middle."""
    if n == 4:
        q = cell / 4
        return [(q, q), (3 * q, q), (q, 3 * q), (3 * q, 3 * q)]
    if n == 2:
        return [(cell / 2, cell / 4), (cell / 2, 3 * cell / 4)]
    return [(cell / 2, cell / 2)] * max(n, 1)


def draw_frame(frame, cell, scale):
    fields = {k: getattr(frame.mv, k) for k in ("forward", "backward")}
    rows = cols = 0
    for f in fields.values():
        if f is not None:
            r, c = f.shape
            rows, cols = max(rows, r), max(cols, c)
    if not rows or not cols:
        return None
    canvas = Canvas(cols * cell, rows * cell)
    for x in range(0, cols * cell, cell):
        for y in range(rows * cell):
            canvas.put(x, y, GRID)
    for y in range(0, rows * cell, cell):
        for x in range(cols * cell):
            canvas.put(x, y, GRID)
    for key, field in fields.items():
        if field is None:
            continue
        for r, line in enumerate(field.rows):
            for c, entry in enumerate(line):
                if zarvo._is_pair(entry):
                    pairs = [entry]
                elif isinstance(entry, list):
                    pairs = [p for p in entry if zarvo._is_pair(p)]
                else:
                    continue
                for (ox, oy), (vx, vy) in zip(part_centres(len(pairs), cell), pairs):
                    x0, y0 = c * cell + ox, r * cell + oy
                    canvas.arrow(x0, y0, x0 + vx * scale, y0 + vy * scale, COLOURS[key])
    return canvas


def frame_range(text, count):
    if not text:
        return range(count)
    lo, _, hi = text.partition(":")
    return range(int(lo or 0), min(count, int(hi)) if hi else count)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Draw a glitch document's motion vectors as PNG images.")
    ap.add_argument("document", help="document exported with zarvo -f mv -e")
    ap.add_argument("-o", "--output", default="mvpreview", help="directory for the images (default mvpreview/)")
    ap.add_argument("--frames", default="", help="frame indices A:B (default all)")
    ap.add_argument("--stream", type=int, default=None, help="stream index (default: first with frames)")
    ap.add_argument("--cell", type=int, default=16, help="pixels per macroblock (default 16)")
    ap.add_argument("--scale", type=float, default=0.5, help="pixels per vector unit (default 0.5)")
    a = ap.parse_args(argv)
    try:
        doc = zarvo.load(a.document)
        frames = list(doc.frames(a.stream))
    except zarvo.ZarvoError as e:
        sys.exit(f"mvpreview: {e}")
    os.makedirs(a.output, exist_ok=True)
    written = 0
    for i in frame_range(a.frames, len(frames)):
        frame = frames[i]
        canvas = draw_frame(frame, a.cell, a.scale) if frame.mv else None
        if canvas is None:
            continue
        with open(os.path.join(a.output, f"frame_{frame.index:05d}.png"), "wb") as f:
            f.write(canvas.png())
        written += 1
    print(f"mvpreview: {written} image(s) in {a.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
