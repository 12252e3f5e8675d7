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

Documents of long clips are gigabytes; read and write those frame by frame,
in memory that does not grow with the document:

    with zarvo.stream("in.json") as src, zarvo.Writer("glitched.json", src) as out:
        for frame in src:
            if frame.mv:
                frame.mv.scale(2.0)
            out.write(frame)

Documents are written in the layout zarvo's export prints, so an unedited
document is written back byte for byte.  Standard library only (Python 3.9 or
later); with numpy installed, block arrays and vector fields also give numpy
arrays (``BlockArray.array``, ``VectorField.array``).
"""

import codecs
import json
import os
import shutil
import subprocess
import sys
import tempfile
from typing import Iterator, List, Optional, Sequence, Tuple

# numpy (optional) is imported by the first array view asked for, so that
# reading and writing documents costs no more memory than they need.

__all__ = [
    "Document", "Frame", "VectorField", "MotionVectors", "BlockArray", "Coefficients",
    "QScale", "QuantTables", "HuffmanTable", "HuffmanTables", "Macroblocks", "Info",
    "load", "stream", "StreamReader", "Writer", "dumps_entry", "find_binary", "export", "apply",
    "ZarvoError", "FEATURES",
]

# The features, in the order a frame entry holds them.
FEATURES = ("info", "q_dct", "q_dc", "mv", "qscale", "dqt", "dht", "mb")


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

    def _stream_index(self, stream: Optional[int]) -> Optional[int]:
        if stream is not None:
            return stream
        for i, st in enumerate(self.streams):
            if isinstance(st, dict) and st.get("frames"):
                return i
        return None

    def frame_entries(self, stream: Optional[int] = None) -> list:
        """The raw "frames" list of a stream (default: the first stream with frames)."""
        s = self._stream_index(stream)
        if s is None:
            return []
        try:
            frames = self.streams[s]["frames"]
        except (IndexError, KeyError, TypeError):
            raise ZarvoError(f"{self.path or 'document'}: no stream {s}") from None
        return frames

    def frames(self, stream: Optional[int] = None) -> Iterator["Frame"]:
        """Frames of a stream in document order, wrapped for typed access."""
        s = self._stream_index(stream)
        for i, entry in enumerate(self.frame_entries(stream)):
            if isinstance(entry, dict):
                yield Frame(i, entry, s or 0)

    def save(self, path: str, indent: Optional[int] = None) -> None:
        """Writes the document in the layout of zarvo's export (with `indent`,
        json.dump's layout instead; zarvo reads any valid JSON). The file
        takes its name only once it is complete."""
        for st in self.streams:
            for entry in (st.get("frames") or []) if isinstance(st, dict) else []:
                _commit_views(entry)
        with _AtomicFile(path) as f:
            if indent is not None:
                json.dump(self.root, f, indent=indent, default=_json_default)
                f.write("\n")
            else:
                f.write(_document_text(self.root))


def load(path: str) -> Document:
    """Loads a whole glitch document (for large documents see stream())."""
    with open(path, "rb") as f:
        try:
            root = json.load(f)
        except ValueError as e:
            raise ZarvoError(f"{path}: invalid JSON: {e}") from None
    return Document(root, path)


class _AtomicFile:
    """A text file written beside `path` under a hidden name; it takes the
    name when the block ends without an exception, else it is removed."""

    def __init__(self, path: str):
        self.path = path
        d = os.path.dirname(os.path.abspath(path))
        fd, self.tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".tmp", dir=d)
        try:  # a new file gets the permissions open() would give it
            umask = os.umask(0)
            os.umask(umask)
            os.chmod(self.tmp, 0o666 & ~umask)
        except OSError:
            pass
        self.f = os.fdopen(fd, "w", encoding="utf-8", newline="\n")

    def __enter__(self):
        return self.f

    def __exit__(self, kind, value, tb):
        self.finish(ok=kind is None)
        return False

    def finish(self, ok: bool) -> None:
        if self.f is None:
            return
        f, self.f = self.f, None
        try:
            f.close()
        finally:
            if ok:
                if os.path.exists(self.path):
                    try:
                        os.chmod(self.tmp, os.stat(self.path).st_mode & 0o7777)
                    except OSError:
                        pass
                os.replace(self.tmp, self.path)
            else:
                try:
                    os.unlink(self.tmp)
                except OSError:
                    pass


# ------------------------------------------------------------ streaming reader

_WS = " \t\n\r"


class _Text:
    """Text of a file read in growing pieces: the part not yet consumed is
    kept, so memory holds about one frame entry at a time."""

    CHUNK = 1 << 22

    def __init__(self, f, path):
        self.f = f
        self.path = path
        self.dec = codecs.getincrementaldecoder("utf-8")()
        self.buf = ""
        self.pos = 0
        self.base = 0  # characters consumed before buf[0]
        self.eof = False

    def more(self, at_least: int = 0) -> bool:
        if self.eof:
            return False
        want = max(self.CHUNK, at_least)
        data = self.f.read(want)
        try:
            text = self.dec.decode(data, final=not data)
        except UnicodeDecodeError as e:
            raise ZarvoError(f"{self.path}: not UTF-8 text ({e.reason})") from None
        if not data:
            self.eof = True
        if self.pos:
            self.base += self.pos
            self.buf = self.buf[self.pos:]
            self.pos = 0
        self.buf += text
        return True

    def skip_ws(self) -> None:
        while True:
            buf, n, p = self.buf, len(self.buf), self.pos
            while p < n and buf[p] in _WS:
                p += 1
            self.pos = p
            if p < n or not self.more():
                return

    def peek(self) -> str:
        self.skip_ws()
        return self.buf[self.pos] if self.pos < len(self.buf) else ""

    def fail(self, what: str):
        raise ZarvoError(f"{self.path}: invalid JSON at character {self.base + self.pos}: {what}")

    def expect(self, ch: str) -> None:
        if self.peek() != ch:
            got = self.peek()
            self.fail(f"expected '{ch}', found {repr(got) if got else 'the end of the file'}")
        self.pos += 1

    def separator(self, close: str) -> bool:
        """After a member or element: True when another one follows."""
        c = self.peek()
        if c == ",":
            self.pos += 1
            return True
        if c == close:
            self.pos += 1
            return False
        self.fail(f"expected ',' or '{close}'")

    def value(self, keep_text: bool = False):
        """The next JSON value (and its text when asked)."""
        decoder = _DECODER
        self.skip_ws()
        if self.buf.startswith(_ENTRY_OPENING, self.pos):
            # A frame entry in the export's layout ends at the first "}" of
            # its own indentation: have all of it before it is parsed.
            while self.buf.find(_ENTRY_CLOSING, self.pos) < 0 and self.more(len(self.buf) - self.pos):
                pass
        while True:
            self.skip_ws()
            try:
                v, end = decoder.raw_decode(self.buf, self.pos)
            except json.JSONDecodeError as e:
                truncated = (e.pos + 64 >= len(self.buf) or e.msg.startswith("Unterminated string"))
                if self.eof or not truncated:
                    self.pos = e.pos
                    self.fail(e.msg)
                self.more(len(self.buf) - self.pos)  # at least double what is held
                continue
            if end >= len(self.buf) and not self.eof:
                # a number may go on in the next piece
                self.more(len(self.buf) - self.pos)
                continue
            text = self.buf[self.pos:end] if keep_text else None
            self.pos = end
            return v, text


_DECODER = json.JSONDecoder()
_ENTRY_OPENING = "{\n" + " " * 10 + '"'
_ENTRY_CLOSING = "\n" + " " * 8 + "}"


def stream(path: str) -> "StreamReader":
    """Opens a document to be read frame by frame (see StreamReader)."""
    return StreamReader(path)


class StreamReader:
    """Iterates the frames of every stream of a document, in document order,
    without loading it whole: each Frame carries `.stream` (its stream's
    index) and `.index` (its place in that stream's "frames").

    The members before "streams" ("quil_version", "filename") are in
    `.header` once iteration has begun; `.stream_count` is final when it has
    ended. Use it as a context manager, or call close()."""

    def __init__(self, path: str):
        self.path = path
        self.f = open(path, "rb")
        self.text = _Text(self.f, path)
        self.header = {}
        self.trailer = {}
        self.stream_count = 0
        self.done = False
        self._gen = self._frames()
        self._started = False
        self._pending = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self) -> None:
        if self.f:
            self.f.close()
            self.f = None

    def __iter__(self):
        return self

    def __next__(self) -> "Frame":
        self._started = True
        if self._pending is not None:
            frame, self._pending = self._pending, None
            return frame
        return next(self._gen)

    def start(self) -> None:
        """Reads the document's opening members (done by the first frame;
        the frame read here is the first that iteration gives)."""
        if not self._started:
            self._started = True
            self._pending = next(self._gen, None)

    def _frames(self) -> Iterator["Frame"]:
        t = self.text
        t.expect("{")
        in_header = True
        if t.peek() == "}":
            t.pos += 1
            more = False
        else:
            more = True
        saw_streams = False
        while more:
            key, _ = t.value()
            if not isinstance(key, str):
                t.fail("expected a member name")
            t.expect(":")
            if key == "streams" and not saw_streams:
                saw_streams = True
                in_header = False
                if t.peek() != "[":
                    t.fail('"streams" is not a list')
                yield from self._streams()
            else:
                v, _ = t.value()
                (self.header if in_header else self.trailer)[key] = v
            more = t.separator("}")
        t.skip_ws()
        if t.pos < len(t.buf):
            t.fail("text after the document")
        if not saw_streams:
            raise ZarvoError(f"{self.path}: not a glitch document (no \"streams\" list)")
        self.done = True

    def _streams(self) -> Iterator["Frame"]:
        t = self.text
        t.expect("[")
        if t.peek() == "]":
            t.pos += 1
            return
        s = 0
        while True:
            self.stream_count = s + 1
            if t.peek() != "{":
                t.value()  # not a stream entry: no frames
            else:
                t.pos += 1
                if t.peek() == "}":
                    t.pos += 1
                else:
                    while True:
                        key, _ = t.value()
                        t.expect(":")
                        if key == "frames" and t.peek() == "[":
                            t.pos += 1
                            if t.peek() == "]":
                                t.pos += 1
                            else:
                                k = 0
                                while True:
                                    entry, raw = t.value(keep_text=True)
                                    yield Frame(k, entry, s, raw)
                                    k += 1
                                    if not t.separator("]"):
                                        break
                        else:
                            t.value()
                        if not t.separator("}"):
                            break
            if not t.separator("]"):
                break
            s += 1


# ------------------------------------------------------------ streaming writer

class Writer:
    """Writes a document frame by frame in the layout of zarvo's export.

    `source` (a StreamReader) gives the opening members and the number of
    streams; without it pass `header` ({"filename": ...}) and close(streams=N).
    Frames must come stream by stream, in order; streams without frames are
    written empty. Closing with a source that was not read to its end first
    copies the source's remaining frames unchanged, so stopping early loses
    nothing. The file takes its name only when close() succeeds."""

    def __init__(self, path: str, source: Optional[StreamReader] = None, header: Optional[dict] = None):
        self.path = path
        self.source = source
        self.header = header
        self.file = _AtomicFile(path)
        self.f = self.file.f
        self.stream = -1  # stream whose "frames" list is open
        self.count = 0    # entries written in it
        self.opened = False

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        if kind is None:
            self.close()
        else:
            self.file.finish(ok=False)
        return False

    def _open(self) -> None:
        if self.opened:
            return
        self.opened = True
        header = self.header
        if header is None:
            if self.source is not None:
                self.source.start()
                header = self.source.header
            else:
                header = {}
        out = ["{"]
        for k, v in header.items():
            out.append(_nl(1) + _string(k) + ":")
            _generic(v, 1, out)
            out.append(",")
        out.append(_nl(1) + '"streams":[')
        self.f.write("".join(out))

    def _to_stream(self, s: int) -> None:
        if s < self.stream:
            raise ZarvoError(f"{self.path}: a frame of stream {s} after frames of stream {self.stream}")
        while self.stream < s:
            if self.stream >= 0:
                self.f.write(_nl(3) + "]" + _nl(2) + "},")
            self.stream += 1
            self.count = 0
            self.f.write(_nl(2) + "{" + _nl(3) + '"frames":[')

    def write(self, frame, stream: Optional[int] = None) -> None:
        """Appends a frame (a Frame, or an entry dict with `stream`, default 0)."""
        self._open()
        if isinstance(frame, Frame):
            s = frame.stream if stream is None else stream
            entry, raw = frame.entry, frame.raw
        else:
            s, entry, raw = (stream or 0), frame, None
        self._to_stream(s)
        self.f.write(("," if self.count else "") + _nl(4) + _entry_text(entry, raw))
        self.count += 1

    def close(self, streams: Optional[int] = None) -> None:
        if self.f is None:
            return
        try:
            self._open()
            src = self.source
            if src is not None:
                if src.f is not None and not src.done:
                    for frame in src:  # what was not read yet goes on unchanged
                        self.write(frame)
                if streams is None:
                    streams = src.stream_count
            total = max(streams or 0, self.stream + 1)
            if total > 0:
                self._to_stream(total - 1)
                self.f.write(_nl(3) + "]" + _nl(2) + "}")
                self.f.write(_nl(1) + "]")
            else:
                self.f.write(_nl(1) + "]")
            trailer = src.trailer if src is not None else {}
            out = []
            for k, v in trailer.items():
                out.append("," + _nl(1) + _string(k) + ":")
                _generic(v, 1, out)
            self.f.write("".join(out) + "\n}\n")
        except BaseException:
            self.file.finish(ok=False)
            self.f = None
            raise
        self.file.finish(ok=True)
        self.f = None


# ------------------------------------------------------ the export's layout
#
# zarvo prints documents as json-c's pretty print does (two spaces a level, no
# space around ':'), with the grids of feature values in compact rows: a row
# is "[ " elements joined by ", " " ]", integers of coefficient rows in fields
# of 5 ("% 5d"), quantiser rows 4, vector components 3; null fills a field's
# width plus two (a pair's: nine). A frame entry stands at depth 4.

def _nl(depth: int) -> str:
    return "\n" + "  " * depth


def _string(s: str) -> str:
    return json.dumps(s, ensure_ascii=False).replace("/", "\\/")


def _number(v) -> str:
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(int(v))
    if _loaded_numpy() is not None and isinstance(v, _loaded_numpy().generic):
        return _number(v.item())
    if isinstance(v, float):
        return json.dumps(v)
    return json.dumps(v, ensure_ascii=False, default=_json_default)


def _fields(width: int, null: int) -> dict:
    """value -> its text in a field of `width` (the common range), with None."""
    t = {v: (format(v, f" {width}d") if width > 0 else str(v)) for v in range(-2048, 2048)}
    t[None] = "null".ljust(null)
    return t


_F5 = _fields(5, 7)
_F4 = _fields(4, 6)
_F3 = _fields(3, 5)
_FPLAIN = _fields(0, 4)
_FPAIR_NULL = "null     "


def _field(v, table: dict, width: int) -> str:
    try:
        return table[v]
    except (KeyError, TypeError):
        pass
    if isinstance(v, int) and not isinstance(v, bool):
        return format(v, f" {width}d") if width > 0 else str(v)
    return _number(v)


def _int_row(row, table: dict, width: int) -> str:
    if not row:
        return "[  ]"
    try:
        return "[ " + ", ".join(map(table.__getitem__, row)) + " ]"
    except (KeyError, TypeError):
        return "[ " + ", ".join(_field(v, table, width) for v in row) + " ]"


def _generic(v, d: int, out: list) -> None:
    """json-c's pretty print of any value at depth d."""
    if isinstance(v, dict):
        if not v:
            out.append("{" + _nl(d) + "}")
            return
        out.append("{")
        first = True
        for k, x in v.items():
            out.append(("" if first else ",") + _nl(d + 1) + _string(str(k)) + ":")
            first = False
            _generic(x, d + 1, out)
        out.append(_nl(d) + "}")
    elif isinstance(v, (list, tuple)):
        if not v:
            out.append("[" + _nl(d) + "]")
            return
        out.append("[")
        for i, x in enumerate(v):
            out.append(("," if i else "") + _nl(d + 1))
            _generic(x, d + 1, out)
        out.append(_nl(d) + "]")
    elif isinstance(v, str):
        out.append(_string(v))
    elif _loaded_numpy() is not None and isinstance(v, _loaded_numpy().ndarray):
        _generic(_array_list(v), d, out)
    else:
        out.append(_number(v))


