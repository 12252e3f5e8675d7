#!/usr/bin/env python3
"""Every byte of an MPEG-1/2, MPEG-4 or H.263 stream is carried.

- Bytes outside the parsed syntax (junk before the first start code, data
  between pictures, bytes after the last picture) stay in place: replicate is
  exact, and an apply that changes vectors keeps them where they were.
- Damaged streams: a bit flipped or a byte overwritten at a bounded,
  deterministic set of positions of small raw and AVI streams (MPEG-1,
  MPEG-2, MPEG-4 plain, with resync markers and data-partitioned, packed
  B-frames, H.263, H.263+); every replicate exits 0 and is byte-exact. In
  AVI files only the chunk data of the 'movi' list is damaged. For the
  flipped bits an export of mv and an apply of the unchanged document give
  the replicate.

usage: mpeg_bytes.py ZARVO FIXTURES_DIR
"""
import concurrent.futures as cf
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

ZARVO, FIXTURES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
failures = []

JUNK_TABLE = [  # (fixture, first picture start code)
    ("mpeg12/ipb.m1v", b"\x00\x00\x01\x00"),
    ("mpeg12/ipb.m2v", b"\x00\x00\x01\x00"),
    ("mpeg4/ip.m4v", b"\x00\x00\x01\xb6"),
    ("mpeg4/bframes.m4v", b"\x00\x00\x01\xb6"),
]
JUNK = b"JUNK\xff\xfe\x7f not a start code \x00\x00\x02 end"

SWEEP = [
    "mpeg12/ipb.m1v", "mpeg12/ipb.m2v", "mpeg12/ipb_m1v.avi", "mpeg12/cbr.avi",
    "mpeg4/ip.m4v", "mpeg4/resync.m4v", "mpeg4/resync.avi", "mpeg4/datapart.m4v", "mpeg4/bframes.m4v",
    "mpeg4/packed_xvid.avi",
    "h263/h263_sqcif_4mv_gob.avi", "h263/h263p_custom_modes.avi",
]
POSITIONS = 24  # per file, each with three kinds of damage


def run(args, timeout=60):
    p = subprocess.run([ZARVO, "-hide_banner"] + args, capture_output=True, timeout=timeout)
    return p.returncode, p.stderr.decode("utf-8", "replace")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def shift(node):
    """x + 1 in every vector pair that is not [0, 0]."""
    if isinstance(node, list):
        if len(node) == 2 and all(isinstance(c, int) for c in node):
            if node != [0, 0]:
                node[0] += 1
        else:
            for c in node:
                shift(c)
    elif isinstance(node, dict):
        for v in node.values():
            shift(v)


def movi_data_ranges(data):
    """(start, end) of every chunk's data inside the 'movi' lists of a RIFF file."""
    out = []

    def walk(pos, end, in_movi):
        while pos + 8 <= end:
            tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
            body = pos + 8
            if tag in (b"RIFF", b"LIST"):
                walk(body + 4, min(body + size, end), data[body:body + 4] == b"movi")
            elif in_movi and size:
                out.append((body, min(body + size, end)))
            pos = body + size + (size & 1)

    walk(0, len(data), False)
    return out


