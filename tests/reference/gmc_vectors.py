#!/usr/bin/env python3
"""The exported vectors of P- and S-VOPs agree with those a reference decoder
reconstructs (mv_reference, libavcodec through its public API with
+export_mvs). In S-VOPs the vectors of GMC neighbours enter the median
prediction as the averaged global motion of the macroblock (ISO/IEC 14496-2
7.8.7), so a wrong average shows up as vectors that differ. B-VOPs are not
compared (the reference does not report them in coded form).

usage: gmc_vectors.py ZARVO_BINARY MV_REFERENCE FIXTURES_DIR [FILE...]
"""
import json
import os
import subprocess
import sys
import tempfile

FILES = ["mpeg4/gmc.m4v", "mpeg4/gmc_hpel.m4v", "mpeg4/gmc_qpel_b.avi", "mpeg4/ip.m4v", "mpeg4/qpel_mv4.m4v",
         "mpeg4/datapart.m4v"]


def run(cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=300)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def reference(helper, path):
    """Per picture in decoding order: (type, {(mb_x, mb_y, block): (x, y, scale)})."""
    rc, out, err = run([helper, path])
    if rc != 0:
        raise RuntimeError(f"{helper} {path}: rc={rc} {err[-200:]}")
    pics = []
    for line in out.splitlines():
        f = line.split()
        if f[0] == "picture":
            pics.append((f[2], {}))
        else:
            mx, my, b, x, y, scale = map(int, f)
            pics[-1][1][(mx, my, b)] = (x, y, scale)
    return pics


def exported(zarvo, path, work):
    doc = os.path.join(work, "doc.json")
    rc, _, err = run([zarvo, "-f", "info", "-f", "mv", path, "-e", doc])
    if rc != 0:
        raise RuntimeError(f"export {path}: rc={rc} {err[-200:]}")
    with open(doc) as fh:
        frames = json.load(fh)["streams"][0]["frames"]
    pics = []
    for fr in frames:
        t = fr["info"]["pict_type"]
        vecs = {}
        for y, row in enumerate((fr.get("mv") or {}).get("forward", [])):
            for x, e in enumerate(row):
                if not e:
                    continue
                if isinstance(e[0], list):
                    for b, p in enumerate(e):
                        vecs[(x, y, b)] = tuple(p)
                else:
                    vecs[(x, y, 0)] = tuple(e)
        pics.append((t, vecs))
    return pics


def compare(zarvo, helper, path, work):
    """(compared, differing, first differences) over the P and S pictures."""
    ref = [p for p in reference(helper, path) if p[0] in "PS"]
    ours = [p for p in exported(zarvo, path, work) if p[0] in "PS"]
    if len(ref) != len(ours):
        return 0, 1, [f"{len(ours)} P/S pictures exported, the reference has {len(ref)}"]
    total, bad, firsts = 0, 0, []
    for k, ((rt, rv), (ot, ov)) in enumerate(zip(ref, ours)):
        if rt != ot:
            return total, bad + 1, firsts + [f"picture {k}: type {ot}, the reference has {rt}"]
        quarter = 4 if any(s == 4 for _, _, s in rv.values()) else 2
        for key, v in ov.items():
            r = rv.get(key) or (rv.get((key[0], key[1], 0)) if key[2] else None)
            if r is None:
                continue
            total += 1
            want = (r[0] * quarter // r[2], r[1] * quarter // r[2])
            if want != v:
                bad += 1
                if len(firsts) < 5:
                    firsts.append(f"{ot} picture {k} mb {key}: {v}, reference {want}")
    return total, bad, firsts


def main():
    zarvo, helper, fixtures = sys.argv[1:4]
    files = sys.argv[4:] or [os.path.join(fixtures, f) for f in FILES]
    failures = 0
    with tempfile.TemporaryDirectory(prefix="gmc-ref-") as work:
        for path in files:
            total, bad, firsts = compare(zarvo, helper, path, work)
            print(f"{os.path.basename(path)}: {total} vectors compared, {bad} differ")
            for f in firsts:
                print("   ", f)
            if bad or not total:
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
