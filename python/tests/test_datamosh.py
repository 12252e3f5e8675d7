"""The datamosh kit: drop_keyframes.py, bloom.py and mvpreview.py.

Needs the zarvo binary ($ZARVO, or build/zarvo), ffmpeg and ffprobe, and the
fixtures directory ($ZARVO_FIXTURES, or tests/fixtures of this checkout).
"""
import os
import shutil
import statistics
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
EXAMPLES = os.path.join(KIT, "examples")
HAVE_FFMPEG = bool(shutil.which("ffmpeg") and shutil.which("ffprobe"))


def fixture(name):
    return os.path.join(FIXTURES, name)


def frame_count(path):
    p = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                        "stream=nb_read_frames", "-of", "default=nw=1:nk=1", path], stdout=subprocess.PIPE, check=True)
    return int(p.stdout.strip())


def png_pixels(path):
    """(w, h, rows of RGB bytes) of an 8-bit RGB PNG with filter 0 lines."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, w, h = 8, b"", 0, 0
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = 1 + 3 * w
    assert all(raw[y * stride] == 0 for y in range(h))
    return w, h, [raw[y * stride + 1:(y + 1) * stride] for y in range(h)]


def has_packet_operations():
    """Whether this zarvo applies packet operations: it refuses a repeat
    count that is no integer, where a zarvo without them ignores the key."""
    with tempfile.TemporaryDirectory() as d:
        doc = os.path.join(d, "op.json")
        with open(doc, "w") as f:
            f.write('{"streams":[{"frames":[{"pts":0,"dts":0,"repeat":"x"}]}]}')
        p = subprocess.run([zarvo.find_binary(), "-v", "quiet", fixture("container/ipb.m2v"), "-a", doc,
                            os.path.join(d, "out.m2v")])
        return p.returncode != 0


class DatamoshExamplesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.doc = os.path.join(cls.dir, "ipb.json")
        zarvo.export(fixture("container/ipb.m2v"), cls.doc, ["info", "mv"])  # I P B B I B

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def example(self, script, *args, doc=None):
        out = os.path.join(self.dir, script + ".json")
        p = subprocess.run([sys.executable, os.path.join(EXAMPLES, script + ".py"), doc or self.doc, out, *args],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return p, out

    def ops(self, path):
        return [(f.index, f.pict_type, f.drop, f.repeat) for f in zarvo.load(path).frames() if f.drop or f.repeat]

    def test_drop_keyframes(self):
        cases = [
            ([], [(4, "I", True, 0)]),              # every intra picture after the first
            (["--frames", "0:4"], []),               # the first is kept even inside the range
            (["--frames", "4:5"], [(4, "I", True, 0)]),
            (["--frames", "5:"], []),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                p, out = self.example("drop_keyframes", *args)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(self.ops(out), want)

    def test_bloom(self):
        cases = [
            ([], [(1, "P", False, 10)]),
            (["--frame", "1", "--times", "3"], [(1, "P", False, 3)]),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                p, out = self.example("bloom", *args)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(self.ops(out), want)
        for args, message in [(["--frame", "0"], b"not a P or S picture"), (["--after", "2"], b"no P or S picture"),
                              (["--times", "1001"], b"1 to 1000")]:
            with self.subTest(args=args):
                p, _ = self.example("bloom", *args)
                self.assertNotEqual(p.returncode, 0)
                self.assertIn(message, p.stderr)

    def test_documents_without_picture_types(self):
        bare = os.path.join(self.dir, "mv_only.json")
        zarvo.export(fixture("container/ipb.m2v"), bare, ["mv"])
        for script in ("drop_keyframes", "bloom"):
            with self.subTest(script):
                out = os.path.join(self.dir, script + ".json")
                if os.path.exists(out):
                    os.unlink(out)
                p, out = self.example(script, doc=bare)
                self.assertNotEqual(p.returncode, 0)
                self.assertIn(b"-f info", p.stderr)
                self.assertFalse(os.path.exists(out))

    @unittest.skipUnless(HAVE_FFMPEG, "ffmpeg is not installed")
    @unittest.skipUnless(has_packet_operations(), "this zarvo does not apply packet operations")
    def test_outputs_play_with_the_frames_expected(self):
        # the packet operations applied by zarvo: the output decodes with as
        # many pictures as the operations leave
        cases = [
            ("container/ipb.m2v", "drop_keyframes"), ("container/ipb.m2v", "bloom"),
            ("mpeg12/ipb_m1v.avi", "drop_keyframes"), ("mpeg12/ipb_m1v.avi", "bloom"),
            ("mpeg4/ip.m4v", "drop_keyframes"), ("mpeg4/resync.avi", "bloom"),
            # a raw MPEG-4 stream's copies get times of their own; the B-VOP
            # after the repeated P-VOP loses its later reference and goes
            ("python/scroll.m4v", "bloom", 1),
        ]
        for source, script, *lost in cases:
            with self.subTest(source=source, script=script):
                src = fixture(source)
                doc = os.path.join(self.dir, "src.json")
                zarvo.export(src, doc, ["info"])
                frames = list(zarvo.load(doc).frames())
                n = frame_count(src)
                args, want = {
                    "drop_keyframes": ([], n - sum(1 for f in frames[1:] if f.pict_type == "I")),
                    "bloom": (["--times", "4"], n + 4),
                }[script]
                want -= sum(lost)
                p, out = self.example(script, *args, doc=doc)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertTrue(self.ops(out))
                result = os.path.join(self.dir, script + os.path.splitext(source)[1])
                zarvo.apply(src, out, result)
                self.assertEqual(frame_count(result), want)
                if script == "bloom":  # a repeated P picture decodes cleanly
                    err = subprocess.run(["ffmpeg", "-v", "error", "-i", result, "-f", "null", "-"],
                                         stderr=subprocess.PIPE).stderr
                    self.assertEqual(err, b"")
                os.unlink(result)


class PreviewTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def export(self, source, name):
        doc = os.path.join(self.dir, name)
        zarvo.export(fixture(source), doc, ["info", "mv"])
        return doc

    def test_vector_units_from_the_clip(self):
        cases = [("mpeg4/qpel_mv4.m4v", "quarter"), ("mpeg4/gmc_qpel_b.avi", "quarter"),
                 ("python/scroll.m4v", "half"), ("mpeg4/gmc_hpel.m4v", "half"), ("container/ipb.m2v", "half"),
                 ("demo.jpg", "half")]
        for source, units in cases:
            with self.subTest(source):
                self.assertEqual(mvpreview.clip_units(fixture(source)), units)

    def test_vectors_at_true_length(self):
        # both clips scroll 1.92 pixels a frame to the side, and their first
        # two P pictures lie two frames after their references: half- and
        # quarter-sample vectors must come out at the same length in pixels
        # (3 to 4 pixels, as the encoder found it).
        for source in ("python/scroll.m4v", "mpeg4/qpel_mv4.m4v"):
            with self.subTest(source):
                doc = zarvo.load(self.export(source, "len.json"))
                unit = mvpreview.UNITS[mvpreview.clip_units(fixture(source))]
                p_pictures = [f for f in doc.frames() if f.pict_type == "P"][:2]
                lengths = [abs(x1 - x0) for f in p_pictures
                           for x0, y0, x1, y1 in mvpreview.vector_segments(f, 16, unit, 1.0).get("forward", [])]
                self.assertGreater(len(lengths), 10)
                self.assertAlmostEqual(statistics.median(lengths), 3.5, delta=0.8)

    def test_display_order(self):
        class F:
            def __init__(self, t, pts=None):
                self.pict_type, self.pts = t, pts
        self.assertEqual(mvpreview.display_order([F(t) for t in "IPBBIB"]), [0, 2, 3, 1, 5, 4])
        self.assertEqual(mvpreview.display_order([F(t) for t in "IPPS"]), [0, 1, 2, 3])
        self.assertEqual(mvpreview.display_order([F(None, p) for p in (0, 30, 10, 20)]), [0, 2, 3, 1])

    @unittest.skipUnless(HAVE_FFMPEG, "ffmpeg is not installed")
    def test_over_the_picture(self):
        # each image stands on its own picture: its background is closest to
        # the decoded picture of the same frame (display order, not the
        # document's decoding order)
        source = fixture("python/scroll.m4v")
        clip = os.path.join(self.dir, "scroll.m4v")
        shutil.copy(source, clip)
        doc = os.path.join(self.dir, "scroll.json")
        zarvo.export(clip, doc, ["info", "mv"])
        frames = list(zarvo.load(doc).frames())
        for stdlib in ([], ["--stdlib"]):
            with self.subTest(stdlib=stdlib):
                out = os.path.join(self.dir, "over" + "".join(stdlib))
                subprocess.run([sys.executable, os.path.join(KIT, "mvpreview.py"), doc, "-o", out, *stdlib],
                               check=True, stdout=subprocess.DEVNULL)  # the picture found beside the document
                w, h = 96, 64
                raw = subprocess.run(["ffmpeg", "-v", "error", "-i", clip, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                                     stdout=subprocess.PIPE, check=True).stdout
                pictures = [raw[i:i + w * h * 3].translate(mvpreview.DIM) for i in range(0, len(raw), w * h * 3)]
                self.assertEqual(len(pictures), len(frames))
                rank = {i: r for r, i in enumerate(mvpreview.display_order(frames))}
                for f in frames:
                    pw, ph, rows = png_pixels(os.path.join(out, f"frame_{f.index:05d}.png"))
                    self.assertEqual((pw, ph), (w, h))
                    img = b"".join(rows)
                    # below the label: rows 16 on
                    dist = [sum(abs(a - b) for a, b in zip(img[16 * w * 3:], p[16 * w * 3:])) for p in pictures]
                    self.assertEqual(dist.index(min(dist)), rank[f.index], dist)

    @unittest.skipUnless(mvpreview.np is not None, "numpy is not installed")
    def test_both_drawing_paths_agree(self):
        # grid and label pixel for pixel; arrows at the same places (the two
        # line rasterisers may pick a different pixel where a line runs
        # between two)
        segs = [(8, 8, 20.5, 9), (40, 24, 33, 40), (70, 10, 70, 10), (90, 60, 200, 61)]
        canvases = []
        for cls in (mvpreview.StdCanvas, mvpreview.NumpyCanvas):
            c = cls(96, 64)
            c.grid(16)
            c.label("12 P")
            c.segments(segs, (255, 150, 40))
            canvases.append(c.rgb())
        std, fast = canvases
        differ = [i // 3 for i in range(0, len(std), 3) if std[i:i + 3] != fast[i:i + 3]]
        self.assertLess(len(differ), 12, [(p % 96, p // 96) for p in differ])
        orange = [sum(1 for i in range(0, len(c), 3) if c[i:i + 3] == bytes((255, 150, 40))) for c in canvases]
        self.assertGreater(min(orange), 30)
        self.assertLess(abs(orange[0] - orange[1]), 12)

    def test_animation(self):
        doc = self.export("mpeg4/qpel_mv4.m4v", "anim.json")
        out = os.path.join(self.dir, "anim.png")
        subprocess.run([sys.executable, os.path.join(KIT, "mvpreview.py"), doc, "--no-video", "--frames", "1:4",
                        "--animate", out], check=True, stdout=subprocess.DEVNULL)
        with open(out, "rb") as f:
            data = f.read()
        chunks, pos = [], 8
        while pos < len(data):
            (n,) = struct.unpack(">I", data[pos:pos + 4])
            chunks.append((data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]))
            pos += 12 + n
        kinds = [k for k, _ in chunks]
        self.assertEqual(kinds[:2], [b"IHDR", b"acTL"])
        self.assertEqual(struct.unpack(">I", chunks[1][1][:4])[0], 3)
        self.assertEqual((kinds.count(b"fcTL"), kinds.count(b"IDAT"), kinds.count(b"fdAT")), (3, 1, 2))
        seq = [struct.unpack(">I", b[:4])[0] for k, b in chunks if k in (b"fcTL", b"fdAT")]
        self.assertEqual(seq, list(range(len(seq))))
        if HAVE_FFMPEG:
            self.assertEqual(frame_count(out), 3)
        try:
            import PIL  # noqa: F401
        except ImportError:
            return
        gif = os.path.join(self.dir, "anim.gif")
        subprocess.run([sys.executable, os.path.join(KIT, "mvpreview.py"), doc, "--frames", "0:5", "--animate", gif],
                       check=True, stdout=subprocess.DEVNULL)
        if HAVE_FFMPEG:
            self.assertEqual(frame_count(gif), 5)


if __name__ == "__main__":
    unittest.main()


class ReadmeRecipeTest(unittest.TestCase):
    """The README's q_dc recipe, as printed there, on JPEGs of every layout."""

    def recipe(self):
        with open(os.path.join(os.path.dirname(KIT), "README.md"), encoding="utf-8") as f:
            text = f.read()
        start = text.index("```sh\n", text.index("## A glitch workflow")) + len("```sh\n")
        return text[start:text.index("```", start)]

    def test_q_dc_recipe_on_every_kind_of_jpeg(self):
        script = self.recipe()
        self.assertIn("zarvo photo.jpg -f q_dc -e dc.json", script)
        with tempfile.TemporaryDirectory() as d:
            bin_dir = os.path.join(d, "bin")
            os.makedirs(bin_dir)
            os.symlink(os.path.abspath(zarvo.find_binary()), os.path.join(bin_dir, "zarvo"))
            os.symlink(sys.executable, os.path.join(bin_dir, "python3"))
            env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
            # baseline, progressive, components in separate scans, two fields,
            # restart markers, a table that codes only 0
            for name in ("demo.jpg", "jpeg/progressive.jpg", "jpeg/multiscan.jpg", "jpeg/field.jpg",
                         "jpeg/restart.jpg", "jpeg/narrow.jpg"):
                with self.subTest(name):
                    work = os.path.join(d, os.path.basename(name) + ".d")
                    os.makedirs(work)
                    shutil.copy(fixture(name), os.path.join(work, "photo.jpg"))
                    p = subprocess.run(["sh", "-e", "-c", script], cwd=work, env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    self.assertEqual(p.returncode, 0, p.stderr.decode())
                    with open(fixture(name), "rb") as a, open(os.path.join(work, "photo-glitched.jpg"), "rb") as b:
                        self.assertNotEqual(a.read(), b.read())
                    if shutil.which("djpeg"):
                        r = subprocess.run(["djpeg", "-outfile", os.devnull, os.path.join(work, "photo-glitched.jpg")],
                                           stderr=subprocess.PIPE)
                        self.assertEqual(r.returncode, 0, r.stderr)
