#!/usr/bin/env python3
"""MPEG-4 Part 2 end to end on the raw-stream and AVI fixtures: replicate is
byte-exact (AVIs with packed B-frames too); export then unchanged apply of info and mv gives the replicated
file; the info export has one entry per picture (the reference decoder's
count when ffprobe is installed); vectors moved by 1 and by 300 units apply
(larger vop_fcode values where needed), read back exactly with the moved values and, when ffmpeg is installed, decode without errors; on B-VOPs, vectors given for a direction a macroblock does not predict from
are counted by each frame's warning.

usage: mpeg4_glitch.py ZARVO_BINARY FIXTURES_DIR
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

DECODES = []  # (glitched stream, ffmpeg input options, what it is), decoded together at the end

FILES = ["ip.m4v", "bframes.m4v", "datapart.m4v", "resync.m4v", "interlaced.m4v", "qpel_mv4.m4v", "gmc.m4v", "gmc_hpel.m4v",
         # B-VOPs whose past reference is missing (cut after an I-VOP): skipped, as a decoder does
         "leading_b.m4v",
         # AVI with packed B-frames (P and B VOP in one chunk, placeholder chunks): kept packed
         "packed_xvid.avi", "xvid_bframes_4mv.avi"]
# B-VOPs with forward-only, backward-only and direct-mode macroblocks
UNUSED = ("bframes.m4v", "qpel_mv4.m4v", "interlaced.m4v", "xvid_bframes_4mv.avi")


def run(cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=120)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def same(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def shift(node, dx):
    """x + dx in every vector pair; [0, 0] also prints unused directions and stays."""
    if isinstance(node, list):
        if len(node) == 2 and all(isinstance(c, int) for c in node):
            if node != [0, 0]:
                node[0] += dx
        else:
            for c in node:
                shift(c, dx)


def leaves(node, out):
    if isinstance(node, list):
        for x in node:
            leaves(x, out)
    elif isinstance(node, dict):
        for k in sorted(node):
            leaves(node[k], out)
    elif isinstance(node, int):
        out.append(node)


def frames(path):
    with open(path) as f:
        return json.load(f)["streams"][0]["frames"]


def glitch(zarvo, work, name, src, dx):
    """Moves every vector by dx, applies, and checks the re-export returns
    exactly the moved vectors and the output decodes without messages."""
    failures = []
    with open(os.path.join(work, name + ".mv.json")) as f:
        d = json.load(f)
    expected = []
    for fr in d["streams"][0]["frames"]:
        mv = fr.get("mv", {})
        for key in ("forward", "backward"):
            if key in mv:
                shift(mv[key], dx)
        expected.append(mv)
    gdoc = os.path.join(work, f"{name}.glitch{dx}.json")
    with open(gdoc, "w") as f:
        json.dump(d, f)
    ext = os.path.splitext(name)[1]
    gout = os.path.join(work, f"{name}.glitch{dx}{ext}")
    rc, _, err = run([zarvo, "-f", "mv", src, "-a", gdoc, gout])
    if rc != 0:
        return [f"{name} +{dx}: glitch apply rc={rc}"]
    if "clamped" in err:
        failures.append(f"{name} +{dx}: vectors clamped: {err.strip()[-200:]}")
    if same(gout, src) and any(expected):
        failures.append(f"{name} +{dx}: glitch changed nothing")
    back = os.path.join(work, f"{name}.back{dx}.json")
    rc, _, _ = run([zarvo, "-f", "mv", gout, "-e", back])
    got = [fr.get("mv", {}) for fr in frames(back)] if rc == 0 else []
    a, b = [], []
    leaves(expected, a)
    leaves(got, b)
    if a != b:
        agree = sum(x == y for x, y in zip(a, b)) / len(a) if a and len(a) == len(b) else 0.0
        failures.append(f"{name} +{dx}: glitched vectors read back {agree:.3%}")
    DECODES.append((gout, ["-f", "m4v"] if ext == ".m4v" else [], f"{name} +{dx}"))
    return failures


def pairs_of(entry):
    """The pairs of one entry: [] for null, [pair] or the pair form's list."""
    if isinstance(entry, list) and len(entry) == 2 and all(isinstance(c, int) for c in entry):
        return [entry]
    if isinstance(entry, list):
        return [p for p in entry if isinstance(p, list)]
    return []


