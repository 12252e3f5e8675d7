#!/usr/bin/env python3
"""The zarvo demo: a check run, an export, one glitched apply (and a replicate
as self-test) on a small bundled JPEG, writing into the output directory.

usage: demo.py ZARVO INPUT.jpg OUTDIR

Runs that this build cannot do yet (no decoder implementation for the
input's codec) are reported as not available; nothing is faked.
"""
import json
import os
import shutil
import subprocess
import sys


def run(zarvo, args):
    cmd = [zarvo] + args
    print("$ zarvo " + " ".join(args), flush=True)
    p = subprocess.run(cmd, capture_output=True, text=True)
    return p


def show(p):
    if p.stdout:
        sys.stdout.write(p.stdout)
    for line in p.stderr.splitlines():
        print("  | " + line)


def not_available(p):
    return "Failed to open decoder for" in p.stderr and "Error opening decoders." in p.stderr


def glitch_dc(doc):
    """Shifts the DC differences of every fourth luma block: each shift
    carries into the blocks after it, so the picture gets bright and dark
    bands. Returns how many values changed."""
    changed = 0
    for stream in doc.get("streams", []):
        for frame in stream.get("frames", []):
            scan = frame.get("q_dc")
            if not isinstance(scan, dict) or "data" not in scan:
                continue
            limit = scan.get("luma_max", 2047)
            luma = scan["data"][0]
            for r, row in enumerate(luma):
                for c in range(0, len(row), 4):
                    shift = 40 if (r + c // 4) % 2 == 0 else -40
                    row[c] = max(-limit, min(limit, row[c] + shift))
                    changed += 1
    return changed


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    zarvo, src, out = sys.argv[1:]
    os.makedirs(out, exist_ok=True)
    base = os.path.splitext(os.path.basename(src))[0]
    exported = os.path.join(out, base + ".json")
    edited = os.path.join(out, base + "-glitched.json")
    replica = os.path.join(out, base + "-replica.jpg")
    glitched = os.path.join(out, base + "-glitched.jpg")
    unavailable = []

    print("== 1. check run: which features the input's decoders support")
    p = run(zarvo, [src])
    show(p)
    if p.returncode != 0:
        print("check run failed (status %d)" % p.returncode)
        return 1

    print("\n== 2. replicate run: re-write every packet unchanged (self-test)")
    p = run(zarvo, [src, replica])
    show(p)
    if p.returncode == 0:
        same = open(src, "rb").read() == open(replica, "rb").read()
        print("replica %s the input byte for byte" % ("matches" if same else "DIFFERS FROM"))
        if not same:
            return 1
    elif not_available(p):
        unavailable.append("replicate")
        if os.path.exists(replica):
            os.remove(replica)
        print("replicate: NOT AVAILABLE in this build (no decoder implementation for this codec yet)")
    else:
        print("replicate run failed (status %d)" % p.returncode)
        return 1

    print("\n== 3. export run: quantized DC differences to JSON")
    p = run(zarvo, [src, "-f", "q_dc", "-e", exported])
    show(p)
    if p.returncode != 0:
        if not_available(p):
            unavailable += ["export", "apply"]
            print("export: NOT AVAILABLE in this build (no decoder implementation for this codec yet);"
                  " %s holds only the empty document" % exported)
        else:
            print("export run failed (status %d)" % p.returncode)
            return 1
    else:
        print("wrote %s (%d bytes)" % (exported, os.path.getsize(exported)))
        with open(exported) as f:
            doc = json.load(f)
        n = glitch_dc(doc)
        with open(edited, "w") as f:
            json.dump(doc, f)
        print("edited %d DC differences -> %s" % (n, edited))

        print("\n== 4. apply run: write the edited values into a new JPEG")
        p = run(zarvo, [src, "-f", "q_dc", "-a", edited, glitched])
        show(p)
        if p.returncode != 0:
            print("apply run failed (status %d)" % p.returncode)
            return 1
        changed = open(src, "rb").read() != open(glitched, "rb").read()
        print("wrote %s (%d bytes, %s)" % (glitched, os.path.getsize(glitched),
                                          "glitched" if changed else "UNCHANGED"))
        if not changed:
            print("apply run left the picture unchanged")
            return 1
        if shutil.which("djpeg"):
            d = subprocess.run(["djpeg", "-outfile", os.devnull, glitched], capture_output=True, text=True)
            print("djpeg reads the glitched file: %s" % ("yes" if d.returncode == 0 else "NO: " + d.stderr.strip()))

    print("\n== 5. a clip for the datamosh walk-through of the README")
    clip = os.path.join(out, "clip.avi")
    if not shutil.which("ffmpeg"):
        print("ffmpeg is not installed: no %s" % clip)
    else:
        # two scenes, each starting with an intra picture: dropping the
        # second one lets the second scene's motion (a scroll) smear the first
        d = subprocess.run(["ffmpeg", "-v", "error", "-y",
                            "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2",
                            "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2,scroll=h=0.01:v=0.006",
                            "-filter_complex", "[0:v][1:v]concat=n=2:v=1,format=yuv420p",
                            "-c:v", "mpeg4", "-q:v", "4", "-g", "50", "-bf", "0", "-flags", "+bitexact",
                            clip], capture_output=True, text=True)
        if d.returncode == 0:
            print("wrote %s (%d bytes): 4 seconds, an intra picture at the start of each scene" %
                  (clip, os.path.getsize(clip)))
        else:
            print("ffmpeg could not make %s: %s" % (clip, d.stderr.strip()))

    print()
    if unavailable:
        print("Demo incomplete: not available in this build: %s." % ", ".join(unavailable))
    else:
        print("Demo complete: outputs in %s/" % out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
