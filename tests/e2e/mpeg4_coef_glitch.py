#!/usr/bin/env python3
"""MPEG-4 Part 2 q_dct and qscale, per coding mode, checked against ffmpeg as
a black box.

usage: mpeg4_coef_glitch.py ZARVO FIXTURES_DIR

- Raster order: one level at row 2, column 5 of luma blocks of the first
  (intra) picture is raised; the decoded difference in each block must be the
  DCT basis of that frequency, not of its transpose. Run for zigzag (plain
  intra), for AC prediction (alternate-horizontal / alternate-vertical scans,
  chosen by the DC prediction direction) and for interlaced VOPs with
  alternate_vertical_scan_flag.
- Escapes: levels far beyond the tables (-q:v 1 streams, and levels set to
  +-300 and to the codable limit +-2047, beyond it clamped with a warning) read
  back exactly and decode cleanly; the same in the intra and inter blocks of
  reversible-VLC texture partitions (their one escape).
- Pattern: a block emptied leaves the coded block pattern, a block given
  levels where none were coded enters it (reversible-VLC texture included); in
  a B-VOP the pattern stays and the run says so.
- Locality: negating the AC levels of one macroblock of a P-VOP changes only
  that picture and the pictures after it, not those before it.
- qscale: a macroblock quantiser out of dquant's reach is coded as the
  nearest, with the count in a warning; vop_quant beyond 31 is held to 31.
- intra_dc_vlc_thr: the running quantiser of a packet's first coded
  macroblock after a not-coded one is its own (a bit-built P-VOP).
"""
import copy
import json
import math
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import Checks, zarvo_runner  # noqa: E402

ZARVO, FIXTURES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
M4 = os.path.join(FIXTURES, "mpeg4")
CHECKS = Checks()
expect = CHECKS.expect


zarvo = zarvo_runner(ZARVO)


def export(src, tmp, features=("q_dct",)):
    doc = os.path.join(tmp, "doc.json")
    sel = sum((["-f", f] for f in features), [])
    rc, err = zarvo("-t", *sel, "-e", doc, src)
    assert rc == 0, err
    with open(doc) as f:
        return json.load(f)


def apply(src, doc, tmp, name, features=("q_dct",)):
    path = os.path.join(tmp, name + ".json")
    with open(path, "w") as f:
        json.dump(doc, f)
    out = os.path.join(tmp, name + ".m4v")
    sel = sum((["-f", f] for f in features), [])
    rc, err = zarvo(*sel, "-a", path, src, out)
    return rc, err, out


def luma_frames(path, w, h):
    p = subprocess.run(["ffmpeg", "-v", "error", "-threads", "1", "-f", "m4v", "-i", path, "-f", "rawvideo",
                        "-pix_fmt", "gray", "-"], capture_output=True, timeout=60)
    return p.stderr.decode(errors="replace"), [p.stdout[i:i + w * h] for i in range(0, len(p.stdout), w * h)]


def basis(u, v):
    return [[math.cos((2 * x + 1) * u * math.pi / 16) * math.cos((2 * y + 1) * v * math.pi / 16)
             for x in range(8)] for y in range(8)]


def correlation(diff, b):
    num = sum(diff[y][x] * b[y][x] for y in range(8) for x in range(8))
    den = math.sqrt(sum(diff[y][x] ** 2 for y in range(8) for x in range(8)) *
                    sum(b[y][x] ** 2 for y in range(8) for x in range(8)))
    return num / den if den else 0.0


def block_diff(a, b, w, by, bx):
    return [[b[(8 * by + y) * w + 8 * bx + x] - a[(8 * by + y) * w + 8 * bx + x] for x in range(8)] for y in range(8)]