def unused_directions(zarvo, work, name, src):
    """Every pair of the B-VOPs moved by 2 and every empty entry there given
    [2, 0]: the pairs of directions a macroblock does not predict from (its
    zeros, and the empty entries of direct-mode and skipped macroblocks)
    cannot land, and each frame's warning counts exactly the pairs that do
    not come back as given."""
    doc = os.path.join(work, name + ".unused.json")
    rc, _, _ = run([zarvo, "-f", "mv", "-f", "info", src, "-e", doc])
    if rc != 0:
        return [f"{name} unused directions: export rc={rc}"]
    with open(doc) as f:
        d = json.load(f)
    for fr in d["streams"][0]["frames"]:
        if fr.get("info", {}).get("pict_type") != "B" or "mv" not in fr:
            continue
        for key in ("forward", "backward"):
            rows = fr["mv"].setdefault(key, [[None] * len(r) for r in fr["mv"]["forward"]])
            for row in rows:
                for i, e in enumerate(row):
                    if e is None:
                        row[i] = [2, 0]
                    for p in pairs_of(e):
                        p[0] += 2
    with open(doc, "w") as f:
        json.dump(d, f)
    out = os.path.join(work, name + ".unused" + os.path.splitext(name)[1])
    rc, _, err = run([zarvo, "-f", "mv", src, "-a", doc, out])
    told = sum(int(m) for m in re.findall(r"mv: (\d+) vectors of frame \d+ are given for a direction", err))
    back = os.path.join(work, name + ".unused.back.json")
    rc2, _, _ = run([zarvo, "-f", "mv", out, "-e", back])
    if rc or rc2:
        return [f"{name} unused directions: apply rc={rc}, re-export rc={rc2}"]
    lost = 0
    for want, got in zip(d["streams"][0]["frames"], frames(back)):
        for key in ("forward", "backward"):
            wrows = want.get("mv", {}).get(key, [])
            grows = got.get("mv", {}).get(key, [])
            for r, wrow in enumerate(wrows):
                for c, e in enumerate(wrow):
                    g = grows[r][c] if r < len(grows) and c < len(grows[r]) else None
                    gp = pairs_of(g)
                    lost += sum(1 for k, p in enumerate(pairs_of(e)) if p != [0, 0] and (k >= len(gp) or gp[k] != p))
    if told == 0 or told != lost:
        return [f"{name} unused directions: warned about {told} vectors, {lost} did not come back as given"]
    return []


def main():
    zarvo, fixtures = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="mpeg4-e2e-")
    failures = []
    try:
        for name in FILES:
            src = os.path.join(fixtures, "mpeg4", name)
            rep = os.path.join(work, name + ".rep")
            rc, _, err = run([zarvo, src, rep])
            if rc != 0 or not same(src, rep):
                failures.append(f"{name}: replicate rc={rc} {'differs' if rc == 0 else err[-200:]}")
                continue
            info = os.path.join(work, name + ".info.json")
            rc, _, _ = run([zarvo, "-f", "info", src, "-e", info])
            if rc != 0:
                failures.append(f"{name}: info export rc={rc}")
            elif shutil.which("ffprobe"):
                rc, out, _ = run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                  "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", src])
                want = int(out.strip().splitlines()[0]) if rc == 0 and out.strip() else None
                if want is not None and want != len(frames(info)):
                    failures.append(f"{name}: {len(frames(info))} info frames, reference decoder has {want}")
            for feat in ("info", "mv"):
                doc = os.path.join(work, f"{name}.{feat}.json")
                out = os.path.join(work, f"{name}.{feat}.out")
                rc1, _, _ = run([zarvo, "-f", feat, src, "-e", doc])
                rc2, _, _ = run([zarvo, "-f", feat, src, "-a", doc, out])
                if rc1 or rc2 or not same(out, src):
                    failures.append(f"{name}: {feat} round trip not exact (rc {rc1}/{rc2})")
            # +1 moves vectors over the edge of their code's range here and
            # there; +300 needs larger vop_fcode values everywhere.
            for dx in (1, 300):
                failures += glitch(zarvo, work, name, src, dx)
            if name in UNUSED:
                failures += unused_directions(zarvo, work, name, src)
        # The glitched streams decode without errors: one ffmpeg run for all
        # of them (the files one by one only when it reports something).
        if shutil.which("ffmpeg"):
            for (_, _, label), (rc, err) in zip(DECODES, ffdecode.decode_errors([(p, a) for p, a, _ in DECODES])):
                if rc != 0 or err.strip():
                    failures.append(f"{label}: glitched stream decodes with errors: {err.strip()[:200]}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL", f)
    print(f"mpeg4_glitch: {len(FILES)} files, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
