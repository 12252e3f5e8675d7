#!/usr/bin/env python3
"""H.263 / H.263+ q_dct and qscale end to end on the AVI fixtures.

For every fixture: an unchanged q_dct + qscale document applies to the
replicated bytes; AC levels negated and every quantiser raised by 2 apply,
decode without errors (ffmpeg, when installed) and read back exactly (a
quantiser beyond 31 as 31). Then the cases that re-code: a coded block
edited to zeros leaves the coded block pattern (it reads back as not coded,
or INTRADC-only), levels given to a block the input does not code make it
coded, levels beyond the escape's range and INTRADC codes 0 / 128 / 300
clamp with a warning naming the block, a DQUANT that cannot reach its value
is met as closely as Table 12 allows, with the count; negating one
macroblock changes no picture decoded before it.

usage: h263_coefficients.py ZARVO_BINARY FIXTURES_DIR
"""
import copy
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

FIXTURES = [
    # name, intra blocks carry INTRADC (no Annex I), Annex T in force
    ("h263_sqcif_4mv_gob.avi", True, False),
    ("h263_sqcif_dquant.avi", True, False),
    ("h263p_custom_modes.avi", False, True),
    ("h263p_aic_q1.avi", False, True),
    ("h263p_mq_dquant.avi", False, True),
]


def run(cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=120)
    return p.returncode, p.stderr.decode("utf-8", "replace")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def frames(doc):
    return doc["streams"][0]["frames"]


def blocks(entry):
    """(plane, row, col, block) of every coded block of a frame entry."""
    for p, plane in enumerate(entry["q_dct"]["data"]):
        for r, row in enumerate(plane):
            for c, b in enumerate(row):
                if b is not None:
                    yield p, r, c, b