def _list_of(v, d: int, out: list, element) -> None:
    """A list in the library layout whose elements print through `element`."""
    if not isinstance(v, list):
        _generic(v, d, out)
        return
    if not v:
        out.append("[" + _nl(d) + "]")
        return
    out.append("[")
    for i, x in enumerate(v):
        out.append(("," if i else "") + _nl(d + 1))
        element(x, d + 1, out)
    out.append(_nl(d) + "]")


def _object(v, d: int, out: list, members: dict) -> None:
    """An object whose members named in `members` print through their function."""
    if not isinstance(v, dict):
        _generic(v, d, out)
        return
    if not v:
        out.append("{" + _nl(d) + "}")
        return
    out.append("{")
    first = True
    for k, x in v.items():
        out.append(("" if first else ",") + _nl(d + 1) + _string(str(k)) + ":")
        first = False
        fn = members.get(k)
        if fn is None:
            _generic(x, d + 1, out)
        else:
            fn(x, d + 1, out)
    out.append(_nl(d) + "}")


def _compact_elem(x, d, out):
    # an element of a compact coefficient row: an integer, a block or null
    if isinstance(x, list):
        out.append(_int_row(x, _F5, 5))
    else:
        out.append(_field(x, _F5, 5))


def _compact_row(row, d, out):
    if not isinstance(row, list):
        _generic(row, d, out)
    elif not row:
        out.append("[  ]")
    elif all(type(x) is list for x in row):
        out.append("[ " + ", ".join([_int_row(x, _F5, 5) for x in row]) + " ]")
    else:
        parts = []
        for x in row:
            parts.append(_int_row(x, _F5, 5) if isinstance(x, list) else _field(x, _F5, 5))
        out.append("[ " + ", ".join(parts) + " ]")


