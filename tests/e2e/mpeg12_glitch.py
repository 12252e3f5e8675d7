#!/usr/bin/env python3
"""MPEG-1/2 end to end on the raw-stream fixtures and a constant bit rate
AVI: replicate is byte-exact; export then unchanged apply of each feature
gives the replicated file; a glitch of each editable feature (AC levels
negated, quantiser codes raised, vectors moved) applies, reads back with the
changed values and, when ffmpeg is installed, decodes without errors; the
non-linear quantiser file is refused with its message when qscale is
selected.

usage: mpeg12_glitch.py ZARVO_BINARY FIXTURES_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

FEATURES = ["q_dct", "mv", "qscale", "mb"]
FILES = ["ipb.m1v", "ipb.m2v", "interlaced.m2v", "yuv422.m2v", "altscan.m2v", "escape_q1.m1v", "tall.m2v",
         "cbr.m1v", "cbr.avi"]


def run(cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=120)
    return p.returncode, p.stderr.decode("utf-8", "replace")


def same(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def perturb(feature, value):
    def ints(node, fn):
        if isinstance(node, list):
            if len(node) == 64 and all(isinstance(v, int) for v in node):
                fn(node)
            else:
                for v in node:
                    ints(v, fn)
        elif isinstance(node, dict):
            for v in node.values():
                ints(v, fn)

    if feature == "q_dct":
        def neg(block):
            for i in range(1, 64):
                block[i] = -block[i]
        ints(value, neg)
        return value
    if feature == "qscale":
        value["slice"] = [min(31, v + 2) for v in value["slice"]]
        for row in value.get("mb", []):
            for i, v in enumerate(row):
                if isinstance(v, int):
                    row[i] = min(31, v + 2)
        return value
    if feature == "mv":
        def shift(node):
            if isinstance(node, list):
                if len(node) == 2 and all(isinstance(c, int) for c in node):
                    if node != [0, 0]:
                        node[0] += 1
                else:
                    for c in node:
                        shift(c)
        for k in ("forward", "backward"):
            if k in value:
                shift(value[k])
        return value
    return None


def leaves(node, out):
    if isinstance(node, list):
        for x in node:
            leaves(x, out)
    elif isinstance(node, dict):
        for k in sorted(node):
            leaves(node[k], out)
    elif isinstance(node, int):
        out.append(node)
    return out


def main():
    zarvo, fixtures = sys.argv[1], os.path.join(sys.argv[2], "mpeg12")
    failures = []
    work = tempfile.mkdtemp(prefix="mpeg12-e2e-")
    have_ffmpeg = shutil.which("ffmpeg") is not None
    try:
        for name in FILES:
            src = os.path.join(fixtures, name)
            rep = os.path.join(work, name + ".rep")
            rc, err = run([zarvo, src, rep])
            if rc != 0 or not same(src, rep):
                failures.append(f"{name}: replicate rc={rc} differs")
                continue
            for f in FEATURES:
                doc = os.path.join(work, f"{name}.{f}.json")
                rc, err = run([zarvo, "-t", "-f", f, src, "-e", doc])
                if rc != 0:
                    failures.append(f"{name}: export {f} rc={rc}")
                    continue
                out = os.path.join(work, f"{name}.{f}.out")
                rc, err = run([zarvo, "-f", f, src, "-a", doc, out])
                if rc != 0 or not same(out, rep):
                    failures.append(f"{name}: unchanged apply of {f} differs (rc={rc})")
                with open(doc) as fh:
                    d = json.load(fh)
                expected = []
                changed = False
                for fr in d["streams"][0]["frames"]:
                    if fr.get(f) is not None:
                        before = leaves(fr[f], [])
                        p = perturb(f, fr[f])
                        if p is None:
                            break
                        fr[f] = p
                        expected.append(leaves(p, []))
                        changed |= expected[-1] != before
                    else:
                        expected.append([])
                else:
                    gdoc = os.path.join(work, f"{name}.{f}.glitch.json")
                    with open(gdoc, "w") as fh:
                        json.dump(d, fh)
                    gout = os.path.join(work, f"{name}.{f}.glitch" + os.path.splitext(name)[1])
                    rc, err = run([zarvo, "-f", f, src, "-a", gdoc, gout])
                    if rc != 0:
                        failures.append(f"{name}: glitch {f} rc={rc}")
                        continue
                    if changed and same(gout, src):
                        failures.append(f"{name}: glitch {f} changed nothing")
                    back = os.path.join(work, f"{name}.{f}.back.json")
                    rc, err = run([zarvo, "-t", "-f", f, gout, "-e", back])
                    with open(back) as fh:
                        b = json.load(fh)
                    got = [leaves(fr.get(f), []) for fr in b["streams"][0]["frames"]]
                    total = sum(len(e) for e in expected)
                    agree = sum(sum(1 for x, y in zip(e, g) if x == y) for e, g in zip(expected, got) if len(e) == len(g))
                    if total and agree < 0.99 * total:
                        failures.append(f"{name}: glitch {f} reads back {agree}/{total}")
                    if have_ffmpeg:
                        p = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", gout, "-f", "null", "-"],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                        if p.returncode != 0 or p.stderr.strip():
                            failures.append(f"{name}: glitch {f} does not decode cleanly: {p.stderr[:200]!r}")
        # Non-linear quantiser scale: refused with qscale selected, replicated otherwise.
        src = os.path.join(fixtures, "nonlinear.m2v")
        rc, err = run([zarvo, "-t", "-f", "qscale", src, "-e", os.path.join(work, "nl.json")])
        if rc == 0 or "Zarvo doesn't support non-linear qscale yet." not in err:
            failures.append(f"nonlinear.m2v: qscale export not refused (rc={rc})")
        rep = os.path.join(work, "nl.rep")
        rc, err = run([zarvo, src, rep])
        if rc != 0 or not same(src, rep):
            failures.append("nonlinear.m2v: replicate differs")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL", f)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