def junk_cases(work):
    for name, pic in JUNK_TABLE:
        src = read(os.path.join(FIXTURES, name))
        ext = os.path.splitext(name)[1]
        second = src.find(pic, src.find(pic) + 4)
        variants = {
            "before": JUNK + src,
            "between": src[:second] + JUNK + src[second:],
            "after": src + JUNK,
            "zeros after": src + bytes(37),
        }
        for kind, data in variants.items():
            label = f"{name} junk {kind}"
            inp = os.path.join(work, f"junk{ext}")
            with open(inp, "wb") as f:
                f.write(data)
            rep = os.path.join(work, f"junk.rep{ext}")
            rc, err = run([inp, rep])
            if rc != 0 or read(rep) != data:
                failures.append(f"{label}: replicate rc={rc} {'not exact' if rc == 0 else err[-200:]}")
                continue
            doc = os.path.join(work, "junk.json")
            rc, err = run(["-f", "mv", inp, "-e", doc])
            if rc != 0:
                failures.append(f"{label}: export rc={rc}")
                continue
            with open(doc) as f:
                d = json.load(f)
            shift(d)
            with open(doc, "w") as f:
                json.dump(d, f)
            out = os.path.join(work, f"junk.out{ext}")
            rc, err = run(["-f", "mv", inp, "-a", doc, out])
            got = read(out) if rc == 0 else b""
            if rc != 0 or got == data:
                failures.append(f"{label}: apply rc={rc}, {'nothing changed' if rc == 0 else err[-200:]}")
                continue
            kept = {
                "before": got.startswith(JUNK),
                "between": JUNK in got and got.find(JUNK) < got.find(pic, got.find(pic) + 4),
                "after": got.endswith(JUNK),
                "zeros after": got.endswith(bytes(37)),
            }[kind]
            if not kept:
                failures.append(f"{label}: the bytes are not where they were after an apply")


def sweep_one(name, work):
    src = read(os.path.join(FIXTURES, name))
    ext = os.path.splitext(name)[1]
    rnd = random.Random(name)
    if ext == ".avi":
        ranges = movi_data_ranges(src)
        candidates = [p for a, b in ranges for p in range(a, b)]
    else:
        candidates = list(range(len(src)))
    step = max(1, len(candidates) // (POSITIONS // 2))
    positions = sorted(set(candidates[::step][:POSITIONS // 2] + rnd.sample(candidates, POSITIONS // 2)))
    bad = []
    for i, pos in enumerate(positions):
        for kind in ("bit", "zero", "ff"):
            d = bytearray(src)
            if kind == "bit":
                d[pos] ^= 1 << (i % 8)
            else:
                d[pos] = 0 if kind == "zero" else 0xFF
            if d == src:
                continue
            inp = os.path.join(work, f"{i}_{kind}{ext}")
            out = os.path.join(work, f"{i}_{kind}.out{ext}")
            with open(inp, "wb") as f:
                f.write(d)
            rc, err = run([inp, out])
            if rc != 0 or read(out) != bytes(d):
                bad.append(f"{name}: {kind} at {pos}: rc={rc} "
                           f"{'not exact' if rc == 0 else err.strip().splitlines()[-1:]}")
            elif kind == "bit":
                # The unchanged document of the damaged stream applies to
                # the replicate, byte for byte.
                doc = os.path.join(work, f"{i}.json")
                rc, err = run(["-f", "mv", inp, "-e", doc])
                if rc == 0:
                    rc, err = run(["-f", "mv", inp, "-a", doc, out])
                elif "nothing to export" in err:
                    rc = 0  # no picture decodes: there is no document to apply
                if rc != 0 or read(out) != bytes(d):
                    bad.append(f"{name}: {kind} at {pos}: unchanged mv apply rc={rc} "
                               f"{'differs from the replicate' if rc == 0 else err.strip().splitlines()[-1:]}")
                if os.path.exists(doc):
                    os.remove(doc)
            os.remove(inp)
            if os.path.exists(out):
                os.remove(out)
    return bad


def main():
    work = tempfile.mkdtemp(prefix="zarvo-mpegbytes-")
    try:
        junk_cases(work)
        with cf.ThreadPoolExecutor(max_workers=4) as pool:
            jobs = []
            for n, name in enumerate(SWEEP):
                sub = os.path.join(work, f"s{n}")
                os.mkdir(sub)
                jobs.append(pool.submit(sweep_one, name, sub))
            for j in jobs:
                failures.extend(j.result())
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures[:40]:
        print("FAIL", f)
    print(f"mpeg_bytes: {len(failures)} failures ({len(JUNK_TABLE)} streams with junk, {len(SWEEP)} swept)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