def _library_row(row, d, out):
    # JPEG q_dct alone: one block per line
    def block(x, d, out):
        out.append(_int_row(x, _F5, 5) if isinstance(x, list) else _number(x))
    _list_of(row, d, out, block)


def _planes(rowfn):
    def planes(v, d, out):
        _list_of(v, d, out, lambda plane, d, out: _list_of(plane, d, out, rowfn))
    return planes


_COMPACT_PLANES = _planes(_compact_row)
_LIBRARY_PLANES = _planes(_library_row)


def _scan(v, d, out):
    # JPEG q_dct exported alone carries the limits of four tables and prints
    # a block per line; every other block array prints a row per line.
    library = isinstance(v, dict) and any(k in v for k in ("dc_luma_max", "dc_chroma_max", "ac_luma_max", "ac_chroma_max"))
    _object(v, d, out, {"data": _LIBRARY_PLANES if library else _COMPACT_PLANES})


def _coef(v, d, out):
    if isinstance(v, dict) and "scans" in v:
        _object(v, d, out, {"scans": lambda s, d, out: _list_of(s, d, out, _scan)})
    else:
        _scan(v, d, out)


def _string_row(row, d, out):
    if not isinstance(row, list):
        _generic(row, d, out)
    elif not row:
        out.append("[  ]")
    else:
        out.append("[ " + ", ".join(_string(x) if isinstance(x, str) else _number(x) for x in row) + " ]")


