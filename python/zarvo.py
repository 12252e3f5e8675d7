"""Scripting helpers for zarvo glitch documents.

A glitch document is the JSON file that ``zarvo -e`` writes and ``zarvo -a``
reads back.  This module loads and saves documents, walks a stream's frames
and gives typed access to each feature's values, so an edit is a few lines:

    import zarvo
    zarvo.export("in.m2v", "in.json", features=["mv"])
    doc = zarvo.load("in.json")
    for frame in doc.frames():
        if frame.mv:
            frame.mv.scale(2.0)
    doc.save("glitched.json")
    zarvo.apply("in.m2v", "glitched.json", "out.m2v", features=["mv"])

Standard library only (Python 3.9 or later).
"""

import json
import os
import shutil
import subprocess
from typing import Iterator, List, Optional, Sequence, Tuple

__all__ = [
    "Document", "Frame", "VectorField", "MotionVectors", "BlockArray", "Coefficients",
    "QScale", "QuantTables", "HuffmanTable", "HuffmanTables", "Macroblocks", "Info",
    "load", "find_binary", "export", "apply", "ZarvoError",
]


class ZarvoError(RuntimeError):
    """A zarvo run failed, or a document does not have the expected shape."""


# --------------------------------------------------------------------- documents

class Document:
    """A whole glitch document: {"filename", "streams": [{"frames": [...]}]}."""

    def __init__(self, root: dict, path: Optional[str] = None):
        if not isinstance(root, dict) or not isinstance(root.get("streams"), list):
            raise ZarvoError(f"{path or 'document'}: not a glitch document (no \"streams\" list)")
        self.root = root
        self.path = path

    @property
    def filename(self) -> Optional[str]:
        return self.root.get("filename")

    @property
    def streams(self) -> list:
        return self.root["streams"]

    def frame_entries(self, stream: Optional[int] = None) -> list:
        """The raw "frames" list of a stream (default: the first stream with frames)."""
        if stream is None:
            for st in self.streams:
                if isinstance(st, dict) and st.get("frames"):
                    return st["frames"]
            return []
        try:
            frames = self.streams[stream]["frames"]
        except (IndexError, KeyError, TypeError):
            raise ZarvoError(f"{self.path or 'document'}: no stream {stream}") from None
        return frames

    def frames(self, stream: Optional[int] = None) -> Iterator["Frame"]:
        """Frames of a stream in document order, wrapped for typed access."""
        for i, entry in enumerate(self.frame_entries(stream)):
            if isinstance(entry, dict):
                yield Frame(i, entry)

    def save(self, path: str, indent: Optional[int] = None) -> None:
        """Writes the document (compact by default; zarvo reads any valid JSON)."""
        with open(path, "w", encoding="utf-8") as f:
            json.dump(self.root, f, indent=indent)
            f.write("\n")


def load(path: str) -> Document:
    """Loads a glitch document from a file."""
    with open(path, "rb") as f:
        try:
            root = json.load(f)
        except ValueError as e:
            raise ZarvoError(f"{path}: invalid JSON: {e}") from None
    return Document(root, path)


class Frame:
    """One frame entry: timestamps and feature values."""

    def __init__(self, index: int, entry: dict):
        self.index = index
        self.entry = entry

    pts = property(lambda self: self.entry.get("pts"))
    dts = property(lambda self: self.entry.get("dts"))

    @property
    def pict_type(self) -> Optional[str]:
        """"I", "P", "B" or "S" when the frame carries info (export "info"
        together with the feature you edit), else None."""
        info = self.entry.get("info")
        return info.get("pict_type") if isinstance(info, dict) else None

    def _wrap(self, key, cls):
        v = self.entry.get(key)
        return cls(v) if isinstance(v, dict) else None

    info = property(lambda self: self._wrap("info", Info))
    mv = property(lambda self: self._wrap("mv", MotionVectors))
    q_dct = property(lambda self: self._wrap("q_dct", Coefficients))
    q_dc = property(lambda self: self._wrap("q_dc", Coefficients))
    qscale = property(lambda self: self._wrap("qscale", QScale))
    dqt = property(lambda self: self._wrap("dqt", QuantTables))
    dht = property(lambda self: self._wrap("dht", HuffmanTables))
    mb = property(lambda self: self._wrap("mb", Macroblocks))

    def __repr__(self):
        keys = [k for k in self.entry if k not in ("pts", "dts")]
        return f"<Frame {self.index} {self.pict_type or ''} pts={self.pts} {keys}>"


