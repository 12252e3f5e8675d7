#!/usr/bin/env python3
"""MPEG-1/2 end to end on the raw-stream fixtures and a constant bit rate
AVI: replicate is byte-exact; export then unchanged apply of each feature
gives the replicated file; a glitch of each editable feature (AC levels
negated, quantiser codes raised, vectors moved) applies, reads back with the
changed values exactly and, when ffmpeg is installed, decodes without errors.
Vectors are also moved far beyond the input's f_code ranges (the pictures'
f_codes are raised), and beyond the largest f_code, where each component is
clamped with a warning. Non-linear quantiser pictures carry their codes like
linear ones.

usage: mpeg12_glitch.py ZARVO_BINARY FIXTURES_DIR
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

# "mv_far" moves vectors far outside the ranges the encoder chose.
FEATURES = ["q_dct", "mv", "mv_far", "qscale", "mb"]
FILES = ["ipb.m1v", "ipb.m2v", "interlaced.m2v", "yuv422.m2v", "altscan.m2v", "escape_q1.m1v", "tall.m2v",
         "cbr.m1v", "cbr.avi", "nonlinear.m2v", "open_gop.m2v"]


def run(cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=120)
    return p.returncode, p.stderr.decode("utf-8", "replace")


def same(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def shift_vectors(value, dx, dy, zeros=False):
    """Moves every pair; [0, 0] (also how an unused direction prints) only
    when `zeros` is set."""
    def shift(node):
        if isinstance(node, list):
            if len(node) == 2 and all(isinstance(c, int) for c in node):
                if zeros or node != [0, 0]:
                    node[0] += dx
                    node[1] += dy
            else:
                for c in node:
                    shift(c)
    for k in ("forward", "backward"):
        if k in value:
            shift(value[k])
    return value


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
        return shift_vectors(value, 1, 0)
    if feature == "mv_far":
        return shift_vectors(value, 300, -100)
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
    decodes = []  # (output, what it is), decoded together at the end
    try:
        for name in FILES:
            src = os.path.join(fixtures, name)
            rep = os.path.join(work, name + ".rep")
            rc, err = run([zarvo, src, rep])
            if rc != 0 or not same(src, rep):
                failures.append(f"{name}: replicate rc={rc} differs")
                continue
            for tag in FEATURES:
                f = "mv" if tag == "mv_far" else tag
                doc = os.path.join(work, f"{name}.{tag}.json")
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
                        p = perturb(tag, fr[f])
                        if p is None:
                            break
                        fr[f] = p
                        expected.append(leaves(p, []))
                        changed |= expected[-1] != before
                    else:
                        expected.append([])
                else:
                    gdoc = os.path.join(work, f"{name}.{tag}.glitch.json")
                    with open(gdoc, "w") as fh:
                        json.dump(d, fh)
                    gout = os.path.join(work, f"{name}.{tag}.glitch" + os.path.splitext(name)[1])
                    rc, err = run([zarvo, "-f", f, src, "-a", gdoc, gout])
                    if rc != 0 or "clamped" in err:
                        failures.append(f"{name}: glitch {tag} rc={rc} {err[-200:]}")
                        continue
                    if changed and same(gout, src):
                        failures.append(f"{name}: glitch {f} changed nothing")
                    back = os.path.join(work, f"{name}.{tag}.back.json")
                    rc, err = run([zarvo, "-t", "-f", f, gout, "-e", back])
                    with open(back) as fh:
                        b = json.load(fh)
                    got = [leaves(fr.get(f), []) for fr in b["streams"][0]["frames"]]
                    total = sum(len(e) for e in expected)
                    agree = sum(sum(1 for x, y in zip(e, g) if x == y) for e, g in zip(expected, got) if len(e) == len(g))
                    if agree != total or len(got) != len(expected):
                        failures.append(f"{name}: glitch {tag} reads back {agree}/{total}")
                    decodes.append((gout, f"{name}: glitch {tag}"))
        # Beyond the largest f_code of Main level (horizontal 8: [-2048, 2047]):
        # clamped, with a warning per frame, and the output still decodes.
        src = os.path.join(fixtures, "ipb.m2v")
        doc = os.path.join(work, "ceiling.json")
        rc, err = run([zarvo, "-t", "-f", "mv", src, "-e", doc])
        with open(doc) as fh:
            d = json.load(fh)
        for fr in d["streams"][0]["frames"]:
            if fr.get("mv"):
                shift_vectors(fr["mv"], 5000, 0)
        with open(doc, "w") as fh:
            json.dump(d, fh)
        out = os.path.join(work, "ceiling.m2v")
        rc, err = run([zarvo, "-f", "mv", src, "-a", doc, out])
        if rc != 0 or "lie beyond the range of the largest f_code allowed and were clamped to it" not in err:
            failures.append(f"ceiling: rc={rc}, no clamp warning: {err[-300:]!r}")
        else:
            back = os.path.join(work, "ceiling.back.json")
            run([zarvo, "-t", "-f", "mv", out, "-e", back])
            with open(back) as fh:
                b = json.load(fh)
            want = [leaves(fr.get("mv"), []) for fr in d["streams"][0]["frames"]]
            got = [leaves(fr.get("mv"), []) for fr in b["streams"][0]["frames"]]
            # x components (even positions) are clamped; y components keep their values
            clamp = [[min(2047, v) if i % 2 == 0 else v for i, v in enumerate(w)] for w in want]
            if got != clamp:
                failures.append("ceiling: re-exported vectors are not the clamped ones")
            decodes.append((out, "ceiling:"))
        # Every pair moved, the zeros of directions a B macroblock does not
        # predict from included: those cannot land, and each frame's warning
        # counts exactly the pairs that come back unchanged.
        doc = os.path.join(work, "unused.json")
        run([zarvo, "-t", "-f", "mv", src, "-e", doc])
        with open(doc) as fh:
            d = json.load(fh)
        before = [leaves(fr.get("mv"), []) for fr in d["streams"][0]["frames"]]
        for fr in d["streams"][0]["frames"]:
            if fr.get("mv"):
                shift_vectors(fr["mv"], 2, 0, zeros=True)
        with open(doc, "w") as fh:
            json.dump(d, fh)
        out = os.path.join(work, "unused.m2v")
        rc, err = run([zarvo, "-f", "mv", src, "-a", doc, out])
        told = sum(int(m) for m in re.findall(r"mv: (\d+) vectors of frame \d+ are given for a direction", err))
        back = os.path.join(work, "unused.back.json")
        run([zarvo, "-t", "-f", "mv", out, "-e", back])
        with open(back) as fh:
            b = json.load(fh)
        got = [leaves(fr.get("mv"), []) for fr in b["streams"][0]["frames"]]
        kept = sum(1 for w, g in zip(before, got) for i in range(0, min(len(w), len(g)), 2) if w[i] == g[i])
        if rc != 0 or told == 0 or told != kept:
            failures.append(f"unused directions: rc={rc}, warned about {told} vectors, {kept} came back unchanged")
        # The outputs decode cleanly: one ffmpeg run for all of them (the
        # files one by one only when it reports something).
        if have_ffmpeg:
            for (path, label), (rc, err) in zip(decodes, ffdecode.decode_errors([(p, ()) for p, _ in decodes])):
                if rc != 0 or err.strip():
                    failures.append(f"{label} does not decode cleanly: {err[:200]!r}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL", f)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