def _info(v, d, out):
    mb_type = lambda m, d, out: _object(m, d, out, {"data": _planes(_string_row)})  # noqa: E731
    _object(v, d, out, {"mb_type": mb_type})


def _pair(p, table) -> str:
    if isinstance(p, list) and len(p) == 2 and not isinstance(p[0], list) and not isinstance(p[1], list):
        return "[" + _field(0 if p[0] is None else p[0], table, 3) + "," + \
               _field(0 if p[1] is None else p[1], table, 3) + "]"
    return _flat(p)


def _flat(v) -> str:
    out = []
    _generic(v, 0, out)
    return "".join(out).replace("\n", " ")


def _vector_entry(e) -> str:
    if e is None:
        return _FPAIR_NULL
    if isinstance(e, list):
        if len(e) == 2 and not isinstance(e[0], list):
            return _pair(e, _F3)
        if not e:
            return "[  ]"
        return "[ " + ", ".join(_pair(p, _F3) for p in e) + " ]"
    return _number(e)


def _vector_rows(v, d, out):
    def row(r, d, out):
        if not isinstance(r, list):
            _generic(r, d, out)
        elif not r:
            out.append("[  ]")
        else:
            out.append("[ " + ", ".join([_vector_entry(e) for e in r]) + " ]")
    _list_of(v, d, out, row)


