#!/usr/bin/env python3
"""Draw the motion vectors of a glitch document over the picture.

    python3 mvpreview.py clip.json -o preview/ --frames 10:20
    python3 mvpreview.py clip.json --animate preview.gif --frames 0:50

One PNG per frame (or one animated GIF or APNG of the range with
--animate): each macroblock's vectors are drawn as arrows from its centre
(several vectors of one macroblock from the centres of its parts), forward
vectors in orange, backward vectors in cyan, at the length they move the
picture. The picture comes from the clip the document was exported from
(--video, by default the document's "filename" beside it), decoded by ffmpeg
when it is installed; otherwise the arrows stand on a dark background with a
faint macroblock grid. Each frame is labelled with its number in the
document and its picture type (with -f info exported).

Vector units: half samples, or quarter samples when the MPEG-4 clip's video
object layer sets quarter_sample (read from the clip; --units overrides);
the vertical part of field vectors is in field lines. numpy (and Pillow for
GIF) are used when installed; the standard library alone also works, slower.
"""
import argparse
import math
import os
import shutil
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zarvo  # noqa: E402

BACKGROUND = (16, 16, 20)
GRID = (34, 34, 42)
COLOURS = {"forward": (255, 150, 40), "backward": (60, 200, 255)}
LABEL = (255, 255, 255)
LABEL_BOX = (0, 0, 0)
UNITS = {"half": 0.5, "quarter": 0.25, "full": 1.0}

try:
    import numpy as np
except ImportError:  # the standard-library path below
    np = None


# ----------------------------------------------------------------- the clip

class Bits:
    def __init__(self, data: bytes, pos: int):
        self.data, self.bit = data, pos * 8

    def read(self, n: int) -> int:
        v = 0
        for _ in range(n):
            byte = self.bit >> 3
            if byte >= len(self.data):
                raise EOFError
            v = (v << 1) | ((self.data[byte] >> (7 - (self.bit & 7))) & 1)
            self.bit += 1
        return v


def vol_quarter_sample(vol: bytes) -> bool:
    """quarter_sample of a video object layer (ISO/IEC 14496-2 6.2.3); `vol`
    starts after the layer's start code."""
    b = Bits(vol, 0)
    b.read(1)  # random_accessible_vol
    b.read(8)  # video_object_type_indication
    verid = 1
    if b.read(1):  # is_object_layer_identifier
        verid = b.read(4)
        b.read(3)
    if b.read(4) == 15:  # aspect_ratio_info: extended PAR
        b.read(16)
    if b.read(1):  # vol_control_parameters
        b.read(3)  # chroma_format, low_delay
        if b.read(1):  # vbv_parameters
            b.read(79)
    shape = b.read(2)
    if shape == 3 and verid != 1:
        b.read(4)
    b.read(1)
    resolution = b.read(16)
    b.read(1)
    if b.read(1):  # fixed_vop_rate
        b.read(max(1, (resolution - 1).bit_length()))
    if shape != 2:  # not binary only
        if shape == 0:
            b.read(1 + 13 + 1 + 13 + 1)
        b.read(1)  # interlaced
        b.read(1)  # obmc_disable
        sprite = b.read(1 if verid == 1 else 2)
        if sprite in (1, 2):
            if sprite != 2:
                b.read(13 + 1 + 13 + 1 + 13 + 1 + 13 + 1)
            b.read(6 + 2 + 1)
            if sprite != 2:
                b.read(1)
        if verid != 1 and shape != 0:
            b.read(1)  # sadct_disable
        if b.read(1):  # not_8_bit
            b.read(8)
        if shape == 3:
            b.read(3)
        if b.read(1):  # quant_type
            for _ in range(2):  # intra, then non-intra matrix
                if b.read(1):
                    for _ in range(64):
                        if b.read(8) == 0:
                            break
            if shape == 3:
                raise EOFError  # grayscale matrices: not met in practice
        if verid != 1:
            return bool(b.read(1))
    return False


def clip_units(path: str) -> str:
    """"quarter" when the clip's first MPEG-4 video object layer sets
    quarter_sample, else "half"."""
    try:
        with open(path, "rb") as f:
            data = f.read(1 << 20)
    except OSError:
        return "half"
    i = 0
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0 or i + 4 > len(data):
            return "half"
        if 0x20 <= data[i + 3] <= 0x2F:
            try:
                return "quarter" if vol_quarter_sample(data[i + 4:i + 4 + 512]) else "half"
            except EOFError:
                return "half"
        i += 3


