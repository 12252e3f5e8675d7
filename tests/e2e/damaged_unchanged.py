#!/usr/bin/env python3
"""Unchanged q_dct/qscale documents of damaged streams apply byte for byte.

A value as coded that the document leaves alone keeps its bits, however far
damage has driven it out of the range a clean stream holds; the hold to the
codable or reconstructed range is for values an edit changed.

- FLIPS: a bit flipped in a fixture drives intra DCs out of range (the MPEG-4
  DC predictor chain of plain, interlaced and data-partitioned VOPs, the
  MPEG-1/2 dc_dct_pred chain), or makes a macroblock decode twice (two
  slices on one row; a data-partitioned video packet whose macroblock_number
  points back; the document holds the first decoding, the second is
  written as read): export and the unchanged apply equal the damaged input.
- ESCAPES: an escape level that no clean encoder writes (-256 in the 16-bit
  ISO/IEC 11172-2 form, -2048 in the 12-bit forms of 13818-2 and 14496-2),
  made by writing L + 1 and L + 3 through an apply and clearing the one bit
  in which L + 1 differs from L: it exports as L and applies unchanged byte
  for byte.

usage: damaged_unchanged.py ZARVO FIXTURES_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

ZARVO, FIXTURES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
FEATURES = ["-f", "q_dct", "-f", "qscale"]

FLIPS = [  # (fixture, [(byte, bit)], what the damage does)
    ("mpeg4/ip30.m4v", [(63, 7)], "I-VOP DCs out of range"),
    ("mpeg4/interlaced_cbp.m4v", [(466, 2)], "interlaced VOP DCs out of range"),
    ("mpeg4/bframes.m4v", [(1124, 0)], "DCs out of range ahead of B-VOPs"),
    ("mpeg4/datapart_qp.m4v", [(103, 0)], "partition-A DCs out of range"),
    ("mpeg4/datapart.m4v", [(1070, 2)], "a video packet pointing back at decoded macroblocks"),
    ("mpeg12/ipb.m1v", [(2462, 5)], "MPEG-1 DC levels out of 0..255"),
    ("mpeg12/tall.m2v", [(5660, 4)], "MPEG-2 DC levels out of range"),
    ("mpeg12/ipb.m2v", [(689, 0)], "two slices on one macroblock row"),
]

ESCAPES = [  # (fixture, frame, plane, level at element 1 of the first coded block)
    ("mpeg12/ipb.m1v", 0, 0, -256),
    ("mpeg12/ipb.m2v", 0, 0, -2048),
    ("mpeg4/ip30.m4v", 0, 0, -2048),  # intra block
    ("mpeg4/ip.m4v", 1, 0, -2048),  # inter block of a P-VOP
    ("mpeg4/datapart.m4v", 0, 0, -2048),  # texture partition
]

failures = []


def run(args):
    p = subprocess.run([ZARVO, "-hide_banner", "-v", "error", "-y"] + args, capture_output=True, timeout=60)
    return p.returncode, p.stderr.decode("utf-8", "replace").strip()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def unchanged_apply(label, data, ext, work):
    """Exports the damaged stream and applies the document as exported."""
    inp, out, doc = (os.path.join(work, n) for n in ("in" + ext, "out" + ext, "doc.json"))
    write(inp, data)
    rc, err = run([inp] + FEATURES + ["-e", doc])
    if rc:
        failures.append(f"{label}: export rc={rc} {err[-200:]}")
        return None
    rc, err = run([inp] + FEATURES + ["-a", doc, out])
    if rc or read(out) != data:
        failures.append(f"{label}: unchanged apply {'differs from the input' if rc == 0 else err[-200:]}")
    with open(doc) as f:
        return json.load(f)


def first_block(d, frame, plane):
    for row in d["streams"][0]["frames"][frame]["q_dct"]["data"][plane]:
        for b in row:
            if b is not None:
                return b
    raise AssertionError("no coded block")


def with_level(src, ext, frame, plane, level, work):
    """The stream with element 1 of the first coded block set to level."""
    inp, out, doc = (os.path.join(work, n) for n in ("src" + ext, "lv" + ext, "lv.json"))
    write(inp, src)
    rc, err = run([inp, "-f", "q_dct", "-e", doc])
    assert rc == 0, err
    with open(doc) as f:
        d = json.load(f)
    first_block(d, frame, plane)[1] = level
    with open(doc, "w") as f:
        json.dump(d, f)
    rc, err = run([inp, "-f", "q_dct", "-a", doc, out])
    assert rc == 0, err
    return read(out)


def main():
    work = tempfile.mkdtemp(prefix="zarvo-damaged-")
    try:
        for name, flips, what in FLIPS:
            data = bytearray(read(os.path.join(FIXTURES, name)))
            for byte, bit in flips:
                data[byte] ^= 1 << bit
            unchanged_apply(f"{name} {flips} ({what})", bytes(data), os.path.splitext(name)[1], work)
        for name, frame, plane, level in ESCAPES:
            label = f"{name} frame {frame} plane {plane} escape level {level}"
            ext = os.path.splitext(name)[1]
            src = read(os.path.join(FIXTURES, name))
            a, b = (with_level(src, ext, frame, plane, level + k, work) for k in (1, 3))
            diff = [(i, x ^ y) for i, (x, y) in enumerate(zip(a, b)) if x != y]
            if len(a) != len(b) or len(diff) != 1 or bin(diff[0][1]).count("1") != 1:
                failures.append(f"{label}: levels {level + 1} and {level + 3} do not differ in one bit")
                continue
            # The level's lowest bit follows the one bit in which +1 and +3 differ.
            pos = diff[0][0] * 8 + 7 - (diff[0][1].bit_length() - 1) + 1
            damaged = bytearray(a)
            damaged[pos // 8] ^= 0x80 >> (pos % 8)
            d = unchanged_apply(label, bytes(damaged), ext, work)
            if d is not None and first_block(d, frame, plane)[1] != level:
                failures.append(f"{label}: exports as {first_block(d, frame, plane)[1]}, not {level}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL", f)
    print(f"damaged_unchanged: {len(failures)} failures ({len(FLIPS)} flipped streams, {len(ESCAPES)} escapes)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