def _mv(v, d, out):
    _object(v, d, out, {"forward": _vector_rows, "backward": _vector_rows})


def _plain_row(v, d, out):
    if isinstance(v, list):
        out.append(_int_row(v, _FPLAIN, 0))
    else:
        _generic(v, d, out)


def _qscale(v, d, out):
    def mb(rows, d, out):
        _list_of(rows, d, out, lambda r, d, out: out.append(_int_row(r, _F4, 4)) if isinstance(r, list)
                 else _generic(r, d, out))
    _object(v, d, out, {"slice": _plain_row, "mb": mb})


def _mb(v, d, out):
    _object(v, d, out, {"sizes": _plain_row})


def _dht(v, d, out):
    def table(t, d, out):
        _object(t, d, out, {"bits": lambda b, d, out: _list_of(b, d, out, _plain_row)})
    _object(v, d, out, {"tables": lambda ts, d, out: _list_of(ts, d, out, table)})


_FEATURE_PRINTERS = {
    "info": _info, "q_dct": _coef, "q_dc": _coef, "mv": _mv, "qscale": _qscale,
    "dqt": _generic, "dht": _dht, "mb": _mb,
}

# The packet operations stand after "dts" (the reader takes any order).
_ENTRY_ORDER = ("pts", "dts", "drop", "repeat")


