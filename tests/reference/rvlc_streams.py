#!/usr/bin/env python3
"""Reversible-VLC texture partitions of MPEG-4 Part 2 against ffmpeg as a
black box.

usage: rvlc_streams.py ZARVO RVLC_FIXTURE FIXTURES_DIR

- Every entry of the RVLC tables (intra and inter columns, both signs) and
  escapes up to the codable limits: `rvlc_fixture entries` writes a stream
  holding each event in a block of its own with the ordinary tables, `convert`
  codes it with the RVLC; ffmpeg must decode both to the same pictures without
  a word, and zarvo must export the same levels from both and replicate the
  converted one bit for bit.
- The committed fixtures datapart_rvlc.m4v and datapart_aic_rvlc.m4v are what
  `convert` makes of their sources and decode to their sources' pictures.
- The same entries with every intra DC coded as the first event of its
  block's texture (intra_dc_vlc_thr 7; `entries7`): zarvo reads the same levels
  from both codings and an apply re-codes them alike (ffmpeg reads DC codes in
  partition A of every data-partitioned I-VOP, so it is no judge of this one).
- Applying one document of changed levels (AC levels negated, one block
  emptied, one level beyond every table) to a converted fixture gives what
  `convert` makes of the same document applied to its source: the re-coded
  blocks take the RVLC, the others keep their bits.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../e2e/lib"))
from checks import Checks, zarvo_runner  # noqa: E402

ZARVO, TOOL, FIXTURES = (os.path.abspath(a) for a in sys.argv[1:4])
M4 = os.path.join(FIXTURES, "mpeg4")
CHECKS = Checks()
expect = CHECKS.expect


def run(cmd):
    return subprocess.run(cmd, capture_output=True, timeout=120)


zarvo = zarvo_runner(ZARVO)


def tool(*args):
    p = run([TOOL] + list(args))
    assert p.returncode == 0, p.stderr.decode()


def framemd5(path):
    p = run(["ffmpeg", "-v", "error", "-threads", "1", "-f", "m4v", "-i", path, "-f", "framemd5", "-"])
    lines = [l.split(",")[-1].strip() for l in p.stdout.decode().splitlines() if l and not l.startswith("#")]
    return p.stderr.decode(errors="replace"), lines


def levels(path, tmp):
    doc = os.path.join(tmp, "levels.json")
    rc, err = zarvo("-f", "q_dct", "-e", doc, path)
    assert rc == 0, err
    with open(doc) as f:
        return [fr["q_dct"] for fr in json.load(f)["streams"][0]["frames"]]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check_entries(tmp):
    vlc, rvlc, rep = (os.path.join(tmp, n) for n in ("entries.m4v", "entries_rvlc.m4v", "rep.m4v"))
    tool("entries", vlc)
    tool("convert", vlc, rvlc)
    err_a, a = framemd5(vlc)
    err_b, b = framemd5(rvlc)
    expect("entries: ffmpeg decodes both silently", not err_a.strip() and not err_b.strip(), err_a + err_b)
    expect("entries: the same pictures", len(a) == 2 and a == b, f"{a} {b}")
    expect("entries: zarvo reads the same levels", levels(vlc, tmp) == levels(rvlc, tmp))
    rc, err = zarvo(rvlc, rep)
    expect("entries: replicate", rc == 0 and read(rep) == read(rvlc), err)


def negated(doc_path, dc_step):
    with open(doc_path) as f:
        d = json.load(f)
    for fr in d["streams"][0]["frames"]:
        for pl in fr["q_dct"]["data"]:
            for row in pl:
                for b in row:
                    if b:
                        b[0] += dc_step
                        b[1:] = [-x for x in b[1:]]
    with open(doc_path, "w") as f:
        json.dump(d, f)


def check_dc_in_texture(tmp):
    vlc, rvlc, rep = (os.path.join(tmp, n) for n in ("e7.m4v", "e7_rvlc.m4v", "e7_rep.m4v"))
    tool("entries7", vlc)
    tool("convert", vlc, rvlc)
    got = levels(rvlc, tmp)
    expect("entries7: zarvo reads the same levels", got == levels(vlc, tmp) and len(got) == 2)
    expect("entries7: the DCs are the first levels", all(b and b[0] == 8 for row in got[0]["data"][0] for b in row))
    rc, err = zarvo(rvlc, rep)
    expect("entries7: replicate", rc == 0 and read(rep) == read(rvlc), err)
    doc = os.path.join(tmp, "e7.json")
    rc, err = zarvo("-f", "q_dct", "-e", doc, vlc)
    negated(doc, 1)
    out_vlc, out_rvlc, conv = (os.path.join(tmp, n) for n in ("e7_a.m4v", "e7_b.m4v", "e7_c.m4v"))
    rc1, err1 = zarvo("-f", "q_dct", "-a", doc, vlc, out_vlc)
    rc2, err2 = zarvo("-f", "q_dct", "-a", doc, rvlc, out_rvlc)
    tool("convert", out_vlc, conv)
    expect("entries7: apply gives what convert makes of the ordinary one's",
           rc1 == 0 and rc2 == 0 and read(out_rvlc) == read(conv) and read(out_rvlc) != read(rvlc), err1 + err2)


def check_fixtures(tmp):
    for src in ("datapart.m4v", "datapart_aic.m4v"):
        name = src.replace(".m4v", "_rvlc.m4v")
        made = os.path.join(tmp, name)
        tool("convert", os.path.join(M4, src), made)
        expect(f"{name}: made by convert", read(made) == read(os.path.join(M4, name)))
        err_a, a = framemd5(os.path.join(M4, src))
        err_b, b = framemd5(os.path.join(M4, name))
        expect(f"{name}: decodes silently to its source's pictures", a and a == b and not err_b.strip(), err_b)


def check_apply(tmp):
    for src in ("datapart.m4v", "datapart_aic.m4v"):
        name = src.replace(".m4v", "_rvlc.m4v")
        doc = os.path.join(tmp, "doc.json")
        rc, err = zarvo("-f", "q_dct", "-e", doc, os.path.join(M4, src))
        with open(doc) as f:
            d = json.load(f)
        frames = d["streams"][0]["frames"]
        for fr in frames:
            for pl in fr["q_dct"]["data"]:
                for row in pl:
                    for b in row:
                        if b:
                            b[1:] = [-x for x in b[1:]]
        # Emptied: an intra block keeps its DC, a P-VOP block is all zero.
        for k, keep_dc in ((0, True), (1, False)):
            luma = frames[k]["q_dct"]["data"][0]
            coded = [(r, c) for r, row in enumerate(luma) for c, b in enumerate(row) if b and any(b[1:])]
            r, c = coded[0]
            luma[r][c] = [luma[r][c][0] if keep_dc else 0] + [0] * 63
            r, c = coded[1]
            luma[r][c][5] = -1000
        with open(doc, "w") as f:
            json.dump(d, f)
        out_src, out_rvlc, conv = (os.path.join(tmp, n) for n in ("src.m4v", "rvlc.m4v", "conv.m4v"))
        rc1, err1 = zarvo("-f", "q_dct", "-a", doc, os.path.join(M4, src), out_src)
        rc2, err2 = zarvo("-f", "q_dct", "-a", doc, os.path.join(M4, name), out_rvlc)
        same = re.sub(r" @ 0x[0-9a-f]+", "", err1) == re.sub(r" @ 0x[0-9a-f]+", "", err2)
        expect(f"{name}: applied, with the same messages", rc1 == 0 and rc2 == 0 and same, err1 + err2)
        tool("convert", out_src, conv)
        expect(f"{name}: apply gives what convert makes of the source's", read(out_rvlc) == read(conv))
        err, pics = framemd5(out_rvlc)
        expect(f"{name}: applied output decodes silently", pics and not err.strip(), err)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        check_entries(tmp)
        check_dc_in_texture(tmp)
        check_fixtures(tmp)
        check_apply(tmp)
    return CHECKS.summary()


if __name__ == "__main__":
    sys.exit(main())