class Pictures:
    """The clip's decoded pictures in display order, from ffmpeg through a pipe."""

    def __init__(self, video: str, stream: int, width: int, height: int):
        cmd = ["ffmpeg", "-v", "error", "-nostdin", "-i", video, "-map", f"0:{stream}", "-fps_mode", "passthrough",
               "-vf", f"scale={width}:{height}", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]
        self.size = width * height * 3
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.index = -1

    def get(self, rank: int):
        """Picture number `rank` (display order), or None past the end."""
        data = None
        while self.index < rank:
            data = self.proc.stdout.read(self.size)
            if len(data) < self.size:
                return None
            self.index += 1
        return data

    def close(self):
        self.proc.stdout.close()
        self.proc.kill()
        self.proc.wait()


# ------------------------------------------------------------------ drawing

# A 3x5 font for the labels: each glyph is five rows of three bits.
FONT = {
    "0": "111101101101111", "1": "010110010010111", "2": "111001111100111", "3": "111001111001111",
    "4": "101101111001001", "5": "111100111001111", "6": "111100111101111", "7": "111001010010010",
    "8": "111101111101111", "9": "111101111001111", "I": "111010010010111", "P": "111101111100100",
    "B": "110101110101110", "S": "111100111001111", "?": "111001011000010", "#": "101111101111101",
    " ": "000000000000000", "D": "110101101101110",
}


def label_pixels(text: str, scale: int):
    """(x, y) of the set pixels of `text`, and its width and height."""
    pts = []
    for n, ch in enumerate(text):
        g = FONT.get(ch, FONT["?"])
        for i, bit in enumerate(g):
            if bit == "1":
                gx, gy = n * 4 + i % 3, i // 3
                for sy in range(scale):
                    for sx in range(scale):
                        pts.append((gx * scale + sx, gy * scale + sy))
    return pts, (4 * len(text) - 1) * scale, 5 * scale


def part_centres(n, cell):
    """Centres of n vectors within a cell: 4 quarters, 2 halves (fields), or the middle."""
    if n == 4:
        q = cell / 4
        return [(q, q), (3 * q, q), (q, 3 * q), (3 * q, 3 * q)]
    if n == 2:
        return [(cell / 2, cell / 4), (cell / 2, 3 * cell / 4)]
    return [(cell / 2, cell / 2)] * max(n, 1)


def vector_segments(frame, cell, unit, scale):
    """{direction: [(x0, y0, x1, y1), ...]}: each vector from the centre of its
    macroblock (or part) to where it points, in pixels of the picture."""
    out = {}
    if not frame.mv:
        return out
    for key in ("forward", "backward"):
        field = getattr(frame.mv, key)
        if field is None:
            continue
        segs = out.setdefault(key, [])
        k = unit * scale
        centres = {n: part_centres(n, cell) for n in (1, 2, 4)}
        for r, line in enumerate(field.rows):
            top = r * cell
            for c, entry in enumerate(line):
                if not isinstance(entry, list) or not entry:
                    continue  # null, or a direction the macroblock does not use
                left = c * cell
                if type(entry[0]) is int:  # one pair
                    if len(entry) == 2 and type(entry[1]) is int:
                        x0, y0 = left + cell / 2, top + cell / 2
                        segs.append((x0, y0, x0 + entry[0] * k, y0 + entry[1] * k))
                    continue
                pairs = [p for p in entry if zarvo._is_pair(p)]
                # two vectors of a macroblock are field vectors: their
                # vertical part is in field lines, two frame lines each
                fy = 2.0 if len(pairs) == 2 else 1.0
                for (ox, oy), (vx, vy) in zip(centres.get(len(pairs)) or part_centres(len(pairs), cell), pairs):
                    x0, y0 = left + ox, top + oy
                    segs.append((x0, y0, x0 + vx * k, y0 + vy * k * fy))
    return out


def heads(x0, y0, x1, y1):
    """The two strokes of an arrow's head (none for arrows under 2 pixels)."""
    length = math.hypot(x1 - x0, y1 - y0)
    if length < 2:
        return []
    head = min(4.0, length / 2)
    angle = math.atan2(y1 - y0, x1 - x0)
    return [(x1, y1, x1 - head * math.cos(angle + s), y1 - head * math.sin(angle + s)) for s in (-0.5, 0.5)]