def _entry_parts(entry, d: int, out: list) -> None:
    if not isinstance(entry, dict):
        _generic(entry, d, out)
        return
    _commit_views(entry)
    keys = [k for k in _ENTRY_ORDER if k in entry] + [k for k in entry if k not in _ENTRY_ORDER]
    if not keys:
        out.append("{" + _nl(d) + "}")
        return
    out.append("{")
    for i, k in enumerate(keys):
        out.append(("," if i else "") + _nl(d + 1) + _string(str(k)) + ":")
        fn = _FEATURE_PRINTERS.get(k)
        (fn or _generic)(entry[k], d + 1, out)
    out.append(_nl(d) + "}")


def dumps_entry(entry, depth: int = 4) -> str:
    """A frame entry's text in the export's layout (depth 4: as in a document)."""
    out = []
    _entry_parts(entry, depth, out)
    return "".join(out)


def _entry_text(entry, raw: Optional[str]) -> str:
    # An entry read from an export and left as it was keeps its text.
    if raw is not None and raw.startswith("{" + _nl(5) + '"pts":') and raw.endswith(_nl(4) + "}") \
            and id(entry) not in _VIEWS:
        try:
            if json.loads(raw) == entry:
                return raw
        except (ValueError, TypeError):
            pass
    return dumps_entry(entry, 4)


def _document_text(root: dict) -> str:
    out = ["{"]
    first = True
    for k, v in root.items():
        out.append(("" if first else ",") + _nl(1) + _string(str(k)) + ":")
        first = False
        if k == "streams" and isinstance(v, list):
            def stream(st, d, out):
                _object(st, d, out, {"frames": lambda fr, d, out: _list_of(fr, d, out, _entry_parts)})
            _list_of(v, 1, out, stream)
        else:
            _generic(v, 1, out)
    out.append(_nl(0) + "}\n" if not first else "\n}\n")
    return "".join(out)


def _loaded_numpy():
    return sys.modules.get("numpy")


def _json_default(v):
    np = _loaded_numpy()
    if np is not None:
        if isinstance(v, np.ndarray):
            return _array_list(v)
        if isinstance(v, np.generic):
            return v.item()
    raise TypeError(f"{type(v).__name__} is not a JSON value")


# -------------------------------------------------------- numpy array views
#
# BlockArray.array() and VectorField.array() hand out numpy arrays of the
# values; edits of an array land in the document when its frame is written
# (Writer.write, Document.save) or when Frame.commit() is called.

_VIEWS = {}  # id(frame entry) -> (entry, {id(list viewed): (array, commit)})


def _view(owner, target, make):
    """The array view of `target` (a list inside the frame entry `owner`):
    made by make() -> (array, commit) once, then the same array."""
    if owner is None:
        return make()[0]
    item = _VIEWS.get(id(owner))
    if item is None or item[0] is not owner:
        item = _VIEWS[id(owner)] = (owner, {})
    views = item[1]
    if id(target) not in views:
        views[id(target)] = (target,) + tuple(make())
    return views[id(target)][1]


def _commit_views(entry) -> None:
    item = _VIEWS.pop(id(entry), None)
    if item is not None and item[0] is entry:
        for _, _, commit in item[1].values():
            commit()


def _array_list(a):
    np = _loaded_numpy()
    if np is not None and isinstance(a, np.ma.MaskedArray):
        return a.astype(object).filled(None).tolist()
    return a.tolist()


def _need_numpy():
    try:
        import numpy
    except ImportError:
        raise ZarvoError("numpy is not installed (Debian: apt-get install python3-numpy)") from None
    return numpy