def mb_of(p, r, c):
    return (r // 2, c // 2) if p == 0 else (r, c)


# What ffmpeg made of a file's bytes, by (what was asked, sha256 of the
# bytes): the same bytes decode the same, and the checks decode the
# fixtures (and outputs that are their replicates) several times.
DECODED = {}


def decoded_once(kind, path, decode):
    with open(path, "rb") as f:
        key = (kind, hashlib.sha256(f.read()).hexdigest())
    if key not in DECODED:
        DECODED[key] = decode(path)
    return DECODED[key]


def ffmpeg_errors(path):
    """What ffmpeg reports decoding the file ("" when clean or without ffmpeg)."""
    if not shutil.which("ffmpeg"):
        return ""
    return decoded_once("errors", path, ffmpeg_errors_of)


def ffmpeg_errors_of(path):
    rc, err = run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"])
    return err.strip() or ("" if rc == 0 else f"exit status {rc}")


def decoded_md5s(path):
    """framemd5 lines of the decoded pictures, or None without ffmpeg."""
    if not shutil.which("ffmpeg"):
        return None
    return decoded_once("framemd5", path, decoded_md5s_of)


def decoded_md5s_of(path):
    p = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "framemd5", "-"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if p.returncode != 0 or p.stderr.strip():
        return ["error: " + p.stderr.decode("utf-8", "replace")[:200]]
    return [l.split(",")[-1].strip() for l in p.stdout.decode().splitlines() if l and not l.startswith("#")]


class Case:
    def __init__(self, zarvo, src, work, failures):
        self.zarvo, self.src, self.work, self.failures = zarvo, src, work, failures
        self.name = os.path.basename(src)
        self.n = 0
        # ffmpeg's decoder reports errors in some of its own encoder's
        # streams (modified quantization with quantiser changes): outputs
        # are held to ffmpeg's decoding only where the input decodes clean.
        self.decodes = not ffmpeg_errors(src)

    def fail(self, msg):
        self.failures.append(f"{self.name}: {msg}")

    def path(self, suffix):
        self.n += 1
        return os.path.join(self.work, f"{self.name}.{self.n}.{suffix}")

    def export(self, src, features=("q_dct", "qscale", "info")):
        out = self.path("json")
        cmd = [self.zarvo, src]
        for f in features:
            cmd += ["-f", f]
        rc, err = run(cmd + ["-e", out])
        if rc != 0:
            self.fail(f"export of {src} failed: {err[-300:]}")
            return None
        with open(out) as f:
            return json.load(f)

    def apply(self, doc, features=("q_dct", "qscale")):
        """Applies doc; returns (output path, stderr) or (None, stderr)."""
        j = self.path("json")
        with open(j, "w") as f:
            json.dump(doc, f)
        out = self.path("avi")
        cmd = [self.zarvo, self.src]
        for f in features:
            cmd += ["-f", f]
        rc, err = run(cmd + ["-a", j, out])
        if rc != 0:
            self.fail(f"apply failed ({rc}): {err[-300:]}")
            return None, err
        return out, err


def intra_blocks(entry):
    """Macroblocks (row, col) whose info string says intra."""
    out = set()
    for r, row in enumerate(entry["info"]["mb_type"]["data"][0]):
        for c, s in enumerate(row):
            if s and s[0] == "I":
                out.add((r, c))
    return out


def check(zarvo, fixtures, work, failures, name, has_intradc, mq):
    src = os.path.join(fixtures, name)
    t = Case(zarvo, src, work, failures)
    rep = t.path("avi")
    rc, err = run([zarvo, src, rep])
    if rc != 0:
        t.fail(f"replicate failed: {err[-200:]}")
        return
    doc = t.export(src)
    if doc is None:
        return
    n_blocks = sum(1 for e in frames(doc) for _ in blocks(e))
    if n_blocks == 0:
        t.fail("no coded block exported")
        return
    for e in frames(doc):
        if not e["qscale"]["slice"] or any(not 1 <= q <= 31 for q in e["qscale"]["slice"]):
            t.fail(f"picture quantisers {e['qscale']['slice']}")
        for p, r, c, b in blocks(e):
            if len(b) != 64:
                t.fail(f"block of {len(b)} levels")
                return

    # Unchanged: byte-exact, same decoded pictures.
    out, _ = t.apply(doc)
    if out and read(out) != read(rep):
        t.fail("unchanged q_dct + qscale apply differs from the replicate")
    if out and t.decodes and decoded_md5s(out) != decoded_md5s(src):
        t.fail("unchanged apply decodes to other pictures")

    # AC levels negated, quantisers + 2.
    g = copy.deepcopy(doc)
    for e in frames(g):
        intra = intra_blocks(e)
        for p, r, c, b in blocks(e):
            first = 1 if mb_of(p, r, c) in intra else 0
            for k in range(first, 64):
                b[k] = -b[k]
        q = e["qscale"]
        q["slice"] = [min(v + 2, 31) for v in q["slice"]]
        if "mb" in q:
            q["mb"] = [[None if v is None else min(v + 2, 31) for v in row] for row in q["mb"]]
    out, err = t.apply(g)
    if out:
        if t.decodes and ffmpeg_errors(out):
            t.fail(f"negated levels, quantisers + 2: ffmpeg reports {ffmpeg_errors(out)[:200]}")
        back = t.export(out)
        if back:
            for a, b in zip(frames(g), frames(back)):
                if a["q_dct"] != b["q_dct"]:
                    t.fail("negated levels do not read back")
                    break
                if a["qscale"] != b["qscale"]:
                    t.fail(f"quantisers + 2 do not read back: {a['qscale']} vs {b['qscale']}")
                    break
        if read(out) == read(rep):
            t.fail("negated levels left the file as it was")

    # One macroblock of the last picture negated: the pictures decoded before
    # it are unchanged, its own is not.
    g = copy.deepcopy(doc)
    last = len(frames(g)) - 1
    target = None
    for p, r, c, b in blocks(frames(g)[last]):
        if p == 0 and any(b[1:]):
            target = mb_of(p, r, c)
            break
    if target and t.decodes:
        for p, r, c, b in blocks(frames(g)[last]):
            if mb_of(p, r, c) == target:
                for k in range(1, 64):
                    b[k] = -b[k]
        out, _ = t.apply(g, ("q_dct",))
        md_in, md_out = decoded_md5s(src), decoded_md5s(out) if out else None
        if md_in is not None and md_out is not None and len(md_out) != len(md_in):
            t.fail(f"one macroblock negated: decoding gives {md_out[:1]} for {len(md_in)} pictures")
        elif md_in is not None and md_out is not None:
            if md_out[:last] != md_in[:last]:
                t.fail("negating a macroblock of the last picture changed an earlier picture")
            if md_out[last] == md_in[last]:
                t.fail("negating a macroblock did not change its picture")

    check_pattern(t, doc, has_intradc, rep)
    check_clamps(t, doc, has_intradc, mq)


def check_pattern(t, doc, has_intradc, rep):
    """A coded block edited to zeros leaves the coded block pattern; levels
    for a block the input does not code make it coded. Both land exactly."""
    g = copy.deepcopy(doc)
    fi = max(i for i, e in enumerate(frames(g)) if any(any(b[1:]) for _, _, _, b in blocks(e)))
    e = frames(g)[fi]
    intra = intra_blocks(e)
    zeroed = given = None
    for p, r, c, b in blocks(e):
        if zeroed is None and any(b[1:]):
            zeroed = (p, r, c)
            first = 1 if has_intradc and mb_of(p, r, c) in intra else 0
            for k in range(first, 64):
                b[k] = 0
    data = e["q_dct"]["data"]
    for p, plane in enumerate(data):
        for r, row in enumerate(plane):
            for c, b in enumerate(row):
                if given is None and b is None and (p, r, c) != zeroed:
                    given = (p, r, c)
                    row[c] = [0] * 64
                    row[c][5] = 3
                    row[c][17] = -2
    out, err = t.apply(g, ("q_dct",))
    if not out:
        return
    back = t.export(out)
    if not back:
        return
    want = copy.deepcopy(e["q_dct"])
    p, r, c = zeroed
    if not (has_intradc and mb_of(p, r, c) in intra):
        want["data"][p][r][c] = None  # not coded any more
    if frames(back)[fi]["q_dct"] != want:
        t.fail(f"zeroed block {zeroed} / new block {given} do not read back as asked")
    if t.decodes and ffmpeg_errors(out):
        t.fail(f"coded block pattern re-coded: ffmpeg reports {ffmpeg_errors(out)[:200]}")
    for i, (a, b) in enumerate(zip(frames(doc), frames(back))):
        if i != fi and a["q_dct"] != b["q_dct"]:
            t.fail(f"editing picture {fi} changed the levels of picture {i}")


def check_clamps(t, doc, has_intradc, mq):
    limit = 1023 if mq else 127
    g = copy.deepcopy(doc)
    e = frames(g)[0]
    first = next(blocks(e))
    p, r, c, b = first
    b[63] = 5000
    b[62] = -5000
    cases = []
    if has_intradc:
        # INTRADC: 0 -> 1, 128 -> 255 (the code of level 128), 300 -> 255.
        ys = [x for x in blocks(e) if x[0] == 0][1:4]
        for (yp, yr, yc, yb), (v, want) in zip(ys, [(0, 1), (128, 255), (300, 255)]):
            yb[0] = v
            cases.append(((yp, yr, yc), want))
    out, err = t.apply(g, ("q_dct",))
    if not out:
        return
    plane = ["Y", "Cb", "Cr"][p]
    if f"{plane} block at row {r} column {c} clamped" not in err:
        t.fail(f"no clamp warning naming the {plane} block at row {r} column {c}: {err[-300:]}")
    back = t.export(out, ("q_dct",))
    if not back:
        return
    bb = frames(back)[0]["q_dct"]["data"][p][r][c]
    if bb[63] != limit or bb[62] != -limit:
        t.fail(f"levels 5000 / -5000 read back as {bb[63]} / {bb[62]}, not +-{limit}")
    for (yp, yr, yc), want in cases:
        got = frames(back)[0]["q_dct"]["data"][yp][yr][yc][0]
        if got != want:
            t.fail(f"INTRADC at {yr},{yc} read back as {got}, not {want}")


def check_dquant(zarvo, fixtures, work, failures):
    """DQUANT of Table 12 re-coded: a macroblock asked to keep the quantiser
    before it (no code says 0) moves by one step; one asked for +5 moves by
    +2; both are counted and warned about once for the picture. Under
    Annex T every value 1..31 lands."""
    for name, mq in (("h263_sqcif_dquant.avi", False), ("h263p_mq_dquant.avi", True)):
        t = Case(zarvo, os.path.join(fixtures, name), work, failures)
        doc = t.export(t.src, ("qscale",))
        if not doc:
            continue
        e = frames(doc)[0]
        q = e["qscale"]
        cells = [(r, c) for r, row in enumerate(q.get("mb", [])) for c, v in enumerate(row) if v is not None]
        if len(cells) < 2:
            t.fail("fixture has fewer than two DQUANT macroblocks")
            continue
        g = copy.deepcopy(doc)
        gq = frames(g)[0]["qscale"]
        # The first DQUANT macroblock: the picture's quantiser before it
        # (its GOB's header quantiser is the picture's in these fixtures).
        (r0, c0), (r1, c1) = cells[0], cells[1]
        prior = gq["slice"][0]
        gq["mb"][r0][c0] = prior  # difference 0
        gq["mb"][r1][c1] = min(prior + 5 + 2, 31)
        out, err = t.apply(g, ("qscale",))
        if not out:
            continue
        back = t.export(out, ("qscale",))
        if not back:
            continue
        bq = frames(back)[0]["qscale"]
        if mq:
            if bq != gq:
                t.fail(f"Annex T DQUANT does not read back exactly: {gq} vs {bq}")
            if "clamp" in err or "closely" in err:
                t.fail(f"Annex T DQUANT warned: {err[-200:]}")
        else:
            want0 = prior + 1 if prior < 31 else prior - 1
            if bq["mb"][r0][c0] != want0:
                t.fail(f"DQUANT 0 asked: read back {bq['mb'][r0][c0]}, expected {want0}")
            if bq["mb"][r1][c1] != want0 + 2:
                t.fail(f"DQUANT beyond +2 asked: read back {bq['mb'][r1][c1]}, expected {want0 + 2}")
            if "frame 0: 2 quantisers met as closely as the syntax allows" not in err:
                t.fail(f"no warning with the count: {err[-300:]}")
        if t.decodes and ffmpeg_errors(out):
            t.fail(f"re-coded DQUANT: ffmpeg reports {ffmpeg_errors(out)[:200]}")
        # The picture's quantiser + 2 and no macroblock values: every DQUANT
        # keeps its code, so (Table 12) the macroblocks follow by + 2.
        if not mq:
            g = copy.deepcopy(doc)
            gq = frames(g)[0]["qscale"]
            gq["slice"] = [v + 2 for v in gq["slice"]]
            gq["mb"] = [[None] * len(row) for row in gq["mb"]]
            out, err = t.apply(g, ("qscale",))
            back = t.export(out, ("qscale",)) if out else None
            if back:
                want = [[None if v is None else min(v + 2, 31) for v in row] for row in q["mb"]]
                if frames(back)[0]["qscale"]["mb"] != want:
                    t.fail(f"DQUANT without a value did not keep its code: {frames(back)[0]['qscale']['mb']}")


def t1(prior, bit):
    """Table T.1: the change of DQUANT "10" (bit 0) / "11" (bit 1)."""
    for top, down, up in ((1, 2, 1), (10, -1, 1), (20, -2, 2), (28, -3, 3), (29, -3, 2), (30, -3, 1), (31, -3, -5)):
        if prior <= top:
            return up if bit else down


def check_written_stream(zarvo, fixtures, work, failures):
    """The stream make_mq_dquant.py writes exports what it coded: EXTENDED-LEVEL
    escapes and Table I.2 codes of Annex I blocks, Table 16 codes and ESCAPEs
    of INTER blocks (zigzag), and both DQUANT forms."""
    t = Case(zarvo, os.path.join(fixtures, "h263p_mq_dquant.avi"), work, failures)
    doc = t.export(t.src, ("q_dct", "qscale"))
    if not doc:
        return
    quants = [12, 3, 25, 8, 31, 1, 17]
    for fi, coded in ((0, lambda i: True), (1, lambda i: i % 4 != 3)):
        e = frames(doc)[fi]
        q, want_mb = 8, []
        for i in range(48):
            if not coded(i):
                want_mb.append(None)
                continue
            form = i % 3
            q = q + t1(q, form) if form < 2 else quants[(i // 3) % len(quants)]
            want_mb.append(q)
        got_mb = [v for row in e["qscale"].get("mb", []) for v in row]
        if e["qscale"]["slice"] != [8] or got_mb != want_mb:
            t.fail(f"picture {fi}: qscale {e['qscale']} not {want_mb}")
        want_blocks = {}
        for i in range(0, 48, 2) if fi == 0 else range(1, 48, 4):
            b = [0] * 64
            if fi == 0:
                b[0], b[1] = 130 + i, 1  # DC of Annex I by escape; "0111" of Table I.2 is LAST 1, RUN 0, LEVEL 1
            else:
                b[0], b[3] = 1, -3  # scan position 6 of the zigzag is coefficient 3
            want_blocks[(0, 2 * (i // 8), 2 * (i % 8))] = b
        got = {(p, r, c): b for p, r, c, b in blocks(e)}
        if got != want_blocks:
            t.fail(f"picture {fi}: q_dct blocks differ from what was coded")


def main():
    zarvo, fixtures = sys.argv[1], os.path.join(sys.argv[2], "h263")
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for name, has_intradc, mq in FIXTURES:
            check(zarvo, fixtures, work, failures, name, has_intradc, mq)
        check_dquant(zarvo, fixtures, work, failures)
        check_written_stream(zarvo, fixtures, work, failures)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
