#!/usr/bin/env python3
"""q_dct and qscale of data-partitioned VOPs whose intra_dc_vlc_thr is 1..6.

usage: dc_thr_partitioned.py ZARVO M4V_DC_THR FIXTURES_DIR

The fixture dc_thr/datapart_thr2.m4v is datapart_qp.m4v re-coded by
m4v_dc_thr with intra_dc_vlc_thr 2: intra macroblocks whose running quantiser
is 15 or more code their DCs in the texture partition, the others in
partition A (I-VOP) or B (P-VOP). ffmpeg does not read such streams as ISO/IEC
14496-2 codes them, so they are checked through m4v_dc_thr 0, which moves
every DC back to the DC VLC: ffmpeg decodes that stream like any other.

- m4v_dc_thr makes the committed fixture, and m4v_dc_thr 0 gives the source
  back byte for byte.
- Both streams export the same levels and quantisers (the DCs read where they
  are, every intra block present); replicate and unchanged apply are
  byte-exact.
- Edits (AC levels negated; quantisers +2 and -2, which move macroblocks
  across the threshold; DCs changed on each side of it, one DC in the texture
  to zero with no AC level beside it): applied to the fixture they read back
  exactly, and the output, re-coded with intra_dc_vlc_thr 0, decodes without
  a message to the same pictures as the same edit applied to the source.
"""
import copy
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../e2e/lib"))
from checks import Checks, zarvo_runner  # noqa: E402

ZARVO, TOOL, FIXTURES = (os.path.abspath(a) for a in sys.argv[1:4])
SRC = os.path.join(FIXTURES, "mpeg4", "datapart_qp.m4v")
THR = os.path.join(FIXTURES, "mpeg4", "dc_thr", "datapart_thr2.m4v")
CHECKS = Checks()
expect = CHECKS.expect


def run(cmd):
    return subprocess.run(cmd, capture_output=True, timeout=120)


zarvo = zarvo_runner(ZARVO)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def export(path, tmp):
    doc = os.path.join(tmp, "export.json")
    rc, err = zarvo("-t", "-f", "q_dct", "-f", "qscale", "-e", doc, path)
    assert rc == 0, err
    with open(doc) as f:
        return json.load(f)


def apply(path, doc, tmp, name):
    js = os.path.join(tmp, name + ".json")
    with open(js, "w") as f:
        json.dump(doc, f)
    out = os.path.join(tmp, name + ".m4v")
    rc, err = zarvo("-f", "q_dct", "-f", "qscale", "-a", js, path, out)
    return rc, err, out


def pictures(path):
    p = run(["ffmpeg", "-v", "error", "-threads", "1", "-f", "m4v", "-i", path, "-f", "framemd5", "-"])
    return p.stderr.decode(errors="replace").strip(), [l.split(",")[-1] for l in p.stdout.decode().splitlines()
                                                       if l and not l.startswith("#")]


def frames(doc):
    return doc["streams"][0]["frames"]


def values(doc):
    return [(f["q_dct"], f["qscale"]) for f in frames(doc)]


def blocks(fr):
    for pl in fr["q_dct"]["data"]:
        for row in pl:
            for blk in row:
                if blk is not None:
                    yield blk


def negate_ac(doc):
    for fr in frames(doc):
        for blk in blocks(fr):
            for i in range(1, 64):
                blk[i] = -blk[i]


def quant(delta):
    def edit(doc):
        for fr in frames(doc):
            q = fr["qscale"]
            q["slice"] = [max(1, min(31, v + delta)) for v in q["slice"]]
            for row in q.get("mb", []):
                for i, v in enumerate(row):
                    if v is not None:
                        row[i] = max(1, min(31, v + delta))
    return edit


# Macroblocks of the I-VOP (row, column) with their DCs in the texture (the
# first of the second video packet: its quantiser after dquant is 15, the
# packet's 14) and in partition A (running quantiser 14).
TEXTURE_MB, PARTITION_MB = (2, 0), (1, 0)


def dc_edits(doc):
    luma = frames(doc)[0]["q_dct"]["data"][0]
    for (r, c), delta in ((TEXTURE_MB, 2), (PARTITION_MB, 1)):
        for k in range(4):
            luma[2 * r + k // 2][2 * c + k % 2][0] += delta
    # A block of a texture-DC macroblock that codes only its DC: the DC made
    # zero empties it (its pattern bit goes).
    for r, c in [(2, x) for x in range(6)] + [(3, x) for x in range(2, 6)]:
        for k in range(4):
            blk = luma[2 * r + k // 2][2 * c + k % 2]
            if blk[0] and not any(blk[1:]):
                blk[0] = 0
                return True
    return False


def main():
    with tempfile.TemporaryDirectory() as tmp:
        made = os.path.join(tmp, "made.m4v")
        back = os.path.join(tmp, "back.m4v")
        ok = run([TOOL, "2", SRC, made]).returncode == 0 and run([TOOL, "0", made, back]).returncode == 0
        expect("m4v_dc_thr makes the fixture", ok and read(made) == read(THR))
        expect("m4v_dc_thr 0 gives the source back", ok and read(back) == read(SRC))

        rep = os.path.join(tmp, "rep.m4v")
        rc, err = zarvo(THR, rep)
        expect("replicate", rc == 0 and read(rep) == read(THR), err)
        doc_thr, doc_src = export(THR, tmp), export(SRC, tmp)
        expect("the levels and quantisers read where they are coded", values(doc_thr) == values(doc_src))
        expect("every block of the I-VOP is exported", all(b is not None for pl in frames(doc_thr)[0]["q_dct"]["data"]
                                                          for row in pl for b in row))
        rc, err, same = apply(THR, doc_thr, tmp, "same")
        expect("unchanged apply", rc == 0 and read(same) == read(THR), err)

        for name, edit in (("AC negated", negate_ac), ("quantisers +2", quant(2)), ("quantisers -2", quant(-2)),
                           ("DCs on both sides", dc_edits)):
            want_thr, want_src = copy.deepcopy(doc_thr), copy.deepcopy(doc_src)
            found = edit(want_thr)
            edit(want_src)
            if name.startswith("DCs"):
                expect("a texture-DC block with no AC level to empty", found)
            rc, err, out = apply(THR, want_thr, tmp, "thr")
            expect(f"{name}: applied", rc == 0, err)
            got = export(out, tmp)
            if name.startswith("quantisers"):
                # The DC differences are held to the range of the
                # reconstructed DC at the new quantisers, as in the source.
                rc2, err2, out_src = apply(SRC, want_src, tmp, "src")
                expect(f"{name}: read back", [f["qscale"] for f in frames(got)] == [f["qscale"] for f in frames(want_thr)]
                       and values(got) == values(export(out_src, tmp)), err)
            else:
                expect(f"{name}: read back", values(got) == values(want_thr), err)
                rc2, err2, out_src = apply(SRC, want_src, tmp, "src")
            zero = os.path.join(tmp, "zero.m4v")
            recoded = run([TOOL, "0", out, zero]).returncode == 0
            msg, pics = pictures(zero)
            msg_src, pics_src = pictures(out_src)
            expect(f"{name}: decodes to the pictures of the source's edit",
                   recoded and rc2 == 0 and not msg and not msg_src and pics and pics == pics_src,
                   (msg or msg_src or err2)[:300])
    return CHECKS.summary()


if __name__ == "__main__":
    sys.exit(main())