class Frame:
    """One frame entry: timestamps, packet operations and feature values.

    `index` is the entry's place in its stream's "frames" list (apply hands
    entry k to the stream's k-th packet), `stream` the stream's index."""

    def __init__(self, index: int, entry, stream: int = 0, raw: Optional[str] = None):
        self.index = index
        self.entry = entry
        self.stream = stream
        self.raw = raw  # the entry's text as read (streaming reader)

    def _get(self, key):
        return self.entry.get(key) if isinstance(self.entry, dict) else None

    pts = property(lambda self: self._get("pts"))
    dts = property(lambda self: self._get("dts"))

    @property
    def pict_type(self) -> Optional[str]:
        """"I", "P", "B" or "S" when the frame carries info (export "info"
        together with the feature you edit), else None."""
        info = self._get("info")
        return info.get("pict_type") if isinstance(info, dict) else None

    # Packet operations: the packet of this entry is left out of the output
    # ("drop": true), or written N more times right after itself
    # ("repeat": N, 1 <= N <= 1000). One of the two at most.
    @property
    def drop(self) -> bool:
        return self._get("drop") is True

    @drop.setter
    def drop(self, value: bool) -> None:
        self._need_dict()
        if value:
            self.entry.pop("repeat", None)
            self.entry["drop"] = True
        else:
            self.entry.pop("drop", None)

    @property
    def repeat(self) -> int:
        v = self._get("repeat")
        return v if isinstance(v, int) and not isinstance(v, bool) else 0

    @repeat.setter
    def repeat(self, n: int) -> None:
        self._need_dict()
        if isinstance(n, bool) or not isinstance(n, int) or not 0 <= n <= 1000:
            raise ZarvoError(f"frame {self.index}: repeat must be an integer from 0 to 1000, not {n!r}")
        if n:
            self.entry.pop("drop", None)
            self.entry["repeat"] = n
        else:
            self.entry.pop("repeat", None)

    def _need_dict(self):
        if not isinstance(self.entry, dict):
            raise ZarvoError(f"frame {self.index} of stream {self.stream} is not an object")

    def commit(self) -> None:
        """Writes the numpy array views made of this frame back into its entry
        (done by Writer.write and Document.save)."""
        _commit_views(self.entry)

    def _wrap(self, key, cls):
        v = self._get(key)
        return cls(v, self.entry) if isinstance(v, dict) else None

    info = property(lambda self: self._wrap("info", Info))
    mv = property(lambda self: self._wrap("mv", MotionVectors))
    q_dct = property(lambda self: self._wrap("q_dct", Coefficients))
    q_dc = property(lambda self: self._wrap("q_dc", Coefficients))
    qscale = property(lambda self: self._wrap("qscale", QScale))
    dqt = property(lambda self: self._wrap("dqt", QuantTables))
    dht = property(lambda self: self._wrap("dht", HuffmanTables))
    mb = property(lambda self: self._wrap("mb", Macroblocks))

    def __repr__(self):
        keys = [k for k in self.entry if k not in ("pts", "dts")] if isinstance(self.entry, dict) else []
        return f"<Frame {self.stream}:{self.index} {self.pict_type or ''} pts={self.pts} {keys}>"


# ------------------------------------------------------------------ motion vectors

def _is_pair(v) -> bool:
    return isinstance(v, list) and len(v) == 2 and all(isinstance(c, int) for c in v)


class VectorField:
    """One direction of an mv object: rows of macroblock entries.

    An entry is None (no vectors), a pair [x, y], a list of pairs (several
    vectors per macroblock: 4MV, field vectors), or an empty list (the
    macroblock does not use this direction).
    """

    def __init__(self, rows: list, owner=None):
        self.rows = rows
        self.owner = owner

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

    def array(self):
        """The vectors as a numpy array of shape (rows, cols, K, 2), K the
        most vectors a macroblock has (1, 2 for field vectors, 4 for 4MV);
        `counts()` tells how many each macroblock has. Edits of the array
        land in the document when the frame is written; places without a
        vector are 0 in the array and stay as they are in the document."""
        _need_numpy()
        return _view(self.owner, self.rows, self._make_array)

    def counts(self):
        """Vectors per macroblock as a numpy array (rows, cols)."""
        np = _need_numpy()
        rows = self.rows
        cols = max((len(r) for r in rows), default=0)
        n = np.zeros((len(rows), cols), dtype=np.int32)
        for r, line in enumerate(rows):
            for c, e in enumerate(line):
                if _is_pair(e):
                    n[r, c] = 1
                elif isinstance(e, list):
                    n[r, c] = sum(1 for p in e if _is_pair(p))
        return n

    def _make_array(self):
        np = _need_numpy()
        rows = self.rows
        counts = self.counts()
        k = max(1, int(counts.max())) if counts.size else 1
        a = np.zeros(counts.shape + (k, 2), dtype=np.int64)
        places = []
        for r, line in enumerate(rows):
            for c, e in enumerate(line):
                if _is_pair(e):
                    a[r, c, 0] = e
                    places.append((r, c, 0, e))
                elif isinstance(e, list):
                    j = 0
                    for p in e:
                        if _is_pair(p):
                            a[r, c, j] = p
                            places.append((r, c, j, p))
                            j += 1

        def commit():
            for r, c, j, p in places:
                p[0], p[1] = int(a[r, c, j, 0]), int(a[r, c, j, 1])
        return a, commit


