#!/usr/bin/env python3
"""What the user asks for is done, or the run says why not: apply needs an
output file; selected features a stream's decoder lacks are named (and a
selection that applies nowhere fails); a document made for another codec or
picture size is named once per stream, and its values are still applied.

usage: asked_for.py ZARVO FIXTURES_DIR
"""
import os
import subprocess
import sys
import tempfile

ZARVO, FIXTURES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
M2V = os.path.join(FIXTURES, "container", "ipb.m2v")         # MPEG-2, 64x48
M1V = os.path.join(FIXTURES, "container", "ipb.m1v")         # MPEG-1, 64x48
M4V = os.path.join(FIXTURES, "container", "ipb.m4v")         # MPEG-4, 64x48
SMALL = os.path.join(FIXTURES, "container", "small.jpg")     # JPEG, 32x24
DEMO = os.path.join(FIXTURES, "demo.jpg")                    # JPEG, 128x96
TALL = os.path.join(FIXTURES, "mpeg12", "tall.m2v")          # MPEG-2, 16x2832
AVI = os.path.join(FIXTURES, "avi", "mjpeg_pcm.avi")         # MJPEG 64x48 + PCM
failures = []


def zarvo(args, cwd):
    p = subprocess.run([ZARVO, "-hide_banner", "-v", "warning"] + args, capture_output=True, cwd=cwd, timeout=60)
    return p.returncode, p.stderr.decode(errors="replace")


def expect(name, cond, detail=""):
    if not cond:
        failures.append(name + (": " + detail if detail else ""))


def lines_with(err, text):
    return [l for l in err.splitlines() if text in l]


with tempfile.TemporaryDirectory(prefix="zarvo-asked-") as tmp:
    docs = {}
    for name, src in (("m2v", M2V), ("m4v", M4V), ("small", SMALL), ("avi", AVI)):
        docs[name] = os.path.join(tmp, name + ".json")
        rc, err = zarvo([src, "-e", docs[name]], tmp)
        expect("export " + name, rc == 0, err)

    # Apply without an output file: a command-line error, the document unread.
    rc, err = zarvo([M2V, "-f", "mv", "-a", "sink.json"], tmp)
    expect("apply without output", rc == 1 and err == "Apply (-a) needs an output file\n", "%d %r" % (rc, err))

    # Selected features the decoder does not offer.
    MPEG4 = "Stream #0 (MPEG-4 part 2) does not offer %s; its decoder offers info, q_dct, mv, qscale"
    MJPEG = "Stream #0 (MJPEG (Motion JPEG)) does not offer %s; its decoder offers info, q_dct, q_dc, dqt, dht"
    MPEG2 = "Stream #0 (MPEG-2 video) does not offer %s; its decoder offers info, q_dct, mv, qscale, mb"
    for label, src, feats, status, named in [
        ("dqt on MPEG-4", M4V, ["dqt"], 255, MPEG4 % "dqt"),
        ("mv on JPEG", SMALL, ["mv"], 255, MJPEG % "mv"),
        ("q_dc on MPEG-2", M2V, ["q_dc"], 255, MPEG2 % "q_dc"),
        ("q_dc and mv on MPEG-2", M2V, ["q_dc", "mv"], 0, MPEG2 % "q_dc"),
        ("mv:3 on one stream", M2V, ["mv:3"], 255, "Stream #3, selected for mv, does not exist: the input has 1 stream"),
        ("mv:1 on the AVI's audio", AVI, ["mv:1"], 255,
         "Stream #1 (PCM signed 16-bit little-endian) does not offer mv; zarvo glitches nothing in it"),
    ]:
        sel = sum((["-f", f] for f in feats), [])
        for run, extra in (("export", ["-e", "sel.json"]), ("apply", ["-a", docs["m2v"], "sel_out" + src[-4:]])):
            rc, err = zarvo([src] + sel + extra, tmp)
            expect("%s %s: status" % (run, label), rc == status, "%d %r" % (rc, err))
            expect("%s %s: named" % (run, label), len(lines_with(err, named)) == 1, repr(err))
            verdict = "None of the selected features applies to a stream of the input: nothing to " + run
            expect("%s %s: verdict" % (run, label), (verdict in err) == (status != 0), repr(err))
    # An export that finds nothing to write fails and leaves no document:
    # data that only looks like a stream. Pictures whose scans cannot be read
    # still export their entries, with the decoder's warning.
    noise = os.path.join(tmp, "noise.m4v")
    with open(noise, "wb") as f:
        f.write(bytes((i * 73 + 41) % 251 for i in range(3000)))
    for label, src, sel, said in [
        ("no picture decoded", noise, [], "No picture of the input could be decoded: nothing to export"),
    ]:
        target = os.path.join(tmp, "nothing.json")
        rc, err = zarvo([src] + sel + ["-e", target], tmp)
        expect("export with %s" % label, rc == 255 and said in err and not os.path.exists(target), "%d %r" % (rc, err))
    for sel in ("dqt", "q_dct", "info"):
        rc, err = zarvo([os.path.join(FIXTURES, "jpeg", "arith.jpg"), "-f", sel, "-e", "arith.json"], tmp)
        expect("export of an arithmetic JPEG with -f " + sel, rc == 0, "%d %r" % (rc, err))

    # The default selection holds features no decoder has all of: nothing said.
    rc, err = zarvo([AVI, "-e", "all.json"], tmp)
    expect("default selection", rc == 0 and "does not offer" not in err, repr(err))

    # Documents made for another codec or picture size.
    SHAPE = "but the json file's entries for it were made for "
    for label, src, doc, named in [
        ("MPEG-2 document on MPEG-4", M4V, "m2v",
         "Stream #0 is MPEG-4 part 2, 64x48 (4x3 macroblocks), " + SHAPE + "MPEG-1/2 video, 4x3 macroblocks (64x48)"),
        ("MPEG-4 document on MPEG-2", M2V, "m4v",
         "Stream #0 is MPEG-2 video, 64x48 (4x3 macroblocks), " + SHAPE + "MPEG-4 Part 2 or H.263, 4x3 macroblocks"),
        ("MPEG-2 document on a taller MPEG-2", TALL, "m2v",
         "Stream #0 is MPEG-2 video, 16x2832 (1x177 macroblocks), " + SHAPE + "a picture of 4x3 macroblocks (64x48)"),
        ("JPEG document on a larger JPEG", DEMO, "small",
         "Stream #0 is MJPEG (Motion JPEG), 128x96, " + SHAPE + "a picture of 4x4 blocks in its first component"),
        ("JPEG document on MPEG-2", M2V, "small", "Stream #0 is MPEG-2 video, 64x48 (4x3 macroblocks), " + SHAPE + "JPEG"),
        ("MJPEG AVI document on a JPEG", SMALL, "avi", "Stream #0 is MJPEG (Motion JPEG), 32x24, " + SHAPE +
         "a picture of 8x6 blocks in its first component"),
        ("MPEG-2 document on MPEG-1 of the same size", M1V, "m2v", None),
        ("own document", M2V, "m2v", None),
        ("own document, JPEG", SMALL, "small", None),
        ("own document, AVI", AVI, "avi", None),
    ]:
        rc, err = zarvo([src, "-a", docs[doc], "out" + src[-4:]], tmp)
        expect(label + ": status", rc == 0, "%d %r" % (rc, err))
        shape_lines = lines_with(err, SHAPE)
        if named is None:
            expect(label + ": nothing said", not shape_lines, repr(err))
        else:
            expect(label + ": named once", len(shape_lines) == 1 and shape_lines[0].startswith(named), repr(err))

for f in failures:
    print("FAIL " + f)
print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
