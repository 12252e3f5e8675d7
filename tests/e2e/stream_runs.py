#!/usr/bin/env python3
"""Streamed documents as a user meets them: an export whose streams' frame
entries interleave parses to one entry list per stream and leaves no
temporary file behind; a failed run still writes a complete document; the
progress line appears only on a terminal and is cleared before the final
messages; an apply run reports how many packets changed.

usage: stream_runs.py ZARVO FIXTURES_DIR
"""
import json
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile

ZARVO, FIXTURES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
TWO = os.path.join(FIXTURES, "stream", "pcm_two_mjpeg.avi")
PCM = os.path.join(FIXTURES, "cli", "pcm_only.avi")
M2V = os.path.join(FIXTURES, "mpeg12", "ipb.m2v")
failures = []
work = tempfile.mkdtemp(prefix="zarvo-stream-")
spool = os.path.join(work, "tmp")
os.mkdir(spool)
ENV = dict(os.environ, TMPDIR=spool)


def expect(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")


def run(args):
    return subprocess.run([ZARVO, "-hide_banner"] + args, capture_output=True, timeout=120, env=ENV)


def run_on_terminal(args):
    """Runs with standard error on a pseudo-terminal; returns (status, what the terminal showed)."""
    master, slave = pty.openpty()
    p = subprocess.Popen([ZARVO, "-hide_banner"] + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=slave, env=ENV)
    os.close(slave)
    out = b""
    while True:
        r, _, _ = select.select([master], [], [], 60)
        if not r:
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    return p.wait(timeout=60), out


doc = os.path.join(work, "two.json")
r = run([TWO, "-f", "q_dc", "-e", doc])
expect("two-stream export status", r.returncode == 0, r.stderr.decode(errors="replace"))
with open(doc) as f:
    d = json.load(f)
counts = [len(s["frames"]) for s in d["streams"]]
expect("entries grouped by stream", counts == [0, 3, 3], str(counts))
expect("video entries carry q_dc", all("q_dc" in e for s in d["streams"][1:] for e in s["frames"]))
pts = [[e["pts"] for e in s["frames"]] for s in d["streams"]]
expect("entries in output order", pts[1] == sorted(pts[1]) and pts[2] == sorted(pts[2]), str(pts))
expect("no temporary file left", os.listdir(spool) == [], str(os.listdir(spool)))

# A run that fails before its first packet creates no document.
pdoc = os.path.join(work, "pcm.json")
r = run([PCM, "-e", pdoc])
expect("pcm-only export fails", r.returncode != 0)
expect("failed run creates no document", not os.path.exists(pdoc))

# Apply reports changed packets: none for an unchanged document, some for an edited one.
mdoc = os.path.join(work, "m.json")
out = os.path.join(work, "out.m2v")
r = run([M2V, "-f", "qscale", "-e", mdoc])
r = run([M2V, "-f", "qscale", "-a", mdoc, out])
msg = r.stderr.decode(errors="replace")
expect("unchanged apply reports none", "0 of 7 packets were re-written with changed bytes" in msg, msg)
expect("no progress without a terminal", "\r" not in msg and "\x1b" not in msg, repr(msg[-200:]))
with open(mdoc) as f:
    d = json.load(f)
for e in d["streams"][0]["frames"]:
    row = e.get("qscale", {}).get("slice", [])
    for i, v in enumerate(row):
        if isinstance(v, int):
            row[i] = 2 if v != 2 else 3
with open(mdoc, "w") as f:
    json.dump(d, f)
r = run([M2V, "-f", "qscale", "-a", mdoc, out])
msg = r.stderr.decode(errors="replace")
changed = [l for l in msg.splitlines() if "packets were re-written with changed bytes" in l]
expect("edited apply reports changes", changed and not changed[0].startswith("0 of"), msg)

# The line after it: values changed to fit, values refused, entries ignored.
SUMMARY = "values were changed to fit the bitstream"
lines = msg.splitlines()
at = [i for i, l in enumerate(lines) if "packets were re-written with changed bytes" in l]
expect("summary follows the packets line", at and at[0] + 1 < len(lines) and SUMMARY in lines[at[0] + 1], msg)
expect("nothing ignored", "0 frame entries were ignored" in msg, msg)
# Entries no packet takes (two more than the stream's packets, one for a
# stream the input does not have) and one that is not an object.
frames = d["streams"][0]["frames"]
frames[0] = 5
frames += [{"pts": 0, "dts": 0}, {"pts": 1, "dts": 1}]
d["streams"].append({"frames": [{"pts": 0, "dts": 0}]})
with open(mdoc, "w") as f:
    json.dump(d, f)
r = run([M2V, "-f", "qscale", "-a", mdoc, out])
msg = r.stderr.decode(errors="replace")
expect("ignored entries apply", r.returncode == 0, msg)
expect("ignored entries counted", "4 frame entries were ignored (3 that no packet took, 1 not an object)" in msg, msg)

# Values beyond the allocation limit fail the run clearly, and no output is
# made (the 2.5 KB JPEG's packet fits the limit, its coefficients do not).
DEMO = os.path.join(FIXTURES, "demo.jpg")
jdoc = os.path.join(work, "demo.json")
lout = os.path.join(work, "limit.jpg")
run(["-loglevel", "error", "-f", "q_dct", DEMO, "-e", jdoc])
r = run(["-max_alloc", "10000", DEMO, "-f", "q_dct", "-a", jdoc, lout])
msg = r.stderr.decode(errors="replace")
expect("limit fails the run", r.returncode == 255 and not os.path.exists(lout), f"{r.returncode} {msg}")
expect("limit named", "of the json file " + jdoc + " cannot be read: its values exceed the allocation limit "
       "(-max_alloc) at byte " in msg and "Could not apply the json file" in msg, msg)
r = run([DEMO, "-f", "q_dct", "-a", jdoc, lout])
expect("without the limit it applies", r.returncode == 0 and os.path.exists(lout), r.stderr.decode(errors="replace"))

# Vectors: a component that is not an integer is refused (the stream's kept)
# and named; two beyond the largest vector code are clamped by the decoder.
XVID = os.path.join(FIXTURES, "mpeg4", "xvid_bframes_4mv.avi")
vdoc = os.path.join(work, "v.json")
vout = os.path.join(work, "v.avi")
r = run(["-loglevel", "error", "-f", "mv", XVID, "-e", vdoc])
with open(vdoc) as f:
    d = json.load(f)
pairs = [v for e in d["streams"][0]["frames"] for rows in e.get("mv", {}).values() for row in rows for v in row
         if isinstance(v, list) and len(v) == 2 and isinstance(v[0], int)]
expect("vectors to edit", len(pairs) >= 3, str(len(pairs)))
if len(pairs) >= 3:
    pairs[0][0] = "str"
    pairs[1][1] = pairs[2][1] = 100000
    with open(vdoc, "w") as f:
        json.dump(d, f)
    r = run([XVID, "-f", "mv", "-a", vdoc, vout])
    msg = r.stderr.decode(errors="replace")
    expect("vector apply", r.returncode == 0, msg)
    expect("refusal named", "1 mv value was refused at forward vectors, row 0, column 0 (not an integer); the "
           "stream's own value is kept there" in msg, msg)
    expect("vector summary", "2 values were changed to fit the bitstream, 1 value was refused (the stream's own "
           "kept), 0 frame entries were ignored" in msg, msg)

# On a terminal: a progress line, cleared before the final message.
status, shown = run_on_terminal([M2V, "-f", "qscale", "-a", mdoc, out])
text = shown.decode(errors="replace")
expect("terminal run status", status == 0, text)
expect("progress line shown", "packets, " in text and "elapsed" in text, repr(text[-300:]))
final = text.find("packets were re-written")
expect("line cleared before the final message", final > 0 and text.rfind("\r\x1b[K", 0, final) > text.rfind("elapsed", 0, final),
       repr(text[-300:]))
status, shown = run_on_terminal(["-loglevel", "warning", M2V, "-f", "qscale", "-a", mdoc, out])
expect("no progress below info", b"elapsed" not in shown, repr(shown[-200:]))

shutil.rmtree(work)
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("stream_runs: all checks passed")