class MotionVectors:
    """An mv object: {"forward": rows, "backward": rows} (either may be absent)."""

    def __init__(self, obj: dict, owner=None):
        self.obj = obj
        self.owner = owner

    def _field(self, key):
        rows = self.obj.get(key)
        return VectorField(rows, self.owner) if isinstance(rows, list) else None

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

    def __init__(self, obj: dict, owner=None):
        self.obj = obj
        self.owner = owner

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

    def array(self, plane: int = 0):
        """Plane `plane` as a numpy array: (rows, cols) of integers, or
        (rows, cols, n) of blocks of n coefficients. Edits land in the
        document when the frame is written; elements that are null in the
        document are 0 in the array and stay null."""
        _need_numpy()
        rows = self.planes[plane]
        return _view(self.owner, rows, lambda: self._make_array(plane, rows))

    def _make_array(self, plane, rows):
        np = _need_numpy()
        cols = {len(r) for r in rows if isinstance(r, list)}
        if len(cols) > 1 or any(not isinstance(r, list) for r in rows):
            raise ZarvoError(f"plane {plane} is not a rectangle of elements")
        lengths = {len(e) if isinstance(e, list) else -1 for r in rows for e in r if e is not None}
        if len(lengths) > 1:
            raise ZarvoError(f"plane {plane} mixes integers and blocks, or blocks of different lengths")
        n = lengths.pop() if lengths else -1
        nulls = [(r, c) for r, line in enumerate(rows) for c, e in enumerate(line) if e is None]
        if nulls:
            fill = 0 if n < 0 else [0] * n
            filled = [[fill if e is None else e for e in line] for line in rows]
        else:
            filled = rows
        a = np.array(filled, dtype=np.int64)
        if not rows:
            a = a.reshape((0, 0))

        def commit():
            new = a.tolist()
            for r, c in nulls:
                new[r][c] = None
            rows[:] = new  # in place: the plane list stays the document's
        return a, commit


class Coefficients:
    """q_dct / q_dc of a frame: one block array, or {"scans": [...]} (progressive
    JPEG, or several sequential scans in one packet) with None for scans that
    carry no values."""

    def __init__(self, obj: dict, owner=None):
        self.obj = obj
        self.owner = owner

    def scans(self) -> List[BlockArray]:
        if isinstance(self.obj.get("scans"), list):
            return [BlockArray(s, self.owner) for s in self.obj["scans"] if isinstance(s, dict)]
        return [BlockArray(self.obj, self.owner)]

    def limits(self) -> dict:
        """Table limit keys ("luma_max", "dc_luma_max", ...) of the first scan."""
        s = self.scans()
        return {k: v for k, v in (s[0].obj.items() if s else []) if k != "data"}


class QScale:
    """MPEG-1/2 quantiser codes: {"slice": [...], "mb": rows (optional)}."""

    def __init__(self, obj: dict, owner=None):
        self.obj = obj

    @property
    def slice(self) -> list:
        return self.obj.get("slice") or []

    @property
    def mb(self) -> Optional[list]:
        return self.obj.get("mb")


class QuantTables:
    """dqt: {"data": [table of 64 values in zigzag order, ...]}."""

    def __init__(self, obj: dict, owner=None):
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
    def __init__(self, obj: dict, owner=None):
        self.obj = obj

    @property
    def tables(self) -> List[HuffmanTable]:
        return [HuffmanTable(t) for t in self.obj.get("tables") or [] if isinstance(t, dict)]


class Macroblocks:
    """MPEG-1/2 mb: {"data": [hex string per macroblock], "sizes": [bits]}."""

    def __init__(self, obj: dict, owner=None):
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

    def __init__(self, obj: dict, owner=None):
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
