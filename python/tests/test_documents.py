"""Documents in the kit: the export's layout, streaming reading and writing
in bounded memory, numpy array views.

Needs the zarvo binary ($ZARVO, or build/zarvo) and the fixtures directory
($ZARVO_FIXTURES, or tests/fixtures of this checkout).
"""
import json
import os
import resource
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
KIT = os.path.dirname(HERE)
sys.path.insert(0, KIT)
import zarvo  # noqa: E402

FIXTURES = os.environ.get("ZARVO_FIXTURES", os.path.join(os.path.dirname(KIT), "tests", "fixtures"))


def fixture(name):
    return os.path.join(FIXTURES, name)


try:
    import numpy  # noqa: F401
    HAVE_NUMPY = True
except ImportError:
    HAVE_NUMPY = False

# Inputs and feature selections whose exports cover every value shape: block
# arrays of every layout (JPEG q_dct alone prints a block per line, q_dc and
# MPEG q_dct a row per line, {"scans": ...} of progressive and multi-scan
# JPEGs), vector fields with pairs, 4MV and field-vector lists, empty
# directions and nulls, qscale rows, mb strings, tables, empty objects.
LAYOUT_CASES = [
    ("container/ipb.m2v", ["info", "mv", "qscale", "mb", "q_dct"]),
    ("mpeg12/interlaced.m2v", ["info", "mv", "qscale"]),
    ("mpeg4/qpel_mv4.m4v", ["info", "mv"]),
    ("mpeg4/interlaced.m4v", ["info", "mv"]),
    ("mpeg4/qpel_mv4.m4v", ["q_dct", "qscale"]),
    ("h263/h263_sqcif_dquant.avi", ["info", "mv", "q_dct", "qscale"]),
    ("demo.jpg", ["q_dct", "dqt", "dht"]),
    ("demo.jpg", ["q_dct", "q_dc"]),
    ("jpeg/progressive.jpg", ["q_dc", "dqt", "dht"]),
    ("jpeg/progressive.jpg", ["q_dct"]),
    ("jpeg/multiscan.jpg", ["q_dct", "q_dc"]),
    ("stream/pcm_two_mjpeg.avi", ["q_dc"]),  # an audio stream with no frames
]


def export(source, features, path, test=True):
    zarvo.export(fixture(source) if not os.path.isabs(source) else source, path, features, test=test)
    with open(path, encoding="utf-8") as f:
        return f.read()


def stream_copy(src_path, dst_path, reprint=False):
    with zarvo.stream(src_path) as src, zarvo.Writer(dst_path, src) as out:
        for frame in src:
            if reprint:
                frame.raw = None  # print the entry instead of reusing its text
            out.write(frame)


class LayoutTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_unedited_documents_print_as_exported(self):
        # the printer, the whole-document save and the streaming writer all
        # give the exporter's text back, byte for byte
        for source, features in LAYOUT_CASES + [("container/ipb.m2v", ["mv"])]:
            for test_flag in (True, False):
                with self.subTest(source=source, features=features, test=test_flag):
                    path = os.path.join(self.dir, "doc.json")
                    text = export(source, features, path, test=test_flag)
                    zarvo.load(path).save(os.path.join(self.dir, "saved.json"))
                    stream_copy(path, os.path.join(self.dir, "reprinted.json"), reprint=True)
                    stream_copy(path, os.path.join(self.dir, "copied.json"))
                    for name in ("saved.json", "reprinted.json", "copied.json"):
                        with open(os.path.join(self.dir, name), encoding="utf-8") as f:
                            self.assertEqual(f.read(), text, name)

    def test_edited_values_print_as_zarvo_exports_them(self):
        # an edit written by the kit reads exactly like zarvo's export of the
        # output the edit made (the values landed, so the texts must agree)
        def shift_dc(doc):
            for f in doc.frames():
                for scan in f.q_dc.scans():
                    for row in scan.plane(0)[::2]:
                        row[1] = max(-200, min(200, row[1] + 9))

        def double_mv(doc):
            for f in doc.frames():
                if f.mv:
                    f.mv.scale(2)

        for source, features, edit in [("demo.jpg", ["q_dc"], shift_dc),
                                       ("container/ipb.m2v", ["mv"], double_mv),
                                       ("mpeg4/qpel_mv4.m4v", ["mv"], double_mv)]:
            with self.subTest(source=source):
                path = os.path.join(self.dir, "doc.json")
                original = export(source, features, path)
                doc = zarvo.load(path)
                edit(doc)
                edited = os.path.join(self.dir, "edited.json")
                doc.save(edited)
                with open(edited, encoding="utf-8") as f:
                    edited_text = f.read()
                self.assertNotEqual(edited_text, original)
                out_dir = os.path.join(self.dir, "out")
                os.makedirs(out_dir, exist_ok=True)
                out = os.path.join(out_dir, os.path.basename(source))  # the same "filename"
                zarvo.apply(fixture(source), edited, out, features)
                self.assertEqual(export(out, features, os.path.join(self.dir, "again.json")), edited_text)

    def test_packet_operations_print_after_dts(self):
        path = os.path.join(self.dir, "doc.json")
        export("container/ipb.m2v", ["info"], path)
        doc = zarvo.load(path)
        frames = list(doc.frames())
        frames[4].drop = True
        frames[1].repeat = 3
        text = zarvo.dumps_entry(frames[1].entry)
        self.assertTrue(text.startswith('{\n          "pts":144000,\n          "dts":0,\n          "repeat":3,\n'), text)
        frames[1].drop = True  # one operation at most: drop replaces repeat
        self.assertEqual((frames[1].drop, frames[1].repeat, "repeat" in frames[1].entry), (True, 0, False))
        for bad in (-1, 1001, 2.5, True, "3"):
            with self.assertRaises(zarvo.ZarvoError):
                frames[2].repeat = bad


class StreamingTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_frames_of_every_stream_in_order(self):
        path = os.path.join(self.dir, "doc.json")
        export("stream/pcm_two_mjpeg.avi", ["q_dc"], path)
        whole = zarvo.load(path)
        with zarvo.stream(path) as src:
            got = [(f.stream, f.index, f.entry) for f in src]
            self.assertEqual(src.stream_count, len(whole.streams))
            self.assertEqual(src.header["filename"], whole.filename)
        want = [(s, k, e) for s, st in enumerate(whole.streams) for k, e in enumerate(st["frames"])]
        self.assertEqual(got, want)
        self.assertGreater(len({s for s, _, _ in got}), 1)

    def test_document_larger_than_memory(self):
        # a q_dct document of ~100 MB read and written back under a 64 MB
        # address-space limit, byte for byte; json.load of it fails there
        path = os.path.join(self.dir, "doc.json")
        text = export("mpeg12/cbr.m2v", ["q_dct", "qscale"], path)
        start = text.index("\n        {")
        end = text.rindex("\n      ]")
        entries = text[start:end].lstrip(",")
        big = os.path.join(self.dir, "big.json")
        with open(big, "w", encoding="utf-8") as f:
            f.write(text[:start])
            n = 0
            while f.tell() < 100 << 20:
                f.write(("," if n else "") + entries)
                n += 1
            f.write(text[end:])
        limit = 64 << 20
        self.assertGreater(os.path.getsize(big), limit)

        def run(code, *args):
            return subprocess.run(
                [sys.executable, "-c", code, KIT, *args], stderr=subprocess.PIPE,
                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))

        copy = os.path.join(self.dir, "copy.json")
        p = run("import sys; sys.path.insert(0, sys.argv[1]); import zarvo\n"
                "with zarvo.stream(sys.argv[2]) as s, zarvo.Writer(sys.argv[3], s) as w:\n"
                "    for f in s: w.write(f)\n", big, copy)
        self.assertEqual(p.returncode, 0, p.stderr.decode()[-2000:])
        self.assertTrue(self.same_file(big, copy))
        p = run("import sys, json; json.load(open(sys.argv[2]))", big)
        self.assertNotEqual(p.returncode, 0)  # the limit is below what loading it whole takes

    @staticmethod
    def same_file(a, b):
        with open(a, "rb") as fa, open(b, "rb") as fb:
            while True:
                x, y = fa.read(1 << 20), fb.read(1 << 20)
                if x != y:
                    return False
                if not x:
                    return True

    def test_entry_across_read_pieces(self):
        # entries larger than the reader's piece, numbers cut at a piece's end
        path = os.path.join(self.dir, "doc.json")
        text = export("container/ipb.m2v", ["q_dct", "mb"], path)
        old = zarvo._Text.CHUNK
        try:
            for chunk in (1, 7, 4096):
                zarvo._Text.CHUNK = chunk
                out = os.path.join(self.dir, f"c{chunk}.json")
                stream_copy(path, out)
                with open(out, encoding="utf-8") as f:
                    self.assertEqual(f.read(), text, chunk)
        finally:
            zarvo._Text.CHUNK = old

    def test_stopping_early_keeps_the_rest(self):
        path = os.path.join(self.dir, "doc.json")
        text = export("container/ipb.m2v", ["mv"], path)
        out = os.path.join(self.dir, "out.json")
        with zarvo.stream(path) as src, zarvo.Writer(out, src) as w:
            for frame in src:
                w.write(frame)
                break
        with open(out, encoding="utf-8") as f:
            self.assertEqual(f.read(), text)
        # and closing without any frame written
        with zarvo.stream(path) as src, zarvo.Writer(out, src):
            pass
        with open(out, encoding="utf-8") as f:
            self.assertEqual(f.read(), text)
        # a writer that opens before the source is read (a first frame of
        # its own) still sees every source frame, in order
        with zarvo.stream(path) as src, zarvo.Writer(out, src) as w:
            w.write({"pts": 1, "dts": 1})
            copied = []
            for f in src:
                copied.append(f.index)
                w.write(f)
        entries = zarvo.load(path).frame_entries()
        self.assertEqual(copied, list(range(len(entries))))
        self.assertEqual(zarvo.load(out).frame_entries(), [{"pts": 1, "dts": 1}] + entries)

    def test_failures_leave_no_output(self):
        path = os.path.join(self.dir, "doc.json")
        text = export("container/ipb.m2v", ["mv"], path)
        out = os.path.join(self.dir, "out.json")
        with open(out, "w") as f:
            f.write("before")
        with self.assertRaises(KeyError):
            with zarvo.stream(path) as src, zarvo.Writer(out, src) as w:
                for frame in src:
                    w.write(frame)
                    raise KeyError("edit failed")
        with open(out) as f:
            self.assertEqual(f.read(), "before")
        self.assertEqual(sorted(os.listdir(self.dir)), ["doc.json", "out.json"])  # no temporary left
        bad_cases = [
            ("cut", text[:len(text) // 2], "invalid JSON"),
            ("no streams", '{"filename":"a"}', "not a glitch document"),
            ("not JSON", '{"streams":[{"frames":[{"pts":1,}]}]}', "invalid JSON"),
            ("text after", text + "{}", "text after"),
        ]
        for name, body, message in bad_cases:
            with self.subTest(name):
                doc = os.path.join(self.dir, "bad.json")
                with open(doc, "w", encoding="utf-8") as f:
                    f.write(body)
                with self.assertRaises(zarvo.ZarvoError) as e:
                    stream_copy(doc, out)
                self.assertIn(message, str(e.exception))
                with open(out) as f:
                    self.assertEqual(f.read(), "before")

    def test_file_permissions(self):
        # a new document gets what open() gives; an existing one keeps its own
        path = os.path.join(self.dir, "doc.json")
        export("container/ipb.m2v", ["mv"], path)
        umask = os.umask(0o022)
        try:
            new = os.path.join(self.dir, "new.json")
            zarvo.load(path).save(new)
            self.assertEqual(os.stat(new).st_mode & 0o777, 0o644)
            os.chmod(new, 0o600)
            stream_copy(path, new)
            self.assertEqual(os.stat(new).st_mode & 0o777, 0o600)
        finally:
            os.umask(umask)

    def test_writer_without_source(self):
        out = os.path.join(self.dir, "out.json")
        with zarvo.Writer(out, header={"filename": "a/b.m2v"}) as w:
            w.write({"pts": 0, "dts": 0, "mv": {"forward": [[[1, -2], None, []]]}}, stream=1)
        with open(out, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(json.loads(text), {"filename": "a/b.m2v", "streams": [
            {"frames": []}, {"frames": [{"pts": 0, "dts": 0, "mv": {"forward": [[[1, -2], None, []]]}}]}]})
        self.assertIn('"filename":"a\\/b.m2v"', text)
        self.assertIn('[ [  1, -2], null     , [  ] ]', text)
        with zarvo.Writer(out) as w:
            w.write({"pts": 0, "dts": 0}, stream=1)
            with self.assertRaises(zarvo.ZarvoError):
                w.write({"pts": 0, "dts": 0}, stream=0)


@unittest.skipUnless(HAVE_NUMPY, "numpy is not installed")
class ArrayViewTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_vector_array(self):
        path = os.path.join(self.dir, "doc.json")
        export("mpeg4/qpel_mv4.m4v", ["mv"], path)
        doc = zarvo.load(path)
        frame = next(f for f in doc.frames() if f.mv and f.mv.forward and
                     any(isinstance(e, list) and e and isinstance(e[0], list)
                         for row in f.mv.forward.rows for e in row))
        field = frame.mv.forward
        before = [list(p) for _, _, _, p in field.pairs()]
        a = field.array()
        counts = field.counts()
        self.assertEqual(a.shape, field.shape + (4, 2))  # 4MV macroblocks
        self.assertEqual(int(counts.sum()), len(before))
        self.assertIs(field.array(), a)  # the same view until written
        a += 1
        doc.save(os.path.join(self.dir, "edited.json"))
        again = zarvo.load(os.path.join(self.dir, "edited.json"))
        g = list(again.frames())[frame.index].mv.forward
        self.assertEqual([list(p) for _, _, _, p in g.pairs()], [[x + 1, y + 1] for x, y in before])
        # nulls and empty directions stay what they were
        self.assertEqual([[e is None for e in row] for row in g.rows], [[e is None for e in row] for row in field.rows])

    def test_block_array_with_nulls(self):
        path = os.path.join(self.dir, "doc.json")
        export("container/ipb.m2v", ["q_dct"], path)
        out = os.path.join(self.dir, "out.json")
        with zarvo.stream(path) as src, zarvo.Writer(out, src) as w:
            for frame in src:
                scan = frame.q_dct.scans()[0]
                planes = [[list(map(lambda b: None if b is None else list(b), row)) for row in p] for p in scan.planes]
                nulls = sum(b is None for p in planes for row in p for b in row)
                a = scan.array(0)
                self.assertEqual(a.shape[2], 64)
                a[..., 0] = 7  # every DC of the luma plane
                w.write(frame)
                got = frame.q_dct.scans()[0].planes
                for r, row in enumerate(got[0]):
                    for c, b in enumerate(row):
                        self.assertEqual(b is None, planes[0][r][c] is None)
                        if b is not None:
                            self.assertEqual(b[0], 7)
                            self.assertEqual(b[1:], planes[0][r][c][1:])
                self.assertEqual(got[1:], planes[1:])
                self.assertEqual(nulls, sum(b is None for p in got for row in p for b in row))


if __name__ == "__main__":
    unittest.main()
