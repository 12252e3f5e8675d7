#!/usr/bin/env python3
"""End-to-end runs of zarvo on the JPEG / Motion JPEG fixtures.

usage: jpeg_glitch.py ZARVO FIXTURES_DIR

- replicate reproduces every JPEG fixture byte for byte, arithmetic-coded
  ones (in a file and in an AVI) with one warning naming what cannot be
  edited; their quantisation tables are edited and read back;
- bytes outside the parsed syntax stay in place: a motion photo (a JPEG with
  a video stream after EOI) and an AVI whose chunks hold fill bytes and bytes
  after EOI are reproduced, and the export is the one of the picture alone;
- single bits flipped in the JPEG data of AVI chunks: every replicate is exact;
- export -f F then apply of the unchanged document equals replicate, for
  q_dct, q_dc, dqt and dht;
- a q_dc glitch (every DC difference negated) is read back from the output;
- values beyond what a file's Huffman tables code (and beyond what the format
  codes, clamped) are written so that re-exporting the output gives the
  document's values, on baseline, restart-interval, optimised-table,
  narrow-table and progressive JPEGs and an MJPEG AVI; djpeg and ffmpeg
  decode the outputs without errors.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import ffdecode  # noqa: E402

zarvo, fixtures = sys.argv[1], os.path.join(sys.argv[2], "jpeg")
failures = []


def run(*args):
    p = subprocess.run([zarvo, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def negate_dc(node):
    if isinstance(node, list):
        for i, v in enumerate(node):
            if isinstance(v, int):
                node[i] = -v
            else:
                negate_dc(v)
    elif isinstance(node, dict):
        for k in ("data", "scans"):
            if k in node:
                negate_dc(node[k])


work = tempfile.mkdtemp(prefix="jpeg-e2e-")
try:
    jpegs = ["restart.jpg", "progressive.jpg", "multiscan.jpg", "optimized.jpg", "lossless.jpg", "jpegls.jpg",
             "field.jpg"]
    for name in jpegs:
        src = os.path.join(fixtures, name)
        rc, out, _ = run(src)
        check(rc == 0 and "support for codec" in out, f"check {name}")
        rep = os.path.join(work, "rep_" + name)
        rc, _, err = run(src, rep)
        check(rc == 0 and os.path.exists(rep) and read(rep) == read(src), f"replicate {name} (rc={rc})")

    warning = "its scans are carried over as they are; q_dct, q_dc and dht cannot be edited"
    for name in ["arith.jpg", "arith_prog.jpg", "arith.avi"]:
        src = os.path.join(fixtures, name)
        o = os.path.join(work, "arith_out" + os.path.splitext(name)[1])
        rc, _, err = run(src, o)
        check(rc == 0 and read(o) == read(src), f"replicate {name} (rc={rc})")
        check(err.count(warning) == 1, f"one warning for {name}")

    # A quantisation table of an arithmetic-coded picture is edited.
    src = os.path.join(fixtures, "arith.jpg")
    doc, gdoc = os.path.join(work, "arith_dqt.json"), os.path.join(work, "arith_dqt_g.json")
    out = os.path.join(work, "arith_dqt.jpg")
    rc, _, _ = run("-f", "dqt", src, "-e", doc)
    check(rc == 0, "dqt export of an arithmetic-coded picture")
    if rc == 0:
        with open(doc) as fh:
            d = json.load(fh)
        for t in d["streams"][0]["frames"][0]["dqt"]["data"]:
            if t:
                t[:] = [min(255, 2 * v) for v in t]
        with open(gdoc, "w") as fh:
            json.dump(d, fh)
        rc, _, _ = run("-f", "dqt", src, "-a", gdoc, out)
        check(rc == 0 and len(read(out)) == len(read(src)) and read(out) != read(src), "dqt glitch of arith.jpg")
        back = os.path.join(work, "arith_dqt_back.json")
        rc, _, _ = run("-f", "dqt", out, "-e", back)
        with open(back) as fh:
            check(json.load(fh)["streams"][0]["frames"][0]["dqt"] == d["streams"][0]["frames"][0]["dqt"],
                  "the dqt glitch reads back")
        if shutil.which("djpeg"):
            p = subprocess.run(["djpeg", "-outfile", os.devnull, out], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=60)
            check(p.returncode == 0 and not p.stderr.strip(), "djpeg decodes the glitched arithmetic-coded picture")

    # A motion photo: the video after EOI stays, the document is the picture's.
    photo = os.path.join(fixtures, "restart.jpg")
    clip = os.path.join(fixtures, "..", "mpeg4", "ip.m4v")
    motion = os.path.join(work, "motion.jpg")
    with open(motion, "wb") as fh:
        fh.write(read(photo) + read(clip))
    o = os.path.join(work, "motion_out.jpg")
    rc, _, _ = run(motion, o)
    check(rc == 0 and read(o) == read(motion), f"motion photo replicate keeps {len(read(motion))} bytes (rc={rc})")
    docs = []
    for f in (photo, motion):
        dj = os.path.join(work, "motion.json")
        rc, _, _ = run("-f", "q_dct", f, "-e", dj)
        with open(dj) as fh:
            docs.append([{k: v for k, v in fr.items() if k != "pts" and k != "dts"}
                         for fr in json.load(fh)["streams"][0]["frames"]])
    check(docs[0] == docs[1], "the motion photo exports the picture's coefficients")

    src = os.path.join(fixtures, "junk.avi")
    o1 = os.path.join(work, "junk1.avi")
    rc1, _, _ = run(src, o1)
    check(rc1 == 0 and read(o1) == read(src), "replicate keeps fill bytes and bytes after EOI in AVI chunks")

    # Single bits flipped inside the JPEG data of the AVI's chunks.
    data = read(src)
    movi = data.find(b"movi") + 4
    spans, at = [], movi
    while at + 8 <= len(data) and data[at:at + 2] == b"00":
        size = int.from_bytes(data[at + 4:at + 8], "little")
        spans.append((at + 8, at + 8 + size))
        at += 8 + size + (size & 1)
    check(len(spans) == 3, "the AVI's chunks are found")
    # A chunk overwritten with zeros holds no JPEG data: carried, with its frame.
    b = bytearray(data)
    b[spans[1][0]:spans[1][1]] = bytes(spans[1][1] - spans[1][0])
    zeroed, o = os.path.join(work, "zeroed.avi"), os.path.join(work, "zeroed_out.avi")
    with open(zeroed, "wb") as fh:
        fh.write(b)
    rc, _, err = run(zeroed, o)
    check(rc == 0 and read(o) == bytes(b) and "No JPEG data found in image" in err, "a chunk without JPEG data is carried")
    dz = os.path.join(work, "zeroed.json")
    rc, _, _ = run("-f", "q_dc", zeroed, "-e", dz)
    with open(dz) as fh:
        frames = json.load(fh)["streams"][0]["frames"]
    check(rc == 0 and ["q_dc" in fr for fr in frames] == [True, False, True], "its frame keeps the others in step")
    seed, flipped = 99, os.path.join(work, "flip.avi")
    for k in range(30):
        seed = (seed * 1103515245 + 12345) & 0xFFFFFFFF
        start, stop = spans[k % len(spans)]
        pos = start + (seed >> 8) % (stop - start)
        b = bytearray(data)
        b[pos] ^= 1 << (seed >> 29)
        with open(flipped, "wb") as fh:
            fh.write(b)
        o = os.path.join(work, "flip_out.avi")
        if os.path.exists(o):
            os.remove(o)
        rc, _, _ = run(flipped, o)
        check(rc == 0 and os.path.exists(o) and read(o) == bytes(b), f"replicate of junk.avi with byte {pos} flipped")

    for name in ["restart.jpg", "progressive.jpg", "multiscan.jpg", "junk.avi"]:
        src = os.path.join(fixtures, name)
        ext = os.path.splitext(name)[1]
        rep = os.path.join(work, "rt_rep" + ext)
        run(src, rep)
        for f in ["q_dct", "q_dc", "dqt", "dht"]:
            doc = os.path.join(work, f"{f}.json")
            out = os.path.join(work, f"rt_{f}{ext}")
            rc, _, _ = run("-f", f, src, "-e", doc)
            check(rc == 0, f"export -f {f} {name}")
            rc, _, err = run("-f", f, src, "-a", doc, out)
            check(rc == 0 and os.path.exists(out) and read(out) == read(rep),
                  f"unchanged {f} round trip of {name} (rc={rc})")

    # A q_dc glitch is written and read back.
    src = os.path.join(fixtures, "restart.jpg")
    doc = os.path.join(work, "dc.json")
    run("-f", "q_dc", src, "-e", doc)
    with open(doc) as fh:
        d = json.load(fh)
    for fr in d["streams"][0]["frames"]:
        negate_dc(fr["q_dc"])
    gdoc = os.path.join(work, "dc_glitch.json")
    with open(gdoc, "w") as fh:
        json.dump(d, fh)
    out = os.path.join(work, "dc_glitch.jpg")
    rc, _, _ = run("-f", "q_dc", src, "-a", gdoc, out)
    check(rc == 0 and os.path.exists(out) and read(out) != read(src), "q_dc glitch changes the file")
    back = os.path.join(work, "dc_back.json")
    rc, _, _ = run("-f", "q_dc", out, "-e", back)
    if rc == 0:
        with open(back) as fh:
            b = json.load(fh)
        check([fr["q_dc"]["data"] for fr in b["streams"][0]["frames"]] ==
              [fr["q_dc"]["data"] for fr in d["streams"][0]["frames"]], "the q_dc glitch reads back")
    else:
        check(False, f"export of the glitched file (rc={rc})")

    # Values beyond the tables: apply, re-export, compare with the document
    # (levels clamped to what the format codes at 8-bit precision).
    def blocks(node, fn):
        """Calls fn(list) on every q_dct block (a list of 64 integers)."""
        if isinstance(node, list):
            if len(node) == 64 and all(isinstance(v, int) for v in node):
                fn(node)
            else:
                for v in node:
                    blocks(v, fn)
        elif isinstance(node, dict):
            for k in ("data", "scans"):
                if k in node:
                    blocks(node[k], fn)

    def values(frames, key):
        def clamp(n, dc=False):
            if isinstance(n, list):
                if len(n) == 64 and all(isinstance(v, (int, float)) for v in n):
                    return [clamp(v, i == 0) for i, v in enumerate(n)]
                return [clamp(v, dc) for v in n]
            if isinstance(n, dict):
                return {k: clamp(v, dc) for k, v in n.items() if k in ("data", "scans")}
            if isinstance(n, (int, float)):
                lim = 2047 if dc or key == "q_dc" else 1023
                return max(-lim, min(lim, int(n)))
            return n
        return [clamp(fr.get(key)) for fr in frames]

    def times(m):
        def f(b):
            for i in range(1, 64):
                b[i] = b[i] * m
        return f

    def far_corner(b):
        b[63] = 65536

    def huge(b):
        b[62] = 1e300
        b[61] = 2147483647

    def huge_landed(b):
        # A real is no coefficient: the reader keeps the stream's value.
        b[61] = 2147483647

    def every_position(b):
        for i in range(1, 64):
            b[i] = (i * 29) % 31 - 15

    def dc_shift(node):
        if isinstance(node, list):
            for i, v in enumerate(node):
                if isinstance(v, int):
                    node[i] = v + 600 if v >= 0 else v - 600
                else:
                    dc_shift(v)
        elif isinstance(node, dict):
            for k in ("data", "scans"):
                if k in node:
                    dc_shift(node[k])

    avi = os.path.abspath(os.path.join(sys.argv[2], "avi", "mjpeg_pcm.avi"))
    cases = [(n, "q_dct", e) for n in ("restart.jpg", "optimized.jpg", "narrow.jpg", avi)
             for e in ("times4", "times40", "far_corner", "huge", "every_position")]
    cases += [(n, "q_dc", "dc_shift") for n in ("narrow.jpg", "progressive.jpg", "optimized.jpg", avi)]
    edits = {"times4": times(4), "times40": times(40), "far_corner": far_corner, "huge": huge,
             "every_position": every_position}
    decodes = []  # (output, what it is): decoded by ffmpeg together after the cases
    for k, (name, feat, edit) in enumerate(cases):
        src = name if os.path.isabs(name) else os.path.join(fixtures, name)
        ext = os.path.splitext(src)[1]
        label = f"{os.path.basename(src)} {feat} {edit}"
        doc = os.path.join(work, "v.json")
        rc, _, _ = run("-f", feat, src, "-e", doc)
        with open(doc) as fh:
            d = json.load(fh)
        frames = d["streams"][0]["frames"]
        expect = None
        if edit == "huge":
            expect = json.loads(json.dumps(frames))
            for fr in expect:
                if feat in fr:
                    blocks(fr[feat], huge_landed)
        for fr in frames:
            if feat in fr:
                if feat == "q_dc":
                    # The first scan of a progressive frame codes DC differences;
                    # its refinement scans code single bits.
                    dc_shift(fr[feat]["scans"][0] if "scans" in fr[feat] else fr[feat])
                else:
                    blocks(fr[feat], edits[edit])
        gdoc = os.path.join(work, "v_glitch.json")
        with open(gdoc, "w") as fh:
            json.dump(d, fh)
        out = os.path.join(work, f"v_out{k}" + ext)
        rc, _, err = run("-f", feat, src, "-a", gdoc, out)
        check(rc == 0 and "will be corrupted" not in err, f"apply {label} (rc={rc})")
        back = os.path.join(work, "v_back.json")
        rc2, _, _ = run("-f", feat, out, "-e", back)
        if rc != 0 or rc2 != 0:
            check(False, f"re-export {label} (rc={rc2})")
            continue
        with open(back) as fh:
            b = json.load(fh)
        check(values(b["streams"][0]["frames"], feat) == values(expect or frames, feat),
              f"{label}: re-export gives the document's values")
        if edit == "huge":
            check("refused" in err and "(not an integer); the stream's own" in err, f"{label}: the real number is named")
        if ext == ".jpg" and shutil.which("djpeg"):
            p = subprocess.run(["djpeg", "-outfile", os.devnull, out], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               timeout=60)
            check(p.returncode == 0 and not p.stderr.strip(), f"{label}: djpeg decodes the output cleanly")
        decodes.append((out, label))
    if shutil.which("ffmpeg"):
        for (out, label), (rc, err) in zip(decodes, ffdecode.decode_errors([(o, ()) for o, _ in decodes], timeout=60)):
            check(rc == 0 and not err.strip(), f"{label}: ffmpeg decodes the output cleanly")
    # A DC refinement scan codes one bit per block: values other than 0 and 1
    # there are written as the nearest bit, and every one of them is told.
    src = os.path.join(fixtures, "progressive.jpg")
    doc = os.path.join(work, "r.json")
    run("-f", "q_dc", src, "-e", doc)
    with open(doc) as fh:
        d = json.load(fh)
    dc_shift(d["streams"][0]["frames"][0]["q_dc"])
    with open(doc, "w") as fh:
        json.dump(d, fh)
    out = os.path.join(work, "r.jpg")
    rc, _, err = run("-f", "q_dc", src, "-a", doc, out)
    told = len(re.findall(r"in a DC refinement scan is outside 0\.\.\.1", err))
    told += sum(int(n) for n in re.findall(r"(\d+) more values were outside", err))
    back = os.path.join(work, "r_back.json")
    rc2, _, _ = run("-f", "q_dc", out, "-e", back)
    with open(back) as fh:
        b = json.load(fh)

    def flat(n, acc):
        if isinstance(n, list):
            for v in n:
                flat(v, acc)
        elif isinstance(n, dict):
            for k in ("data", "scans"):
                if k in n:
                    flat(n[k], acc)
        elif isinstance(n, int):
            acc.append(n)
        return acc
    want = flat(d["streams"][0]["frames"][0]["q_dc"], [])
    got = flat(b["streams"][0]["frames"][0]["q_dc"], [])
    differ = sum(1 for x, y in zip(want, got) if x != y)
    check(rc == 0 and rc2 == 0 and len(want) == len(got) and differ > 0 and told == differ
          and all(y in (0, 1) for x, y in zip(want, got) if x != y),
          f"DC refinement values beyond a bit: {differ} written as a bit, {told} told (rc={rc})")
finally:
    shutil.rmtree(work, ignore_errors=True)

print("jpeg_glitch:", "ok" if not failures else f"{len(failures)} failure(s)")
sys.exit(1 if failures else 0)