def check_orientation(label, src, tmp, w, h, want_acpred=False):
    doc = export(src, tmp, ("q_dct", "info"))
    frame = doc["streams"][0]["frames"][0]
    types = frame["info"]["mb_type"]["data"][0]
    luma = frame["q_dct"]["data"][0]
    changed = []
    for by, row in enumerate(luma):
        for bx, block in enumerate(row):
            mb = types[by // 2][bx // 2]
            if block is None or not mb or not mb.startswith("I") or (want_acpred != (mb[7] == "a")):
                continue
            # Checkerboard of blocks: neighbours keep their levels.
            if (by + bx) % 2:
                continue
            block[2 * 8 + 5] += 12
            changed.append((by, bx))
    expect(f"{label}: blocks to test", len(changed) >= 4, f"{len(changed)} blocks")
    rc, err, out = apply(src, doc, tmp, "orient")
    expect(f"{label}: apply", rc == 0, err)
    err_a, fa = luma_frames(src, w, h)
    err_b, fb = luma_frames(out, w, h)
    expect(f"{label}: decodes", not err_b.strip(), err_b)
    want, transposed = basis(5, 2), basis(2, 5)
    wrong = []
    for by, bx in changed:
        d = block_diff(fa[0], fb[0], w, by, bx)
        if not (abs(correlation(d, want)) > 0.8 and abs(correlation(d, transposed)) < 0.3):
            wrong.append((by, bx, round(correlation(d, want), 2), round(correlation(d, transposed), 2)))
    expect(f"{label}: raster order", not wrong, f"blocks (row, col, corr, transposed corr): {wrong[:6]}")


def check_escapes(tmp, name, frames):
    """Levels far beyond the tables (q1.m4v: the three escape modes; an RVLC
    texture partition: its one escape, in intra and inter blocks)."""
    src = os.path.join(M4, name)
    doc = export(src, tmp)
    for k in frames:
        blocks = [b for pl in doc["streams"][0]["frames"][k]["q_dct"]["data"] for row in pl for b in row if b]
        for i, b in enumerate(blocks[:12]):
            b[1 + i] = [300, -2047, 2047, -300, 40, -28][i % 6]
        blocks[12][3] = 5000  # beyond the 12-bit escape: clamped to 2047
    rc, err, out = apply(src, doc, tmp, "esc")
    expect(f"escapes {name}: apply", rc == 0 and err.count("clamped to the codable range") == len(frames), err)
    back = export(out, tmp)
    for k in frames:
        blocks = [b for pl in doc["streams"][0]["frames"][k]["q_dct"]["data"] for row in pl for b in row if b]
        blocks[12][3] = 2047
    expect(f"escapes {name}: read back",
           [f["q_dct"] for f in back["streams"][0]["frames"]] == [f["q_dct"] for f in doc["streams"][0]["frames"]])
    err, _ = luma_frames(out, 96, 64)
    expect(f"escapes {name}: decodes", not err.strip(), err)


def check_pattern(tmp):
    for name in ("ip.m4v", "datapart.m4v", "interlaced.m4v", "datapart_rvlc.m4v"):
        check_pattern_p(tmp, name)
        check_pattern_intra(tmp, name)
    for name in ("datapart.m4v", "interlaced_cbp.m4v", "datapart_rvlc.m4v"):
        check_whole_pattern(tmp, name)
    check_pattern_b(tmp)
    check_uncoded(tmp)


def check_pattern_p(tmp, name):
    src = os.path.join(M4, name)
    doc = export(src, tmp, ("q_dct", "info"))
    k = [f["info"]["pict_type"] for f in doc["streams"][0]["frames"]].index("P")
    frame = doc["streams"][0]["frames"][k]
    luma = frame["q_dct"]["data"][0]
    emptied = given = None
    for r, row in enumerate(luma):
        for c, b in enumerate(row):
            if b is not None and any(b) and emptied is None:
                row[c] = [0] * 64
                emptied = (r, c)
            elif b is None and given is None and r > 1:
                row[c] = [0, 3] + [0] * 62
                given = (r, c)
    expect(f"pattern {name}: blocks found", emptied and given, f"{emptied} {given}")
    rc, err, out = apply(src, doc, tmp, "cbp")
    expect(f"pattern {name}: apply", rc == 0 and not err.strip(), err)
    back = export(out, tmp)["streams"][0]["frames"][k]["q_dct"]["data"][0]
    expect(f"pattern {name}: emptied block not coded", back[emptied[0]][emptied[1]] is None,
           str(back[emptied[0]][emptied[1]]))
    expect(f"pattern {name}: given block coded", back[given[0]][given[1]] == [0, 3] + [0] * 62,
           str(back[given[0]][given[1]]))
    err, _ = luma_frames(out, 96, 64)
    expect(f"pattern {name}: decodes", not err.strip(), err)


def check_whole_pattern(tmp, name):
    """Inter macroblocks whose whole pattern empties or fills (in interlaced
    VOPs dct_type is coded only while the pattern is not empty)."""
    src = os.path.join(M4, name)
    doc = export(src, tmp, ("q_dct", "info"))
    frames = doc["streams"][0]["frames"]
    emptied = filled = None
    for k, fr in enumerate(frames):
        if fr["info"]["pict_type"] != "P":
            continue
        pl = fr["q_dct"]["data"]
        for y, row in enumerate(fr["info"]["mb_type"]["data"][0]):
            for x, t in enumerate(row):
                if not t or t[0] == "I" or t[9] == "S":
                    continue
                cells = [(0, 2 * y + j // 2, 2 * x + j % 2) for j in range(4)] + [(1, y, x), (2, y, x)]
                coded = [c for c in cells if pl[c[0]][c[1]][c[2]] is not None]
                if len(coded) == 1 and emptied is None:
                    emptied = (k,) + coded[0]
                elif not coded and filled is None:
                    filled = (k,) + cells[0]
    expect(f"whole pattern {name}: macroblocks found", emptied and filled, f"{emptied} {filled}")
    if not (emptied and filled):
        return
    cell = lambda d, c: d["streams"][0]["frames"][c[0]]["q_dct"]["data"][c[1]][c[2]]
    cell(doc, emptied)[emptied[3]] = [0] * 64
    cell(doc, filled)[filled[3]] = [2] + [0] * 63
    rc, err, out = apply(src, doc, tmp, "whole")
    expect(f"whole pattern {name}: apply", rc == 0 and not err.strip(), err)
    back = export(out, tmp)
    expect(f"whole pattern {name}: emptied", cell(back, emptied)[emptied[3]] is None)
    expect(f"whole pattern {name}: filled", cell(back, filled)[filled[3]] == [2] + [0] * 63)
    derr, _ = luma_frames(out, 96, 64)
    expect(f"whole pattern {name}: decodes", not derr.strip(), derr)


def check_pattern_intra(tmp, name):
    """Intra blocks (DC coded apart): a luma and a chroma block whose AC levels
    are all set to zero leave the pattern and keep their DC."""
    src = os.path.join(M4, name)
    doc = export(src, tmp)
    planes = doc["streams"][0]["frames"][0]["q_dct"]["data"]
    picked = []
    for p in (0, 1):
        for r, row in enumerate(planes[p]):
            for c, b in enumerate(row):
                if b and any(b[1:]) and len(picked) == p:
                    planes[p][r][c] = [b[0]] + [0] * 63
                    picked.append((p, r, c, b[0]))
    expect(f"intra pattern {name}: blocks found", len(picked) == 2, str(picked))
    rc, err, out = apply(src, doc, tmp, "icbp")
    expect(f"intra pattern {name}: apply", rc == 0 and not err.strip(), err)
    back = export(out, tmp)["streams"][0]["frames"][0]["q_dct"]["data"]
    for p, r, c, dc in picked:
        expect(f"intra pattern {name}: plane {p} block keeps its DC only", back[p][r][c] == [dc] + [0] * 63,
               str(back[p][r][c]))
    derr, _ = luma_frames(out, 96, 64)
    expect(f"intra pattern {name}: decodes", not derr.strip(), derr)


def check_uncoded(tmp):
    """Levels given to a block of a not-coded (skipped) P-VOP macroblock cannot
    land there: the run says how many."""
    src = os.path.join(M4, "ip.m4v")
    doc = export(src, tmp, ("q_dct", "info"))
    done = None
    for k, fr in enumerate(doc["streams"][0]["frames"]):
        for y, row in enumerate(fr["info"]["mb_type"]["data"][0]):
            for x, t in enumerate(row):
                if t and t[9] == "S" and done is None:
                    fr["q_dct"]["data"][0][2 * y][2 * x] = [5] + [0] * 63
                    done = k
    expect("not-coded macroblock: found", done is not None)
    rc, err, out = apply(src, doc, tmp, "uncoded")
    expect("not-coded macroblock: warned", rc == 0 and f"frame {done}: 1 blocks with levels lie in macroblocks" in err,
           err)


def check_pattern_b(tmp):
    # B-VOP: a macroblock whose only coded block is emptied keeps it (cbpb is
    # coded only while not zero), and the run names the block; emptying one
    # of two coded blocks changes cbpb.
    src = os.path.join(M4, "bframes.m4v")
    doc = export(src, tmp, ("q_dct", "info"))
    single = pair = None
    for f, fr in enumerate(doc["streams"][0]["frames"]):
        if fr["info"]["pict_type"] != "B":
            continue
        pl = fr["q_dct"]["data"]
        for y in range(len(pl[1])):
            for x in range(len(pl[1][0])):
                cells = [(0, 2 * y + k // 2, 2 * x + k % 2) for k in range(4)] + [(1, y, x), (2, y, x)]
                coded = [c for c in cells if pl[c[0]][c[1]][c[2]] is not None]
                if len(coded) == 1 and single is None:
                    single = (f, coded[0])
                elif len(coded) == 2 and pair is None:
                    pair = (f, coded[0])
    expect("B pattern: macroblocks found", single and pair, f"{single} {pair}")
    for (f, (p, r, c)), name in ((single, "kept"), (pair, "changed")):
        d = copy.deepcopy(doc)
        d["streams"][0]["frames"][f]["q_dct"]["data"][p][r][c] = [0] * 64
        rc, err, out = apply(src, d, tmp, "bcbp")
        back = export(out, tmp)["streams"][0]["frames"][f]["q_dct"]["data"][p][r][c]
        if name == "kept":
            expect("B pattern: only block kept, warned",
                   rc == 0 and "keeping its input coding" in err and back is not None, err)
        else:
            expect("B pattern: one of two emptied", rc == 0 and not err.strip() and back is None, err + str(back))
        derr, _ = luma_frames(out, 96, 64)
        expect(f"B pattern {name}: decodes", not derr.strip(), derr)


def check_locality(tmp):
    src = os.path.join(M4, "ip.m4v")
    doc = export(src, tmp)
    frames = doc["streams"][0]["frames"]
    k = 2  # a P-VOP
    planes = frames[k]["q_dct"]["data"]
    # Every block of macroblock (1, 2): luma 2x2 and both chroma blocks.
    cells = [(0, 2 * 1 + dy, 2 * 2 + dx) for dy in (0, 1) for dx in (0, 1)] + [(1, 1, 2), (2, 1, 2)]
    touched = 0
    for p, r, c in cells:
        b = planes[p][r][c]
        if b is not None:
            planes[p][r][c] = [b[0]] + [-x for x in b[1:]]
            touched += any(b[1:])
    expect("locality: macroblock has levels", touched > 0)
    rc, err, out = apply(src, doc, tmp, "local")
    expect("locality: apply", rc == 0, err)
    _, fa = luma_frames(src, 96, 64)
    _, fb = luma_frames(out, 96, 64)
    expect("locality: pictures before unchanged", fa[:k] == fb[:k])
    expect("locality: the picture changes", fa[k] != fb[k])
    # ip.m4v's second GOP starts at picture 5 (an I-VOP): nothing there refers back.
    expect("locality: pictures of the next GOP unchanged", len(fa) == 6 and fa[5:] == fb[5:])


def check_qscale(tmp):
    src = os.path.join(M4, "resync.m4v")
    doc = export(src, tmp, ("qscale",))
    fr = doc["streams"][0]["frames"][1]
    fr["qscale"]["slice"][0] = 40  # beyond 31
    rc, err, out = apply(src, doc, tmp, "qs", ("qscale",))
    expect("qscale: vop_quant held to 31", rc == 0 and "could not be coded as given" in err, err)
    back = export(out, tmp, ("qscale",))["streams"][0]["frames"][1]["qscale"]
    expect("qscale: 31 coded", back["slice"][0] == 31, str(back))
    # dquant of P-VOP macroblocks (+-1, +-2) and dbquant of B-VOP ones (0, +-2).
    for name in ("dquant.m4v", "bframes.m4v"):
        src = os.path.join(M4, name)
        doc = export(src, tmp, ("qscale",))
        mbs = [(f, r, c) for f, fr in enumerate(doc["streams"][0]["frames"]) if "mb" in fr["qscale"]
               for r, row in enumerate(fr["qscale"]["mb"]) for c, q in enumerate(row) if q is not None]
        expect(f"qscale {name}: macroblock quantisers", len(mbs) >= 2, str(mbs))
        if len(mbs) < 2:
            continue
        (f0, r0, c0), (f1, r1, c1) = mbs[0], mbs[1]
        frames = doc["streams"][0]["frames"]
        frames[f0]["qscale"]["mb"][r0][c0] += 9  # out of reach: the nearest is coded
        frames[f1]["qscale"]["mb"][r1][c1] = frames[f1]["qscale"]["mb"][r1][c1] + 2 if f1 != f0 else \
            frames[f1]["qscale"]["mb"][r1][c1]
        rc, err, out = apply(src, doc, tmp, "dq", ("qscale",))
        expect(f"qscale {name}: dquant out of reach is warned", rc == 0 and "1 quantisers could not be coded" in err, err)
        back = export(out, tmp, ("qscale",))["streams"][0]["frames"]
        # The largest step up from the quantiser before it: above the input's
        # value, below the one asked for.
        got = back[f0]["qscale"]["mb"][r0][c0]
        asked = frames[f0]["qscale"]["mb"][r0][c0]
        expect(f"qscale {name}: nearest coded", asked - 9 < got < asked and got - (asked - 9) <= 2, str(got))
        derr, _ = luma_frames(out, 96, 64)
        expect(f"qscale {name}: decodes", not derr.strip(), derr)


ZIGZAG = [0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14,
          21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60,
          61, 54, 47, 55, 62, 63]


class Bits:
    def __init__(self):
        self.bits = []

    def put(self, n, v):
        self.bits += [(v >> (n - 1 - i)) & 1 for i in range(n)]

    def stuffing(self):  # ISO/IEC 14496-2 5.2.4: 0, then 1s to the byte boundary
        self.bits.append(0)
        while len(self.bits) % 8:
            self.bits.append(1)

    def bytes(self):
        return bytes(int("".join(map(str, self.bits[i:i + 8])), 2) for i in range(0, len(self.bits), 8))


def ac_table_dc_stream(path):
    """Two I-VOPs of 96x64 whose intra DCs are coded in the TCOEF table: the
    first with intra_dc_vlc_thr 7 (never the DC VLC), the second with
    intra_dc_vlc_thr 1 at vop_quant 14 (the DC VLC only below 13). Every event
    uses escape type 3, which needs no table. The layer header is ip.m4v's.
    Returns the levels (zigzag order) of every block, per VOP."""
    with open(os.path.join(M4, "ip.m4v"), "rb") as f:
        data = f.read()
    out = bytearray(data[:data.index(b"\x00\x00\x01\xb6")])
    levels = []
    for vop, (thr, quant) in enumerate(((7, 14), (1, 14))):
        b = Bits()
        b.put(2, 0)      # vop_coding_type I
        b.put(1, 0)      # modulo_time_base
        b.put(1, 1)      # marker
        b.put(5, vop)    # vop_time_increment (the layer's 5 bits)
        b.put(1, 1)      # marker
        b.put(1, 1)      # vop_coded
        b.put(3, thr)    # intra_dc_vlc_thr
        b.put(5, quant)  # vop_quant
        blocks = []
        for mb in range(24):
            b.put(3, 0b011)  # mcbpc: intra, cbpc 11
            b.put(1, 0)      # ac_pred_flag
            b.put(2, 0b11)   # cbpy 1111
            for n in range(6):
                lv = [0] * 64
                lv[0] = ((mb + n + vop) % 5) - 2  # the DC difference, small: the DC stays in range
                lv[1 + (mb * 7 + n * 3) % 20] = 3 if (mb + n) % 2 else -4
                lv[30 + n] = 1
                events = [i for i in range(64) if lv[i]]
                last_pos = events[-1]
                prev = -1
                for i in events:
                    b.put(7, 0b0000011)
                    b.put(2, 0b11)
                    b.put(1, 1 if i == last_pos else 0)
                    b.put(6, i - prev - 1)
                    b.put(1, 1)
                    b.put(12, lv[i] & 0xFFF)
                    b.put(1, 1)
                    prev = i
                blocks.append(lv)
        b.stuffing()
        out += b"\x00\x00\x01\xb6" + b.bytes()
        levels.append(blocks)
    with open(path, "wb") as f:
        f.write(bytes(out))
    return levels


def check_ac_table_dc(tmp):
    src = os.path.join(tmp, "acdc.m4v")
    levels = ac_table_dc_stream(src)
    err, frames = luma_frames(src, 96, 64)
    expect("AC-table DC: the stream decodes", not err.strip() and len(frames) == 2, err)
    rep = os.path.join(tmp, "acdc_rep.m4v")
    rc, err = zarvo(src, rep)
    expect("AC-table DC: replicate", rc == 0 and open(rep, "rb").read() == open(src, "rb").read(), err)
    doc = export(src, tmp, ("q_dct", "qscale"))
    got = doc["streams"][0]["frames"]
    for v, blocks in enumerate(levels):
        planes = got[v]["q_dct"]["data"]
        bad = []
        for mb, (y, x) in enumerate((y, x) for y in range(4) for x in range(6)):
            cells = [(0, 2 * y + k // 2, 2 * x + k % 2) for k in range(4)] + [(1, y, x), (2, y, x)]
            for n, (p, r, c) in enumerate(cells):
                want = [0] * 64
                for i, lv in enumerate(blocks[6 * mb + n]):
                    want[ZIGZAG[i]] = lv
                if planes[p][r][c] != want:
                    bad.append((mb, n))
        expect(f"AC-table DC: VOP {v} exports the DC as the first TCOEF level", not bad, str(bad[:4]))
    rc, err, same = apply(src, doc, tmp, "acdc_same", ("q_dct", "qscale"))
    expect("AC-table DC: unchanged apply", rc == 0 and open(same, "rb").read() == open(src, "rb").read(), err)
    # Levels changed, DC included: coded anew, the DC as the first TCOEF event.
    changed = copy.deepcopy(doc)
    for fr in changed["streams"][0]["frames"]:
        for pl in fr["q_dct"]["data"]:
            for row in pl:
                for blk in row:
                    blk[0] += 1
                    for i in range(1, 64):
                        blk[i] = -blk[i]
    rc, err, out = apply(src, changed, tmp, "acdc_glitch")
    derr, _ = luma_frames(out, 96, 64)
    expect("AC-table DC: changed levels decode", rc == 0 and not derr.strip(), err + derr)
    back = export(out, tmp)
    expect("AC-table DC: changed levels read back",
           [f["q_dct"] for f in back["streams"][0]["frames"]] == [f["q_dct"] for f in changed["streams"][0]["frames"]])
    # vop_quant 14 -> 10 in the second VOP (intra_dc_vlc_thr 1): its DCs move
    # to the DC VLC, its levels stay.
    q = copy.deepcopy(doc)
    q["streams"][0]["frames"][1]["qscale"]["slice"][0] = 10
    rc, err, out = apply(src, q, tmp, "acdc_q", ("qscale",))
    derr, _ = luma_frames(out, 96, 64)
    expect("AC-table DC: quantiser across intra_dc_vlc_thr decodes", rc == 0 and not derr.strip(), err + derr)
    back = export(out, tmp, ("q_dct", "qscale"))["streams"][0]["frames"]
    expect("AC-table DC: quantiser read back", back[1]["qscale"]["slice"] == [10], str(back[1]["qscale"]))
    expect("AC-table DC: levels kept across the DC coding change",
           [f["q_dct"] for f in back] == [f["q_dct"] for f in doc["streams"][0]["frames"]])


def first_coded_stream(path):
    """An I-VOP, then a P-VOP with intra_dc_vlc_thr 1 (the DC VLC below 13) at
    vop_quant 14 whose first macroblock is not coded and whose second is intra
    with dquant -2 (quantiser 12). As the packet's first coded macroblock, its
    running quantiser is its own, 12: its DCs use the DC VLC (with the
    quantiser before dquant, 14, they would be TCOEF levels). Returns the
    luma blocks of that macroblock (zigzag order)."""
    with open(os.path.join(M4, "ip.m4v"), "rb") as f:
        data = f.read()
    out = bytearray(data[:data.index(b"\x00\x00\x01\xb6")])
    b = Bits()
    for v, n in ((0, 2), (0, 1), (1, 1), (0, 5), (1, 1), (1, 1), (0, 3), (14, 5)):  # I-VOP header, thr 0
        b.put(n, v)
    for mb in range(24):
        b.put(1, 1)       # mcbpc: intra, cbpc 00
        b.put(1, 0)       # ac_pred_flag
        b.put(4, 0b0011)  # cbpy 0000
        for n in range(6):
            b.put(3, 0b011) if n < 4 else b.put(2, 0b11)  # dct_dc_size 0
    b.stuffing()
    out += b"\x00\x00\x01\xb6" + b.bytes()
    b = Bits()
    for v, n in ((1, 2), (0, 1), (1, 1), (1, 5), (1, 1), (1, 1), (0, 1), (1, 3), (14, 5), (1, 3)):  # P-VOP, thr 1
        b.put(n, v)
    b.put(1, 1)             # macroblock 0: not_coded
    b.put(1, 0)             # macroblock 1: coded
    b.put(6, 0b000100)      # mcbpc: intra + q, cbpc 00
    b.put(1, 0)             # ac_pred_flag
    b.put(2, 0b11)          # cbpy 1111
    b.put(2, 0b01)          # dquant -2
    blocks = []
    for n in range(6):
        if n < 4:
            b.put(3, 0b011)  # dct_dc_size_luminance 0
            lv = [0] * 64
            lv[2 + 3 * n] = n - 2 or 5
            b.put(7, 0b0000011)  # escape type 3: LAST 1, RUN, LEVEL
            b.put(2, 0b11)
            b.put(1, 1)
            b.put(6, 1 + 3 * n)
            b.put(1, 1)
            b.put(12, lv[2 + 3 * n] & 0xFFF)
            b.put(1, 1)
            blocks.append(lv)
        else:
            b.put(2, 0b11)   # dct_dc_size_chrominance 0
    for mb in range(2, 24):
        b.put(1, 1)
    b.stuffing()
    out += b"\x00\x00\x01\xb6" + b.bytes()
    with open(path, "wb") as f:
        f.write(bytes(out))
    return blocks


def check_first_coded(tmp):
    src = os.path.join(tmp, "first_coded.m4v")
    blocks = first_coded_stream(src)
    rep = os.path.join(tmp, "first_coded_rep.m4v")
    rc, err = zarvo(src, rep)
    expect("first coded macroblock: replicate", rc == 0 and open(rep, "rb").read() == open(src, "rb").read(), err)
    got = export(src, tmp, ("q_dct", "qscale"))["streams"][0]["frames"][1]
    luma = got["q_dct"]["data"][0]
    have = [luma[k // 2][2 + k % 2] for k in range(4)]
    want = []
    for lv in blocks:
        raster = [0] * 64
        for i, v in enumerate(lv):
            raster[ZIGZAG[i]] = v
        want.append(raster)
    expect("first coded macroblock: its DCs read with the DC VLC at its own quantiser",
           have == want and got["qscale"]["mb"][0][1] == 12, f"{have} {got['qscale']}")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        check_orientation("zigzag (intra)", os.path.join(M4, "ip.m4v"), tmp, 96, 64)
        check_orientation("AC prediction scans", os.path.join(M4, "aic.m4v"), tmp, 96, 64, want_acpred=True)
        check_orientation("alternate vertical scan", os.path.join(M4, "altscan.m4v"), tmp, 96, 64)
        check_orientation("data partitioning, AC prediction", os.path.join(M4, "datapart_aic.m4v"), tmp, 96, 64,
                          want_acpred=True)
        check_orientation("reversible VLC, AC prediction", os.path.join(M4, "datapart_aic_rvlc.m4v"), tmp, 96, 64,
                          want_acpred=True)
        check_escapes(tmp, "q1.m4v", (0,))
        check_escapes(tmp, "datapart_rvlc.m4v", (0, 1))
        check_pattern(tmp)
        check_locality(tmp)
        check_qscale(tmp)
        check_ac_table_dc(tmp)
        check_first_coded(tmp)
    return CHECKS.summary()


if __name__ == "__main__":
    sys.exit(main())