class StdCanvas:
    """RGB pixels in a bytearray, drawn point by point (standard library)."""

    def __init__(self, width, height, picture=None):
        self.w, self.h = width, height
        if picture is not None:
            self.px = bytearray(picture.translate(DIM))
        else:
            self.px = bytearray(bytes(BACKGROUND) * (width * height))

    def put(self, x, y, rgb):
        if 0 <= x < self.w and 0 <= y < self.h:
            i = 3 * (y * self.w + x)
            self.px[i:i + 3] = bytes(rgb)

    def grid(self, cell):
        stride = 3 * self.w
        n = len(range(0, self.w, cell))
        for y in range(self.h):
            base = y * stride
            if y % cell == 0:
                self.px[base:base + stride] = bytes(GRID) * self.w
                continue
            for ch in range(3):  # every cell-th pixel of the line
                self.px[base + ch:base + stride:3 * cell] = bytes([GRID[ch]]) * n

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

    def segments(self, segs, rgb):
        for s in segs:
            self.line(*s, rgb)
            for h in heads(*s):
                self.line(*h, rgb)

    def label(self, text, scale=2):
        pts, w, h = label_pixels(text, scale)
        for y in range(h + 4):
            for x in range(w + 4):
                self.put(x, y, LABEL_BOX)
        for x, y in pts:
            self.put(x + 2, y + 2, LABEL)

    def rgb(self) -> bytes:
        return bytes(self.px)

    def rows(self) -> bytes:
        """The PNG's filtered scanlines (filter 0)."""
        stride = 3 * self.w
        return b"".join(b"\x00" + bytes(self.px[y * stride:(y + 1) * stride]) for y in range(self.h))


