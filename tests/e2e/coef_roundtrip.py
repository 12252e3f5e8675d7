#!/usr/bin/env python3
"""Coefficient and quantiser round trips over MPEG-4 Part 2 / H.263 files.

usage: coef_roundtrip.py ZARVO FILE... [--features q_dct,qscale]

For every file (a raw .m4v / .h263 stream or an AVI):
  - the replicate is the input, byte for byte;
  - exporting q_dct and qscale and applying the unchanged document gives the
    replicate, byte for byte, and decodes to the same pictures (framemd5);
  - every AC level negated (q_dct) and every quantiser raised by 2 (qscale,
    held to 1..31): the output decodes without errors (ffmpeg -v error) and
    exporting it gives back exactly the values applied (a value the syntax
    cannot hold must have been reported as clamped: the run's warnings).
Prints one line per file and check, and a closing "N passed, N failed".
"""
import copy
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import ffdecode  # noqa: E402

ZARVO = os.path.abspath(sys.argv[1])
ARGS = [a for a in sys.argv[2:] if not a.startswith("--")]
FEATURES = ["q_dct", "qscale"]
if "--features" in sys.argv:
    FEATURES = sys.argv[sys.argv.index("--features") + 1].split(",")
    ARGS = [a for a in ARGS if a != sys.argv[sys.argv.index("--features") + 1]]


def run(cmd):
    return subprocess.run(cmd, capture_output=True, timeout=600)


def zarvo(*args):
    return run([ZARVO, "-hide_banner", "-v", "warning", "-y"] + list(args))


def sel(features):
    out = []
    for f in features:
        out += ["-f", f]
    return out


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def raw_args(path):
    ext = os.path.splitext(path)[1].lower()
    return {".m4v": ["-f", "m4v"], ".h263": ["-f", "h263"]}.get(ext, [])


def walk(node, fn):
    if isinstance(node, list):
        if fn(node):
            return
        for x in node:
            walk(x, fn)
    elif isinstance(node, dict):
        for v in node.values():
            walk(v, fn)


def negate_ac(value):
    v = copy.deepcopy(value)

    def neg(lst):
        if len(lst) == 64 and all(isinstance(x, int) for x in lst):
            for i in range(1, 64):
                lst[i] = -lst[i]
            return True
        return False
    walk(v, neg)
    return v


def raise_quant(value):
    v = copy.deepcopy(value)

    def bump(lst):
        for i, x in enumerate(lst):
            if isinstance(x, int):
                lst[i] = max(1, min(31, x + 2))
        return False
    walk(v, bump)
    return v


CHANGES = {"q_dct": negate_ac, "qscale": raise_quant}

REPORT_WORDS = ("clamped", "could not be coded", "cannot", "kept as coded", "keeping its input", "not applied")


def reported_frames(stderr, feature):
    """The frames a warning of the feature names as changed to fit the syntax."""
    found = set()
    for line in stderr.splitlines():
        m = re.search(r"\b" + re.escape(feature) + r": frame (\d+):", line)
        if m and any(w in line for w in REPORT_WORDS):
            found.add(int(m.group(1)))
    return found


def frames(doc):
    return [fr for st in doc["streams"] for fr in st["frames"]]


