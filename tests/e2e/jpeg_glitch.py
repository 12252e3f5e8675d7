#!/usr/bin/env python3
"""End-to-end runs of zarvo on the JPEG / Motion JPEG fixtures.

usage: jpeg_glitch.py ZARVO FIXTURES_DIR

- replicate reproduces every JPEG fixture byte for byte; the arithmetic-coded
  one is refused with "unsupported coding type" and left as it was;
- in an AVI whose chunks hold fill bytes and bytes after EOI, replicate drops
  them, the AVI stays consistent (replicating the output again changes
  nothing; ffmpeg decodes it when installed);
- export -f F then apply of the unchanged document equals replicate, for
  q_dct, q_dc, dqt and dht;
- a q_dc glitch (every DC difference negated) is read back from the output.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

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

    src = os.path.join(fixtures, "arith.jpg")
    o = os.path.join(work, "arith_out.jpg")
    rc, _, err = run(src, o)
    check("mjpeg: unsupported coding type (c9)" in err, "arithmetic coding is reported")
    check(not os.path.exists(o) or read(o) == read(src), "arithmetic-coded file is left as it was")

    src = os.path.join(fixtures, "junk.avi")
    o1, o2 = os.path.join(work, "junk1.avi"), os.path.join(work, "junk2.avi")
    rc1, _, _ = run(src, o1)
    rc2, _, _ = run(o1, o2)
    check(rc1 == 0 and rc2 == 0, "replicate junk.avi")
    if rc1 == 0 and rc2 == 0:
        check(len(read(o1)) < len(read(src)), "fill bytes and bytes after EOI are dropped")
        check(b"JUNK\x00" not in read(o1)[read(o1).find(b"movi"):], "bytes after EOI are gone")
        check(read(o1) == read(o2), "replicating the replicated AVI changes nothing")
        if shutil.which("ffmpeg"):
            p = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", o1, "-f", "null", "-"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            check(p.returncode == 0 and not p.stderr.strip(), "the replicated AVI decodes cleanly")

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
finally:
    shutil.rmtree(work, ignore_errors=True)

print("jpeg_glitch:", "ok" if not failures else f"{len(failures)} failure(s)")
sys.exit(1 if failures else 0)