DIM = bytes(v * 9 // 16 for v in range(256))  # the picture under the arrows, darkened


class NumpyCanvas:
    """The same drawing with numpy: all segments of a colour in one step."""

    def __init__(self, width, height, picture=None):
        self.w, self.h = width, height
        if picture is not None:
            self.px = np.frombuffer(picture.translate(DIM), dtype=np.uint8).reshape(height, width, 3).copy()
        else:
            self.px = np.empty((height, width, 3), dtype=np.uint8)
            self.px[:] = BACKGROUND

    def grid(self, cell):
        self.px[::cell, :] = GRID
        self.px[:, ::cell] = GRID

    def segments(self, segs, rgb):
        if not segs:
            return
        s = np.asarray(segs, dtype=np.float64)
        x0, y0, x1, y1 = s.T
        length = np.hypot(x1 - x0, y1 - y0)
        head = np.minimum(4.0, length / 2)
        angle = np.arctan2(y1 - y0, x1 - x0)
        parts = [s]
        long_ = length >= 2
        for side in (-0.5, 0.5):
            hx = x1 - head * np.cos(angle + side)
            hy = y1 - head * np.sin(angle + side)
            parts.append(np.stack([x1, y1, hx, hy], axis=1)[long_])
        s = np.concatenate(parts)
        x0, y0, x1, y1 = s.T
        n = np.ceil(np.maximum(np.abs(x1 - x0), np.abs(y1 - y0))).astype(np.int64) + 1
        which = np.repeat(np.arange(len(n)), n)
        step = np.arange(n.sum()) - np.repeat(np.cumsum(n) - n, n)
        t = step / np.maximum(n - 1, 1)[which]
        xs = np.rint(x0[which] + (x1 - x0)[which] * t).astype(np.int64)
        ys = np.rint(y0[which] + (y1 - y0)[which] * t).astype(np.int64)
        inside = (xs >= 0) & (xs < self.w) & (ys >= 0) & (ys < self.h)
        self.px[ys[inside], xs[inside]] = rgb

    def label(self, text, scale=2):
        pts, w, h = label_pixels(text, scale)
        self.px[:min(h + 4, self.h), :min(w + 4, self.w)] = LABEL_BOX
        for x, y in pts:
            if y + 2 < self.h and x + 2 < self.w:
                self.px[y + 2, x + 2] = LABEL

    def rgb(self) -> bytes:
        return self.px.tobytes()

    def rows(self) -> bytes:
        raw = np.zeros((self.h, 1 + 3 * self.w), dtype=np.uint8)
        raw[:, 1:] = self.px.reshape(self.h, 3 * self.w)
        return raw.tobytes()


def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(canvas, level=1) -> bytes:
    ihdr = struct.pack(">IIBBBBB", canvas.w, canvas.h, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", ihdr) + _chunk(b"IDAT", zlib.compress(canvas.rows(), level)) + \
        _chunk(b"IEND", b"")


class APNGWriter:
    """An animated PNG written frame by frame (acTL, then fcTL + IDAT/fdAT)."""

    def __init__(self, path, frames, fps):
        self.f = open(path, "wb")
        self.frames, self.fps, self.seq, self.n = frames, fps, 0, 0

    def add(self, canvas):
        if self.n == 0:
            self.f.write(b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", struct.pack(">IIBBBBB", canvas.w, canvas.h, 8, 2, 0, 0, 0)))
            self.f.write(_chunk(b"acTL", struct.pack(">II", self.frames, 0)))
        self.f.write(_chunk(b"fcTL", struct.pack(">IIIIIHHBB", self.seq, canvas.w, canvas.h, 0, 0, 1, self.fps, 0, 0)))
        self.seq += 1
        data = zlib.compress(canvas.rows(), 6)
        if self.n == 0:
            self.f.write(_chunk(b"IDAT", data))
        else:
            self.f.write(_chunk(b"fdAT", struct.pack(">I", self.seq) + data))
            self.seq += 1
        self.n += 1

    def close(self):
        self.f.write(_chunk(b"IEND", b""))
        self.f.close()


class GIFWriter:
    """An animated GIF through Pillow (each frame reduced to 256 colours)."""

    def __init__(self, path, frames, fps):
        from PIL import Image  # noqa: F401  (checked before any frame is drawn)
        self.path, self.fps, self.images = path, fps, []

    def add(self, canvas):
        from PIL import Image
        img = Image.frombytes("RGB", (canvas.w, canvas.h), canvas.rgb())
        self.images.append(img.convert("P", palette=Image.ADAPTIVE, colors=256))

    def close(self):
        if self.images:
            self.images[0].save(self.path, save_all=True, append_images=self.images[1:],
                                duration=int(round(1000 / self.fps)), loop=0)


# ---------------------------------------------------------------- the run

def frame_range(text, count):
    if not text:
        return range(count)
    lo, _, hi = text.partition(":")
    return range(int(lo or 0), min(count, int(hi)) if hi else count)


def display_order(frames):
    """Indices of the frames in display order. The document lists frames in
    decoding order: a reference picture (I, P, S) is shown once the next
    reference picture comes, B pictures at once. Without picture types the
    timestamps decide."""
    if frames and all(f.pict_type for f in frames):
        out, held = [], None
        for i, f in enumerate(frames):
            if f.pict_type == "B":
                out.append(i)
            else:
                if held is not None:
                    out.append(held)
                held = i
        if held is not None:
            out.append(held)
        return out
    return sorted(range(len(frames)), key=lambda i: (frames[i].pts if isinstance(frames[i].pts, int) else i, i))


def grid_size(frames):
    rows = cols = 0
    for f in frames:
        for field in f.mv.fields() if f.mv else []:
            r, c = field.shape
            rows, cols = max(rows, r), max(cols, c)
    return rows, cols


def main(argv=None):
    ap = argparse.ArgumentParser(description="Draw a glitch document's motion vectors over the picture, as PNG images "
                                             "or one animation.")
    ap.add_argument("document", help="document exported with zarvo -f info -f mv -e")
    ap.add_argument("-o", "--output", default="mvpreview", help="directory for the images (default %(default)s/)")
    ap.add_argument("--frames", default="", help="frame indices A:B of the document (default: all)")
    ap.add_argument("--stream", type=int, default=None, help="stream index (default: the first with frames)")
    ap.add_argument("--video", default=None,
                    help="the clip the document was exported from (default: its \"filename\" beside the document)")
    ap.add_argument("--no-video", action="store_true", help="draw on a dark background, not on the picture")
    ap.add_argument("--units", choices=["auto", "half", "quarter", "full"], default="auto",
                    help="vector units (default %(default)s: quarter samples when the clip's MPEG-4 header says so, "
                         "else half samples)")
    ap.add_argument("--scale", type=float, default=1.0, help="arrow length over true length (default %(default)s)")
    ap.add_argument("--cell", type=int, default=16, help="pixels per macroblock (default %(default)s)")
    ap.add_argument("--animate", metavar="FILE", default=None,
                    help="write one animation of the frames instead of PNG images: FILE.gif (needs Pillow) or FILE.png "
                         "(an animated PNG)")
    ap.add_argument("--fps", type=int, default=10, help="frames per second of the animation (default %(default)s)")
    ap.add_argument("--stdlib", action="store_true", help="draw without numpy (slower; for comparison)")
    a = ap.parse_args(argv)

    global np
    if a.stdlib:
        np = None
    try:
        doc_path = a.document
        frames = []
        lo, _, hi = a.frames.partition(":")
        lo, hi = int(lo or 0), (int(hi) if hi else None)

        def in_range(i):
            return lo <= i and (hi is None or i < hi)

        with zarvo.stream(doc_path) as src:
            want = a.stream
            for f in src:
                if want is None and isinstance(f.entry, dict):
                    want = f.stream
                if f.stream == want:
                    # kept: what the drawing needs (the document may hold
                    # every feature of a long clip)
                    slim = {"pts": f.pts}
                    if f.pict_type:
                        slim["info"] = {"pict_type": f.pict_type}
                    if in_range(f.index) and isinstance(f.entry, dict) and "mv" in f.entry:
                        slim["mv"] = f.entry["mv"]
                    frames.append(zarvo.Frame(f.index, slim, f.stream))
                elif want is not None and f.stream > want:
                    break
            filename = src.header.get("filename")
    except ValueError:
        sys.exit(f"mvpreview: --frames wants A:B, not {a.frames!r}")
    except zarvo.ZarvoError as e:
        sys.exit(f"mvpreview: {e}")
    chosen = list(frame_range(a.frames, len(frames)))
    rows, cols = grid_size(frames[i] for i in chosen)
    if not rows or not cols:
        sys.exit("mvpreview: no motion vectors in the frames asked for (export with -f mv)")
    cell = a.cell
    width, height = cols * cell, rows * cell

    video = a.video
    if video is None and isinstance(filename, str) and filename != "-":
        guess = os.path.join(os.path.dirname(os.path.abspath(doc_path)), filename)
        video = guess if os.path.isfile(guess) else None
    units = a.units
    if units == "auto":
        units = clip_units(video) if video else "half"
    unit = UNITS[units]
    pictures = None
    if video and not a.no_video and shutil.which("ffmpeg"):
        pictures = Pictures(video, want or 0, width, height)
    rank = {i: r for r, i in enumerate(display_order(frames))}

    canvas_cls = NumpyCanvas if np is not None else StdCanvas
    writer = None
    if a.animate:
        ext = os.path.splitext(a.animate)[1].lower()
        try:
            writer = (GIFWriter if ext == ".gif" else APNGWriter)(a.animate, len(chosen), a.fps)
        except ImportError:
            sys.exit("mvpreview: a GIF needs Pillow (Debian: python3-pil); an animated PNG (.png) does not")
    else:
        os.makedirs(a.output, exist_ok=True)
    # pictures come in display order: draw in that order, one pass of the
    # pipe (an animation shows the frames in that order too)
    todo = sorted(chosen, key=lambda i: rank[i])
    written = 0
    try:
        for i in todo:
            frame = frames[i]
            picture = pictures.get(rank[i]) if pictures else None
            canvas = canvas_cls(width, height, picture)
            if picture is None:
                canvas.grid(cell)
            for key, segs in vector_segments(frame, cell, unit, a.scale).items():
                canvas.segments(segs, COLOURS[key])
            canvas.label(f"{frame.index} {frame.pict_type or '?'}", 1 if width < 320 else 2)
            if writer is not None:
                writer.add(canvas)
            else:
                with open(os.path.join(a.output, f"frame_{frame.index:05d}.png"), "wb") as fh:
                    fh.write(png(canvas))
            written += 1
    finally:
        if pictures:
            pictures.close()
        if writer is not None:
            writer.close()
    where = a.animate if writer is not None else a.output
    print(f"mvpreview: {written} frame(s) in {where} ({units}-sample vectors"
          f"{', over the picture' if pictures else ''})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