def check(path, tmp, decodes):
    results = []
    name = os.path.basename(path)
    ext = os.path.splitext(path)[1]
    rep = os.path.join(tmp, "rep" + ext)
    p = zarvo(path, rep)
    results.append(("replicate", p.returncode == 0 and sha(rep) == sha(path), p.stderr.decode()[:200]))
    doc = os.path.join(tmp, "doc.json")
    p = zarvo("-t", *sel(FEATURES), "-e", doc, path)
    if p.returncode != 0:
        results.append(("export", False, p.stderr.decode()[:300]))
        return name, results
    same = os.path.join(tmp, "same" + ext)
    p = zarvo(*sel(FEATURES), "-a", doc, path, same)
    ok = p.returncode == 0 and os.path.exists(same) and sha(same) == sha(rep)
    results.append(("unchanged apply", ok, p.stderr.decode()[:300]))
    if ok:
        # The pictures of the unchanged apply against the input's: where it
        # is the input byte for byte, they are the input's.
        decodes.framemd5(results, path, None if sha(same) == sha(path) else same)
    with open(doc) as f:
        exported = json.load(f)
    for feature in FEATURES:
        changed = copy.deepcopy(exported)
        for fr in frames(changed):
            if feature in fr:
                fr[feature] = CHANGES[feature](fr[feature])
        gdoc = os.path.join(tmp, f"glitch_{feature}.json")
        with open(gdoc, "w") as f:
            json.dump(changed, f)
        out = os.path.join(tmp, f"glitch_{feature}{ext}")
        p = zarvo("-f", feature, "-a", gdoc, path, out)
        if p.returncode != 0:
            results.append((f"{feature} glitch", False, p.stderr.decode()[:300]))
            continue
        decodes.clean(results, f"{feature} decodes", out)
        back = os.path.join(tmp, f"back_{feature}.json")
        q = zarvo("-t", "-f", feature, "-e", back, out)
        if q.returncode != 0:
            results.append((f"{feature} read back", False, q.stderr.decode()[:300]))
            continue
        with open(back) as f:
            got = json.load(f)
        want = [fr.get(feature) for fr in frames(changed)]
        have = [fr.get(feature) for fr in frames(got)]
        # A value the syntax cannot hold is reported with the frame it is in
        # ("q_dct: frame N: ... clamped ..."); every other frame must read
        # back exactly.
        reported = reported_frames(p.stderr.decode(errors="replace"), feature)
        exact = len(want) == len(have)
        diff = "" if exact else f"{len(want)} vs {len(have)} frames"
        excused = 0
        for k, (a, b) in enumerate(zip(want, have)):
            if a == b:
                continue
            if k in reported:
                excused += 1
                continue
            exact = False
            diff = f"first unreported difference in frame {k}"
            break
        note = f" ({excused} frames differ where a warning reported a change)" if excused else ""
        results.append((f"{feature} read back", exact, diff + note))
    return name, results


def inputs():
    """The files named, or, given the fixtures directory (as the test suite
    runs it), its MPEG-4 streams."""
    for a in ARGS:
        if os.path.isdir(a):
            d = os.path.join(a, "mpeg4")
            for n in sorted(os.listdir(d)):
                if n.endswith((".m4v", ".avi")):
                    yield os.path.join(d, n)
        else:
            yield a


class Decodes:
    """The ffmpeg decodes the checks ask for, run together at the end (one
    ffmpeg process for the pictures, one for the clean decodes, instead of
    a process each); each result lands in its file's results."""

    def __init__(self):
        self.md5 = []    # (results, input, the output or None where it is the input)
        self.clean_jobs = []  # (results, what, path)

    def framemd5(self, results, path, other):
        slot = len(results)
        results.append(None)
        self.md5.append((results, slot, path, other))

    def clean(self, results, what, path):
        slot = len(results)
        results.append(None)
        self.clean_jobs.append((results, slot, what, path))

    def run(self, tmp):
        paths = [p for _, _, a, b in self.md5 for p in ([a] if b is None else [a, b])]
        got = iter(ffdecode.framemd5([(p, ["-threads", "1"] + raw_args(p)) for p in paths], tmp))
        for results, slot, _, other in self.md5:
            rc_a, md_a = next(got)
            rc_b, md_b = (rc_a, md_a) if other is None else next(got)
            results[slot] = ("framemd5", rc_a == 0 and rc_b == 0 and md_a == md_b, f"{len(md_a)} vs {len(md_b)} frames")
        errors = ffdecode.decode_errors([(j[3], ["-threads", "1"] + raw_args(j[3])) for j in self.clean_jobs])
        for (results, slot, what, _), (rc, err) in zip(self.clean_jobs, errors):
            results[slot] = (what, rc == 0 and not err.strip(), err[:300])


def main():
    passed = failed = 0
    checked = []
    decodes = Decodes()
    with tempfile.TemporaryDirectory() as tmp:
        for n, path in enumerate(inputs()):
            sub = os.path.join(tmp, str(n))
            os.mkdir(sub)
            checked.append(check(os.path.abspath(path), sub, decodes))
        decodes.run(tmp)
    for name, results in checked:
        for what, ok, text in results:
            print(f"{'PASS' if ok else 'FAIL'} {name}: {what}" + ("" if ok else f": {text}"))
            passed += ok
            failed += not ok
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
