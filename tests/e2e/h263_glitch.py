#!/usr/bin/env python3
"""H.263 / H.263+ end to end on the AVI fixtures: replicate is byte-exact;
the info strings and picture types export for every picture; an unchanged
mv document applies to the replicated bytes; moved vectors (x + 1, and for
the H.263+ unrestricted vector code x + 20, which no other code can carry)
apply, read back exactly and, when ffmpeg is installed, decode without
errors or warnings; x + 100 without PLUSPTYPE is clamped to the mode's range
with one warning per picture; a QUANT 1 stream carries Annex T's extended escapes. The long-vector mode of Annex D (PTYPE bit 10) is exercised on a
copy of the baseline fixture with that bit set in every picture header.
Copies with damaged picture data replicate exactly and export.

usage: h263_glitch.py ZARVO_BINARY FIXTURES_DIR
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile


def run(cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=120)
    return p.returncode, p.stderr.decode("utf-8", "replace")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def pairs(node):
    """Every [x, y] pair under a vector object's rows, in order."""
    if isinstance(node, list):
        if len(node) == 2 and all(isinstance(c, int) for c in node):
            yield node
        else:
            for v in node:
                yield from pairs(v)
    elif isinstance(node, dict):
        for v in node.values():
            yield from pairs(v)


def set_long_vector_bit(src, dst):
    """Copies an H.263 AVI with PTYPE bit 10 (unrestricted vectors) set in
    every picture header (PSC at a byte boundary: 00 00 8x)."""
    data = bytearray(read(src))
    i = 0
    count = 0
    while True:
        i = data.find(b"\x00\x00", i)
        if i < 0 or i + 5 > len(data):
            break
        if data[i + 2] & 0xFC == 0x80 and data[i + 3] & 0x03 == 0x02:
            data[i + 4] |= 0x01
            count += 1
            i += 5
        else:
            i += 1
    with open(dst, "wb") as f:
        f.write(bytes(data))
    return count


def check(zarvo, src, work, failures, big_shift, moving=True, clamp_range=None):
    name = os.path.basename(src)

    def fail(msg):
        failures.append(f"{name}: {msg}")

    rep = os.path.join(work, "rep.avi")
    rc, err = run([zarvo, src, rep])
    if rc != 0 or read(rep) != read(src):
        fail(f"replicate not exact (rc={rc}) {err[-300:]}")
        return
    if "Error at MB" in err:
        fail("replicate reported damaged macroblocks")

    doc = os.path.join(work, "default.json")
    rc, err = run([zarvo, "-t", src, "-e", doc])
    if rc != 0:
        fail(f"export rc={rc}")
        return
    frames = json.load(open(doc))["streams"][0]["frames"]
    types = [fr["info"]["pict_type"] for fr in frames]
    if types[:1] != ["I"] or set(types[1:]) != {"P"}:
        fail(f"picture types {types}")
    for fr in frames:
        rows = fr["info"]["mb_type"]["data"][0]
        cells = [c for r in rows for c in r]
        if not all(isinstance(c, str) and len(c) == 10 for c in cells):
            fail("info has a macroblock without a 10-character string")
            break
    if "mv" in frames[0] and frames[0]["mv"] != {}:
        fail("the I picture exports vectors")
    if not any(list(pairs(fr.get("mv", {}))) for fr in frames[1:]):
        fail("no vectors exported")

    mv_doc = os.path.join(work, "mv.json")
    rc, _ = run([zarvo, "-t", "-f", "mv", src, "-e", mv_doc])
    out = os.path.join(work, "rt.avi")
    rc2, _ = run([zarvo, "-f", "mv", src, "-a", mv_doc, out])
    if rc or rc2 or read(out) != read(rep):
        fail("unchanged mv document does not give the replicated file")

    for shift in [1] + ([20] if big_shift else []):
        doc = json.load(open(mv_doc))
        expected = []
        moved = 0
        for fr in doc["streams"][0]["frames"]:
            for p in pairs(fr.get("mv", {})):
                if p != [0, 0]:
                    p[0] += shift
                    moved += 1
            expected.append(fr.get("mv"))
        if not moved:
            if moving:
                fail("no non-zero vector to move")
            continue
        gdoc = os.path.join(work, f"glitch{shift}.json")
        with open(gdoc, "w") as f:
            json.dump(doc, f)
        gout = os.path.join(work, f"glitch{shift}.avi")
        rc, err = run([zarvo, "-f", "mv", src, "-a", gdoc, gout])
        if rc != 0:
            fail(f"glitch x+{shift}: apply rc={rc}")
            continue
        if read(gout) == read(rep):
            fail(f"glitch x+{shift}: output unchanged")
        back = os.path.join(work, f"back{shift}.json")
        rc, _ = run([zarvo, "-t", "-f", "mv", gout, "-e", back])
        got = [fr.get("mv") for fr in json.load(open(back))["streams"][0]["frames"]]
        if got != expected:
            fail(f"glitch x+{shift}: re-exported vectors differ from the applied ones")
        if shutil.which("ffmpeg"):
            # warnings too: a moved vector once cost the output its first key frame
            rc, err = run(["ffmpeg", "-nostdin", "-v", "warning", "-i", gout, "-f", "null", "-"])
            if rc != 0 or err.strip():
                fail(f"glitch x+{shift}: ffmpeg reports {err.strip()[:200]}")

    if not clamp_range:
        return
    # Beyond the vector range of the picture's mode (no larger code exists
    # without PLUSPTYPE): clamped, one warning per picture with the count.
    doc = json.load(open(mv_doc))
    for fr in doc["streams"][0]["frames"]:
        for p in pairs(fr.get("mv", {})):
            p[0] += 100
    gdoc = os.path.join(work, "clamp.json")
    with open(gdoc, "w") as f:
        json.dump(doc, f)
    gout = os.path.join(work, "clamp.avi")
    rc, err = run([zarvo, "-f", "mv", src, "-a", gdoc, gout])
    warned = [l for l in err.splitlines() if "vector components of frame" in l and "were clamped" in l]
    if rc != 0 or len(warned) != len(doc["streams"][0]["frames"]) - 1:
        fail(f"x+100: rc={rc}, {len(warned)} clamp warnings for {len(doc['streams'][0]['frames']) - 1} P pictures")
    back = os.path.join(work, "clamp_back.json")
    rc, _ = run([zarvo, "-t", "-f", "mv", gout, "-e", back])
    xs = [p[0] for fr in json.load(open(back))["streams"][0]["frames"] for p in pairs(fr.get("mv", {}))]
    lo, hi = clamp_range
    if rc != 0 or not xs or min(xs) < lo or max(xs) > hi or max(xs) != hi:
        fail(f"x+100: re-exported x from {min(xs, default=None)} to {max(xs, default=None)}, range {lo}..{hi}")
    if shutil.which("ffmpeg"):
        rc, err = run(["ffmpeg", "-nostdin", "-v", "warning", "-i", gout, "-f", "null", "-"])
        if rc != 0 or err.strip():
            fail(f"x+100: ffmpeg reports {err.strip()[:200]}")


