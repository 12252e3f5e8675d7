#!/usr/bin/env python3
"""Decode runs as a user makes them, on committed fixtures: replicate,
export, apply (unchanged and glitched), through files and through standard
input and output.

usage: cli_runs.py ZARVO FIXTURES_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

ZARVO, FIXTURES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
JPEG = os.path.join(FIXTURES, "demo.jpg")
AVI = os.path.join(FIXTURES, "avi", "mjpeg_pcm.avi")
M2V = os.path.join(FIXTURES, "container", "ipb.m2v")
failures = []


SPOOL_DIR = tempfile.mkdtemp(prefix="zarvo-spool-")


def zarvo(args, stdin=None):
    # Temporary files (pipe spools) go to a private directory, checked at the end.
    env = dict(os.environ, TMPDIR=SPOOL_DIR)
    return subprocess.run([ZARVO, "-hide_banner", "-v", "error"] + args, input=stdin, capture_output=True,
                          timeout=120, env=env)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def expect(name, cond, detail=""):
    if not cond:
        failures.append(name + (": " + detail if detail else ""))


def ok(name, p, status=0):
    expect(name, p.returncode == status, "status %d, stderr %r" % (p.returncode, p.stderr[-400:]))
    return p.returncode == status


def glitch(doc, amount):
    """Adds `amount` to every other luma DC difference, within the table limit."""
    n = 0
    for stream in doc["streams"]:
        for frame in stream["frames"]:
            scan = frame.get("q_dc")
            if not isinstance(scan, dict):
                continue
            limit = scan.get("luma_max", 2047)
            for row in scan["data"][0]:
                for i in range(0, len(row), 2):
                    row[i] = max(-limit, min(limit, row[i] + amount))
                    n += 1
    return n


def decodes_cleanly(path):
    if not shutil.which("ffmpeg"):
        return True
    p = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"], capture_output=True,
                       timeout=120)
    return p.returncode == 0 and not p.stderr.strip()


with tempfile.TemporaryDirectory(prefix="zarvo-runs-") as tmp:
    t = lambda n: os.path.join(tmp, n)

    for src, ext in ((JPEG, "jpg"), (AVI, "avi"), (M2V, "m2v")):
        name = os.path.basename(src)
        # Replicate: byte for byte.
        if ok("replicate " + name, zarvo([src, t("rep." + ext)])):
            expect("replicate %s is exact" % name, read(t("rep." + ext)) == read(src))
        # Export -> unchanged apply == replicate, for the default selection and for q_dct.
        for sel in ([], ["-f", "q_dct"]):
            doc = t("doc.json")
            if not ok("export %s %s" % (name, sel), zarvo(sel + [src, "-e", doc])):
                continue
            if ok("apply unchanged %s %s" % (name, sel), zarvo(sel + [src, "-a", doc, t("same." + ext)])):
                expect("apply unchanged %s %s is exact" % (name, sel), read(t("same." + ext)) == read(src))

    # The exported document: one entry per stream; a selection for the audio
    # stream sets no mask anywhere, so entries hold only "pts" and "dts".
    p = zarvo(["-t", "-f", "q_dc", AVI, "-e", t("avi.json")])
    if ok("export q_dc", p):
        doc = json.load(open(t("avi.json")))
        expect("export q_dc: test mode starts with filename", read(t("avi.json")).startswith(
            b'{\n  "filename":"mjpeg_pcm.avi",\n  "streams":[\n'))
        expect("export q_dc: two streams, audio empty", len(doc["streams"]) == 2 and doc["streams"][1] == {"frames": []})
        frames = doc["streams"][0]["frames"]
        expect("export q_dc: every frame has q_dc", frames and all(list(f) == ["pts", "dts", "q_dc"] for f in frames),
               repr([list(f) for f in frames]))
    # Stream 1 is PCM audio: nothing to export is a failure, not frames with only pts and dts.
    p = zarvo(["-f", "mv:1", AVI, "-e", t("mv1.json")])
    if ok("export -f mv:1", p, 255):
        expect("export -f mv:1: names the stream",
               b"Stream #1 (PCM signed 16-bit little-endian) does not offer mv; zarvo glitches nothing in it\n"
               in p.stderr, repr(p.stderr))

    # A glitch that changes packet lengths, so the AVI's size and index
    # fields are patched: the same output through files and through pipes.
    if ok("export for glitch", zarvo(["-f", "q_dc", AVI, "-e", t("g.json")])):
        doc = json.load(open(t("g.json")))
        expect("glitch changed values", glitch(doc, 300) > 0)
        json.dump(doc, open(t("g-edit.json"), "w"))
        apply = ["-f", "q_dc", "-a", t("g-edit.json")]
        if ok("apply glitch file->file", zarvo([AVI] + apply + [t("g.avi")])):
            out = read(t("g.avi"))
            expect("glitched AVI differs and changed length", out != read(AVI) and len(out) != len(read(AVI)),
                   "%d vs %d bytes" % (len(out), len(read(AVI))))
            expect("glitched AVI decodes cleanly", decodes_cleanly(t("g.avi")))
            p = zarvo([AVI] + apply + ["-"])
            if ok("apply glitch file->stdout", p):
                expect("stdout output equals file output", p.stdout == out, "%d vs %d bytes" % (len(p.stdout), len(out)))
            p = zarvo(["-"] + apply + [t("g-stdin.avi")], stdin=read(AVI))
            if ok("apply glitch stdin->file", p):
                expect("stdin input gives the same output", read(t("g-stdin.avi")) == out)
            p = zarvo(["-"] + apply + ["-"], stdin=read(AVI))
            if ok("apply glitch stdin->stdout", p):
                expect("stdin->stdout gives the same output", p.stdout == out)

    # Standard input: the document names it "-"; replicate through pipes is exact.
    p = zarvo(["-t", "-", "-e", t("stdin.json")], stdin=read(AVI))
    if ok("export from stdin", p):
        expect("export from stdin names '-'", read(t("stdin.json")).startswith(b'{\n  "filename":"-",'))
    p = zarvo(["-", "-"], stdin=read(AVI))
    if ok("replicate stdin->stdout", p):
        expect("replicate stdin->stdout exact", p.stdout == read(AVI))
    p = zarvo(["-", "-"], stdin=read(M2V))
    if ok("replicate raw MPEG-2 stdin->stdout", p):
        expect("replicate raw MPEG-2 stdin->stdout exact", p.stdout == read(M2V))
    p = zarvo([JPEG, "-"])
    if ok("replicate JPEG to stdout", p):
        expect("replicate JPEG to stdout exact", p.stdout == read(JPEG))

    # No temporary file is left behind by any of these runs.
    leftovers = os.listdir(SPOOL_DIR)
    expect("no temporary files left", not leftovers, repr(leftovers[:5]))
    shutil.rmtree(SPOOL_DIR)

for f in failures:
    print("FAIL " + f)
print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
