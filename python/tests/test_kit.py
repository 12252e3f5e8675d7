"""Tests of the scripting kit on real exports of the committed fixtures.

Needs the zarvo binary ($ZARVO, or build/zarvo) and the fixtures directory
($ZARVO_FIXTURES, or tests/fixtures of this checkout).
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
KIT = os.path.dirname(HERE)
sys.path.insert(0, KIT)
import zarvo  # noqa: E402
import mvpreview  # noqa: E402

FIXTURES = os.environ.get("ZARVO_FIXTURES", os.path.join(os.path.dirname(KIT), "tests", "fixtures"))
M2V = os.path.join(FIXTURES, "container", "ipb.m2v")
M4V = os.path.join(FIXTURES, "python", "scroll.m4v")
JPG = os.path.join(FIXTURES, "demo.jpg")
PROGRESSIVE = os.path.join(FIXTURES, "jpeg", "progressive.jpg")
EXAMPLES = os.path.join(KIT, "examples")


def read_png(path):
    """Parses a PNG, checking signature and every chunk's CRC; returns (w, h, raw rows)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError("bad PNG signature")
    pos, chunks = 8, []
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        (crc,) = struct.unpack(">I", data[pos + 8 + n:pos + 12 + n])
        if zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            raise AssertionError(f"bad CRC in {kind!r} chunk")
        chunks.append((kind, body))
        pos += 12 + n
    assert chunks[0][0] == b"IHDR" and chunks[-1][0] == b"IEND", [c[0] for c in chunks]
    w, h, depth, colour = struct.unpack(">IIBB", chunks[0][1][:10])
    assert (depth, colour) == (8, 2)
    raw = zlib.decompress(b"".join(b for k, b in chunks if k == b"IDAT"))
    assert len(raw) == h * (1 + 3 * w), "IDAT size does not match IHDR"
    return w, h, raw


class KitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.m2v = zarvo.export(M2V, cls.path("m2v.json"), ["info", "mv", "qscale", "mb", "q_dct"])
        cls.m4v = zarvo.export(M4V, cls.path("m4v.json"), ["info", "mv"])
        cls.jpg = zarvo.export(JPG, cls.path("jpg.json"), ["q_dct", "dqt", "dht"])
        # with q_dct and q_dc selected together only the q_dct object is made
        cls.jpg_dc = zarvo.export(JPG, cls.path("jpg_dc.json"), ["q_dc"])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    # ------------------------------------------------------------ accessors

    def test_mpeg2_accessors(self):
        frames = list(self.m2v.frames())
        self.assertEqual(len(frames), 6)
        self.assertEqual(sorted({f.pict_type for f in frames}), ["B", "I", "P"])
        for f in frames:
            self.assertTrue(f.info.mb_type is not None)
            self.assertEqual(len(f.mb.data), len(f.mb.sizes))
            self.assertTrue(all(isinstance(s, int) for s in f.qscale.slice))
            planes = f.q_dct.scans()[0].planes
            self.assertEqual(len(planes), 3)
        p = next(f for f in frames if f.pict_type == "P")
        self.assertIsNone(p.mv.backward)  # pruned: P pictures have no backward vectors
        pairs = list(p.mv.forward.pairs())
        self.assertTrue(pairs)
        rows, cols = p.mv.forward.shape
        self.assertEqual((rows, cols), (3, 4))  # 64x48 in macroblocks
        for r, c, k, pair in pairs:
            self.assertEqual(len(pair), 2)
        # a coded macroblock's bit string has its coded length
        k = next(i for i, n in enumerate(p.mb.sizes) if n)
        self.assertEqual(len(p.mb.bits(k)), p.mb.sizes[k])

    def test_mpeg4_vectors(self):
        frames = list(self.m4v.frames())
        by_type = {t: [f for f in frames if f.pict_type == t] for t in "IPB"}
        self.assertTrue(all(by_type.values()), [f.pict_type for f in frames])
        for f in by_type["I"]:
            self.assertEqual(f.mv.fields(), [])  # both directions pruned
        for f in by_type["P"]:
            self.assertIsNotNone(f.mv.forward)
            self.assertIsNone(f.mv.backward)
        self.assertTrue(any(f.mv.backward is not None and list(f.mv.backward.pairs()) for f in by_type["B"]))

    def test_jpeg_accessors(self):
        (f,) = list(self.jpg.frames())
        self.assertIsNone(f.pict_type)
        self.assertEqual(len(f.dqt.tables), 2)
        self.assertTrue(all(len(t) == 64 for t in f.dqt.tables))
        classes = [(t.table_class, t.index) for t in f.dht.tables]
        self.assertEqual(sorted(classes), [(0, 0), (0, 1), (1, 0), (1, 1)])
        for t in f.dht.tables:
            self.assertEqual(len(t.bits), 16)
        scan = f.q_dct.scans()[0]
        p, r, c, block = next(scan.cells())
        self.assertEqual(len(block), 64)
        self.assertIn("dc_luma_max", f.q_dct.limits())
        (g,) = list(self.jpg_dc.frames())
        rows = g.q_dc.scans()[0].plane(0)
        self.assertTrue(all(isinstance(v, int) for v in rows[0]))
        self.assertEqual(set(g.q_dc.limits()), {"luma_max", "chroma_max"})

    def test_progressive_scans(self):
        doc = zarvo.export(PROGRESSIVE, self.path("prog.json"), ["q_dc"])
        (f,) = list(doc.frames())
        self.assertIn("scans", f.q_dc.obj)
        self.assertGreaterEqual(len(f.q_dc.scans()), 1)  # only DC scans carry values

    def test_invalid_documents(self):
        bad = self.path("bad.json")
        with open(bad, "w") as fh:
            fh.write("{not json")
        with self.assertRaises(zarvo.ZarvoError):
            zarvo.load(bad)
        with open(bad, "w") as fh:
            json.dump({"frames": []}, fh)
        with self.assertRaises(zarvo.ZarvoError):
            zarvo.load(bad)

    # ------------------------------------------------------------ examples

    def run_example(self, script, source, features, doc, args=()):
        out_doc = self.path(script + ".json")
        subprocess.run([sys.executable, os.path.join(EXAMPLES, script + ".py"), doc, out_doc, *args], check=True)
        ext = os.path.splitext(source)[1]
        out = self.path(script + ext)
        zarvo.apply(source, out_doc, out, features)  # raises on a non-zero status
        self.assertTrue(os.path.getsize(out) > 0)
        with open(source, "rb") as a, open(out, "rb") as b:
            return a.read() != b.read()

    def test_vector_examples(self):
        doc = self.path("m2v.json")
        cases = [
            ("mv_sink_and_rise", ["--period", "4", "--low", "0", "--high", "3"], True),
            ("mv_jitter", ["--amount", "3", "--seed", "5"], True),
            # the fixture scrolls evenly, so averaging may leave every vector as it was
            ("mv_average", ["--frames", "2"], False),
        ]
        for script, args, changes in cases:
            with self.subTest(script=script):
                changed = self.run_example(script, M2V, ["mv"], doc, args)
                if changes:
                    self.assertTrue(changed)

    def test_transfer(self):
        a = zarvo.export(M2V, self.path("a.json"), ["mv"])
        for f in a.frames():
            if f.mv:
                f.mv.map(lambda x, y: (x + 2, y))
        a.save(self.path("a.json"))
        self.assertTrue(self.run_example("mv_transfer", M2V, ["mv"], self.path("m2v.json"),
                                         ["--source", self.path("a.json")]))
        moved = zarvo.load(self.path("mv_transfer.json"))
        first = [p for f in moved.frames() if f.mv and f.mv.forward for _, _, _, p in f.mv.forward.pairs()]
        want = [p for f in a.frames() if f.mv and f.mv.forward for _, _, _, p in f.mv.forward.pairs()]
        self.assertEqual(first, want)

    def test_transfer_grid_mismatch(self):
        src = zarvo.load(self.path("m2v.json"))
        for f in src.frames():
            if f.mv and f.mv.forward:
                f.mv.forward.rows.append(list(f.mv.forward.rows[0]))
        src.save(self.path("taller.json"))
        p = subprocess.run([sys.executable, os.path.join(EXAMPLES, "mv_transfer.py"), self.path("m2v.json"),
                            self.path("x.json"), "--source", self.path("taller.json")],
                           stderr=subprocess.PIPE)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"grids differ", p.stderr)

    def test_jpeg_examples(self):
        self.assertTrue(self.run_example("jpeg_zero_dc_region", JPG, ["q_dc"], self.path("jpg_dc.json"),
                                         ["--rows", "2:6", "--cols", "0:8"]))
        self.assertTrue(self.run_example("jpeg_scale_dqt", JPG, ["dqt"], self.path("jpg.json"), ["--factor", "3"]))
        flat = zarvo.load(self.path("jpeg_zero_dc_region.json"))
        rows = next(flat.frames()).q_dc.scans()[0].plane(0)
        self.assertEqual([rows[r][c] for r in range(2, 6) for c in range(8)], [0] * 32)

    def test_qscale_example(self):
        self.assertTrue(self.run_example("mpeg_qscale_band", M2V, ["qscale"], self.path("m2v.json"),
                                         ["--slices", "1:2", "--add", "8"]))
        edited = zarvo.load(self.path("mpeg_qscale_band.json"))
        orig = zarvo.load(self.path("m2v.json"))
        for a, b in zip(orig.frames(), edited.frames()):
            self.assertEqual(b.qscale.slice[0], a.qscale.slice[0])
            self.assertEqual(b.qscale.slice[1], min(31, a.qscale.slice[1] + 8))

    # ------------------------------------------------------------ preview

    def test_preview_pngs(self):
        out = self.path("preview")
        subprocess.run([sys.executable, os.path.join(KIT, "mvpreview.py"), self.path("m2v.json"), "-o", out,
                        "--frames", "1:4"], check=True, stdout=subprocess.DEVNULL)
        names = sorted(os.listdir(out))
        self.assertEqual(names, ["frame_00001.png", "frame_00002.png", "frame_00003.png"])
        for n in names:
            w, h, raw = read_png(os.path.join(out, n))
            self.assertEqual((w, h), (4 * 16, 3 * 16))
            # arrows were drawn (the label is white; arrows are orange or cyan)
            px = [raw[y * (1 + 3 * w) + 1:(y + 1) * (1 + 3 * w)] for y in range(h)]
            colours = {bytes(r[i:i + 3]) for r in px for i in range(0, len(r), 3)}
            self.assertTrue(colours & {bytes(c) for c in mvpreview.COLOURS.values()}, colours)


if __name__ == "__main__":
    unittest.main()