def damage_chunks(src, dst, step):
    """Copies an AVI with one bit flipped in every STEP-th byte of each video
    chunk's data past its first 8 bytes (container fields stay intact)."""
    data = bytearray(read(src))
    i = data.find(b"movi") + 4
    while i + 8 <= len(data):
        tag, size = bytes(data[i:i + 4]), struct.unpack("<I", data[i + 4:i + 8])[0]
        if tag == b"idx1" or tag[:2] == b"ix":
            break
        if tag[2:] == b"dc":
            for k in range(i + 16, min(i + 8 + size, len(data)), step):
                data[k] ^= 1 << (k % 8)
        i += 8 + size + (size & 1)
    with open(dst, "wb") as f:
        f.write(bytes(data))


# Damaged pictures replicate exactly: a picture whose macroblocks failed
# keeps the data its slices did not reach.
DAMAGED = [("h263_sqcif_4mv_gob.avi", 17), ("h263_sqcif_4mv_gob.avi", 131),
           ("h263p_aic_q1.avi", 97), ("h263p_aic_q1.avi", 307)]


def check_damaged(zarvo, fixtures, work, failures):
    for name, step in DAMAGED:
        bad = os.path.join(work, f"damaged_{step}_{name}")
        damage_chunks(os.path.join(fixtures, "h263", name), bad, step)
        out = bad + ".rep.avi"
        rc, err = run([zarvo, bad, out])
        if rc != 0 or read(out) != read(bad):
            failures.append(f"{name} damaged every {step} bytes: replicate rc={rc}, "
                            f"{'differs' if rc == 0 else err[-200:]}")
        elif "Error at MB" not in err:
            failures.append(f"{name} damaged every {step} bytes: no damage seen")
        rc, err = run([zarvo, "-f", "info", "-f", "mv", bad, "-e", bad + ".json"])
        if rc != 0:
            failures.append(f"{name} damaged every {step} bytes: export rc={rc}")


def main():
    zarvo, fixtures = sys.argv[1], sys.argv[2]
    failures = []
    work = tempfile.mkdtemp(prefix="h263-e2e-")
    try:
        base = os.path.join(fixtures, "h263", "h263_sqcif_4mv_gob.avi")
        plus = os.path.join(fixtures, "h263", "h263p_custom_modes.avi")
        check(zarvo, base, work, failures, big_shift=False, clamp_range=(-32, 31))
        check(zarvo, plus, work, failures, big_shift=True)
        # Annex T escapes with EXTENDED-LEVEL (levels beyond 127 at QUANT 1).
        sub_q1 = os.path.join(work, "q1")
        os.mkdir(sub_q1)
        check(zarvo, os.path.join(fixtures, "h263", "h263p_aic_q1.avi"), sub_q1, failures, big_shift=False, moving=False)
        longv = os.path.join(work, "h263_long_vectors.avi")
        if set_long_vector_bit(base, longv) != 3:
            failures.append("long-vector copy: expected 3 picture headers")
        sub = os.path.join(work, "lv")
        os.mkdir(sub)
        check(zarvo, longv, sub, failures, big_shift=False, clamp_range=(-63, 63))
        check_damaged(zarvo, fixtures, work, failures)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL", f)
    print(f"h263_glitch: {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