# ------------------------------------------------------------------ motion vectors

def _is_pair(v) -> bool:
    return isinstance(v, list) and len(v) == 2 and all(isinstance(c, int) for c in v)


class VectorField:
    """One direction of an mv object: rows of macroblock entries.

    An entry is None (no vectors), a pair [x, y], a list of pairs (several
    vectors per macroblock: 4MV, field vectors), or an empty list (the
    macroblock does not use this direction).
    """

    def __init__(self, rows: list):
        self.rows = rows

    @property
    def shape(self) -> Tuple[int, int]:
        return len(self.rows), (len(self.rows[0]) if self.rows else 0)

    def entry(self, row: int, col: int):
        return self.rows[row][col]

    def pairs(self) -> Iterator[Tuple[int, int, int, list]]:
        """Yields (row, col, k, pair) for every vector; the pair list is live."""
        for r, line in enumerate(self.rows):
            for c, e in enumerate(line):
                if _is_pair(e):
                    yield r, c, 0, e
                elif isinstance(e, list):
                    for k, p in enumerate(e):
                        if _is_pair(p):
                            yield r, c, k, p

    def map(self, fn) -> None:
        """Replaces every vector (x, y) by fn(x, y) (rounded to integers)."""
        for _, _, _, p in self.pairs():
            x, y = fn(p[0], p[1])
            p[0], p[1] = int(round(x)), int(round(y))


class MotionVectors:
    """An mv object: {"forward": rows, "backward": rows} (either may be absent)."""

    def __init__(self, obj: dict):
        self.obj = obj

    def _field(self, key):
        rows = self.obj.get(key)
        return VectorField(rows) if isinstance(rows, list) else None

    forward = property(lambda self: self._field("forward"))
    backward = property(lambda self: self._field("backward"))

    def fields(self) -> List[VectorField]:
        return [f for f in (self.forward, self.backward) if f is not None]

    def map(self, fn) -> None:
        for f in self.fields():
            f.map(fn)

    def scale(self, factor: float) -> None:
        self.map(lambda x, y: (x * factor, y * factor))


# --------------------------------------------------------------------- block arrays

class BlockArray:
    """{"data": [plane][row][element]} with the object's other keys kept."""

    def __init__(self, obj: dict):
        self.obj = obj

    @property
    def planes(self) -> list:
        return self.obj.get("data") or []

    def plane(self, p: int) -> list:
        return self.planes[p]

    def get(self, plane: int, row: int, col: int):
        return self.planes[plane][row][col]

    def set(self, plane: int, row: int, col: int, value) -> None:
        self.planes[plane][row][col] = value

    def cells(self) -> Iterator[Tuple[int, int, int, object]]:
        """Yields (plane, row, col, element) for every element."""
        for p, rows in enumerate(self.planes):
            for r, line in enumerate(rows):
                for c, v in enumerate(line):
                    yield p, r, c, v


class Coefficients:
    """q_dct / q_dc of a frame: one block array, or {"scans": [...]} (progressive
    JPEG, or several sequential scans in one packet) with None for scans that
    carry no values."""

    def __init__(self, obj: dict):
        self.obj = obj

    def scans(self) -> List[BlockArray]:
        if isinstance(self.obj.get("scans"), list):
            return [BlockArray(s) for s in self.obj["scans"] if isinstance(s, dict)]
        return [BlockArray(self.obj)]

    def limits(self) -> dict:
        """Table limit keys ("luma_max", "dc_luma_max", ...) of the first scan."""
        s = self.scans()
        return {k: v for k, v in (s[0].obj.items() if s else []) if k != "data"}


