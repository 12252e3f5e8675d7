"""ffmpeg decodes for the end-to-end scripts, many files to one process.

An ffmpeg process costs a tenth of a second or more before it decodes
anything; a script that asks whether each of its outputs decodes cleanly
spends most of its time starting ffmpeg. These run every file given in one
ffmpeg process, each input decoded by its own decoder to its own output,
and only when that run reports something decode the files one by one, to
say which.
"""
import os
import subprocess


def _inputs(items):
    out = []
    for path, args in items:
        out += list(args) + ["-i", path]
    return out


def decode_errors_one(path, args=(), timeout=600):
    """(returncode, stderr text) of `ffmpeg -nostdin -v error ARGS -i PATH -f null -`."""
    p = subprocess.run(["ffmpeg", "-nostdin", "-v", "error"] + list(args) + ["-i", path, "-f", "null", "-"],
                       capture_output=True, timeout=timeout)
    return p.returncode, p.stderr.decode(errors="replace")


def decode_errors(items, timeout=600):
    """For each (path, input options) in items, what decode_errors_one gives:
    (0, "") for all of them when one joint run decodes every file cleanly."""
    items = [(p, tuple(a)) for p, a in items]
    if not items:
        return []
    outs = []
    for k in range(len(items)):
        outs += ["-map", str(k), "-f", "null", "-"]
    p = subprocess.run(["ffmpeg", "-nostdin", "-v", "error"] + _inputs(items) + outs,
                       capture_output=True, timeout=timeout)
    if p.returncode == 0 and not p.stderr.strip():
        return [(0, "")] * len(items)
    return [decode_errors_one(path, args, timeout) for path, args in items]


def md5_lines(text):
    """The checksums of framemd5 output, one a frame."""
    return [l.split(",")[-1] for l in text.splitlines() if l and not l.startswith("#")]


def framemd5_one(path, args=(), timeout=600):
    """(returncode, checksums) of `ffmpeg -v error ARGS -i PATH -f framemd5 -`."""
    p = subprocess.run(["ffmpeg", "-nostdin", "-v", "error"] + list(args) + ["-i", path, "-f", "framemd5", "-"],
                       capture_output=True, timeout=timeout)
    return p.returncode, md5_lines(p.stdout.decode())


def framemd5(items, tmp, timeout=600):
    """framemd5_one of every (path, input options), from one joint run
    writing each input's list to a file in tmp; one by one when it fails."""
    items = [(p, tuple(a)) for p, a in items]
    if not items:
        return []
    lists = [os.path.join(tmp, f"ffdecode_{k}.framemd5") for k in range(len(items))]
    outs = []
    for k, out in enumerate(lists):
        outs += ["-map", str(k), "-f", "framemd5", out]
    p = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + _inputs(items) + outs,
                       capture_output=True, timeout=timeout)
    if p.returncode != 0:
        return [framemd5_one(path, args, timeout) for path, args in items]
    got = []
    for out in lists:
        with open(out) as f:
            got.append((0, md5_lines(f.read())))
        os.remove(out)
    return got
