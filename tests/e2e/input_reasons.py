#!/usr/bin/env python3
"""An input zarvo cannot open is refused with the reason: the system's error,
or the container or stream it was recognised as, with a conversion command
that works (each printed command is run, and zarvo replicates its result
exactly). The containers are made with ffmpeg at test time; a case whose
encoder or muxer the installed ffmpeg lacks is skipped.

usage: input_reasons.py ZARVO FIXTURES_DIR
"""
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

ZARVO, FIXTURES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
FFMPEG = shutil.which("ffmpeg")
failures = []
skipped = []

REENCODE = "Convert it with: ffmpeg -i %s -c:v mpeg4 -q:v 2 -an out.avi\n"
TAKE_VIDEO = "Take its MPEG video out with: ffmpeg -i %s -map 0:v:0 -c:v copy -f mpeg2video out.m2v\n"

# name, ffmpeg output options, what zarvo calls it, hint line
CONTAINERS = [
    ("clip.mp4", ["-c:v", "mpeg4"], "MP4 files (ISO base media format)", REENCODE),
    # As ffmpeg writes a .m4v name without -f m4v: an MP4, never a raw stream.
    ("clip.m4v", ["-c:v", "mpeg4"], "MP4 files (ISO base media format)", REENCODE),
    ("clip.mov", ["-c:v", "mpeg4"], "QuickTime movies", REENCODE),
    ("clip.mkv", ["-c:v", "mpeg4"], "Matroska files", REENCODE),
    ("clip.webm", ["-c:v", "libvpx"], "WebM files", REENCODE),
    ("clip.mpg", ["-c:v", "mpeg2video", "-f", "vob"], "MPEG program streams", TAKE_VIDEO),
    ("clip.ts", ["-c:v", "mpeg2video"], "MPEG transport streams", TAKE_VIDEO),
    ("h264.ts", ["-c:v", "libx264"], "MPEG transport streams", REENCODE),
    ("clip.ogv", ["-c:v", "libtheora"], "Ogg files", REENCODE),
    ("clip.flv", ["-c:v", "flv"], "FLV files", REENCODE),
    ("clip.h264", ["-c:v", "libx264", "-f", "h264"], "H.264 streams", REENCODE),
    ("clip.hevc", ["-c:v", "libx265", "-f", "hevc"], "HEVC (H.265) streams", REENCODE),
    ("clip.h263", ["-s", "128x96", "-c:v", "h263", "-f", "h263"], "raw H.263 streams",
     "Put it into an AVI with: ffmpeg -i %s -c:v copy -an out.avi\n"),
]


def zarvo(args, cwd):
    return subprocess.run([ZARVO, "-hide_banner"] + args, capture_output=True, cwd=cwd, timeout=60)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def expect_refusal(label, args, lines, cwd):
    p = zarvo(args, cwd)
    err = p.stderr.decode(errors="replace")
    if p.returncode != 255 or err != "".join(lines):
        failures.append("%s: zarvo %s: status %d, stderr %r, expected %r"
                        % (label, " ".join(args), p.returncode, err, "".join(lines)))
    return err


with tempfile.TemporaryDirectory(prefix="zarvo-inputs-") as tmp:
    # System errors.
    expect_refusal("missing", ["nosuch.avi"], ["Could not open input file 'nosuch.avi': No such file or directory\n"],
                   tmp)
    os.mkdir(os.path.join(tmp, "dir.avi"))
    expect_refusal("directory", ["dir.avi"], ["Could not open input file 'dir.avi': Is a directory\n"], tmp)
    if os.geteuid() != 0:  # root reads every file
        with open(os.path.join(tmp, "locked.avi"), "wb") as f:
            f.write(read(os.path.join(FIXTURES, "cli", "pcm_only.avi")))
        os.chmod(os.path.join(tmp, "locked.avi"), 0)
        expect_refusal("no permission", ["locked.avi"],
                       ["Could not open input file 'locked.avi': Permission denied\n"], tmp)
    # Data no reader takes.
    open(os.path.join(tmp, "empty.m2v"), "wb").close()
    expect_refusal("empty", ["empty.m2v"], ["Could not open input file 'empty.m2v': the file is empty\n"], tmp)
    with open(os.path.join(tmp, "notes.txt"), "w") as f:
        f.write("not a video\n" * 300)
    expect_refusal("unknown data", ["notes.txt"],
                   ["Could not open input file 'notes.txt': not an AVI file, a JPEG image or a raw MPEG-1/2 or "
                    "MPEG-4 video stream\n"], tmp)

    if not FFMPEG:
        print("SKIP containers: ffmpeg not found")
    # Every container from one ffmpeg run (its outputs one by one when that
    # fails, to find those it cannot make).
    source = ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=0.2"]
    outputs = [a for name, opts, _, _ in CONTAINERS for a in ["-map", "0"] + opts + [name]]
    made_all = FFMPEG and subprocess.run([FFMPEG, "-v", "error", "-y"] + source + outputs,
                                         capture_output=True, cwd=tmp, timeout=120).returncode == 0
    for name, opts, what, hint in CONTAINERS if FFMPEG else []:
        made = subprocess.CompletedProcess([], 0) if made_all else subprocess.run(
            [FFMPEG, "-v", "error", "-y"] + source + opts + [name], capture_output=True, cwd=tmp, timeout=120)
        if made.returncode != 0 or not os.path.exists(os.path.join(tmp, name)) \
                or not os.path.getsize(os.path.join(tmp, name)):
            skipped.append(name)
            continue
        lines = ["Could not open input file '%s': zarvo does not read %s\n" % (name, what), hint % name]
        # Every run refuses it the same way: check, export and replicate.
        expect_refusal(name + " check", [name], lines, tmp)
        expect_refusal(name + " export", [name, "-e", "d.json"], lines, tmp)
        expect_refusal(name + " replicate", [name, "copy." + name.rsplit(".", 1)[1]], lines, tmp)
        # The printed command makes a file zarvo reads and replicates exactly.
        cmd = shlex.split((hint % name).split(" with: ", 1)[1])
        out = cmd[-1]
        conv = subprocess.run([FFMPEG, "-v", "error", "-y"] + cmd[1:], capture_output=True, cwd=tmp, timeout=120)
        if conv.returncode != 0:
            failures.append("%s: the hint %r fails: %s" % (name, hint, conv.stderr.decode(errors="replace")))
            continue
        rep = "rep_" + out
        p = zarvo([out, rep], tmp)
        if p.returncode != 0 or read(os.path.join(tmp, rep)) != read(os.path.join(tmp, out)):
            failures.append("%s: the converted %s does not replicate (status %d): %s"
                            % (name, out, p.returncode, p.stderr.decode(errors="replace")))
        os.remove(os.path.join(tmp, out))
        os.remove(os.path.join(tmp, rep))

if skipped:
    print("SKIP (the installed ffmpeg cannot make them): " + ", ".join(skipped))
for f in failures:
    print("FAIL " + f)
print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