class QScale:
    """MPEG-1/2 quantiser codes: {"slice": [...], "mb": rows (optional)}."""

    def __init__(self, obj: dict):
        self.obj = obj

    @property
    def slice(self) -> list:
        return self.obj.get("slice") or []

    @property
    def mb(self) -> Optional[list]:
        return self.obj.get("mb")


class QuantTables:
    """dqt: {"data": [table of 64 values in zigzag order, ...]}."""

    def __init__(self, obj: dict):
        self.obj = obj

    @property
    def tables(self) -> List[list]:
        return [t for t in self.obj.get("data") or [] if isinstance(t, list)]


class HuffmanTable:
    """One Huffman table of a dht object: class (0 DC, 1 AC), index and the
    symbols by code length ("bits"[L-1] holds the symbols of length L)."""

    def __init__(self, obj: dict):
        self.obj = obj

    table_class = property(lambda self: self.obj.get("class"))
    index = property(lambda self: self.obj.get("index"))
    bits = property(lambda self: self.obj.get("bits"))

    def symbols(self) -> list:
        return [s for lst in self.bits or [] for s in lst]


class HuffmanTables:
    def __init__(self, obj: dict):
        self.obj = obj

    @property
    def tables(self) -> List[HuffmanTable]:
        return [HuffmanTable(t) for t in self.obj.get("tables") or [] if isinstance(t, dict)]


class Macroblocks:
    """MPEG-1/2 mb: {"data": [hex string per macroblock], "sizes": [bits]}."""

    def __init__(self, obj: dict):
        self.obj = obj

    data = property(lambda self: self.obj.get("data") or [])
    sizes = property(lambda self: self.obj.get("sizes") or [])

    def bits(self, k: int) -> str:
        """Macroblock k as a string of '0'/'1' (its coded length)."""
        h, n = self.data[k], self.sizes[k]
        if not h:
            return ""
        return bin(int(h, 16))[2:].zfill(len(h) * 4)[:n]


class Info:
    """info: {"pict_type", "mb_type": block array of type strings}."""

    def __init__(self, obj: dict):
        self.obj = obj

    pict_type = property(lambda self: self.obj.get("pict_type"))

    @property
    def mb_type(self) -> Optional[BlockArray]:
        v = self.obj.get("mb_type")
        return BlockArray(v) if isinstance(v, dict) else None


# ------------------------------------------------------------------ running zarvo

def find_binary() -> str:
    """The zarvo program: $ZARVO, then build/zarvo of this checkout, then PATH."""
    env = os.environ.get("ZARVO")
    if env:
        return env
    here = os.path.dirname(os.path.abspath(__file__))
    local = os.path.join(os.path.dirname(here), "build", "zarvo")
    if os.access(local, os.X_OK):
        return local
    found = shutil.which("zarvo")
    if found:
        return found
    raise ZarvoError("zarvo not found: build it with 'make demo' or set $ZARVO")


def _run(args: Sequence[str]) -> subprocess.CompletedProcess:
    cmd = [find_binary(), "-hide_banner", "-v", "error", *args]
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    if p.returncode != 0:
        err = p.stderr.decode("utf-8", "replace").strip()
        raise ZarvoError(f"zarvo {' '.join(args)} failed (status {p.returncode}): {err}")
    return p


def _feature_args(features, stream) -> List[str]:
    out = []
    for f in features or []:
        out += ["-f", f if stream is None else f"{f}:{stream}"]
    return out


def export(input_path: str, doc_path: str, features: Optional[Sequence[str]] = None,
           stream: Optional[int] = None, test: bool = True) -> Document:
    """Runs an export and returns the loaded document. Without features the
    decoders' default selection is exported."""
    args = (["-t"] if test else []) + _feature_args(features, stream) + [input_path, "-e", doc_path]
    _run(args)
    return load(doc_path)


def apply(input_path: str, doc_path: str, output_path: str,
          features: Optional[Sequence[str]] = None, stream: Optional[int] = None) -> None:
    """Applies a document to the input and writes the output file."""
    _run(_feature_args(features, stream) + [input_path, "-a", doc_path, "-y", output_path])
