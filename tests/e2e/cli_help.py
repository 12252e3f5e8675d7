#!/usr/bin/env python3
"""Common options as a user meets them: help text and topics, banner,
information listings, log level, allocation limit, processor flags and the
report file.

usage: cli_help.py ZARVO FIXTURES_DIR
"""
import os
import re
import subprocess
import sys
import tempfile

ZARVO, FIXTURES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
PCM = os.path.join(FIXTURES, "cli", "pcm_only.avi")
DEMO = os.path.join(FIXTURES, "demo.jpg")
failures = []

HELP = """Simple media glitcher
usage: zarvo [options] input_file [output_file]

Main options:
-L                  show license
-h topic            show help
-? topic            show help
-help topic         show help
--help topic        show help
-version            show version
-buildconf          show build configuration
-formats            show available formats
-muxers             show available muxers
-demuxers           show available demuxers
-devices            show available devices
-codecs             show available codecs
-decoders           show available decoders
-encoders           show available encoders
-bsfs               show available bit stream filters
-protocols          show available protocols
-filters            show available filters
-pix_fmts           show available pixel formats
-layouts            show standard channel layouts
-sample_fmts        show available audio sample formats
-colors             show available color names
-loglevel loglevel  set logging level
-v loglevel         set logging level
-report             generate a report
-max_alloc bytes    set maximum size of a single allocated block
-sources device     list sources of the input device
-sinks device       list sinks of the output device
-a json file        apply data
-e json file        export data
-f feature          select feature (optionally specify stream with feat:#)
-t                  test mode (bitexact output)
-y                  overwrite output files

Features:
\th263         info q_dct mv qscale
\th263p        info q_dct mv qscale
\tmjpeg        info q_dct q_dc dqt dht
\tmpeg1video   info q_dct mv qscale mb
\tmpeg2video   info q_dct mv qscale mb
\tmpeg4        info q_dct mv qscale
\tmpegvideo    info q_dct mv qscale mb

Examples:
\tcheck for supported glitches:
\t\tzarvo input.avi
\treplicate file (for testing):
\t\tzarvo input.m2v output.m2v
\texport all supported data to a json file:
\t\tzarvo input.avi -e data.json
\texport quantized DC coeffs from an mjpeg AVI a json file:
\t\tzarvo input.avi -f q_dc -e data.json
\tapply all glitched data from json file:
\t\tzarvo input.avi -a data.json output.avi
\tapply only quantized DC coeffs from json file:
\t\tzarvo input.jpg -f q_dc -a data.json output.jpg
\texport motion vectors from stream 0 to a json file:
\t\tzarvo input.m2v -f mv:0 -e data.json
"""

LEVELS = "".join('"%s"\n' % n for n in
                 ["quiet", "panic", "fatal", "error", "warning", "info", "verbose", "debug", "trace"])


def zarvo(args, env=None, cwd=None):
    e = dict(os.environ)
    e.pop("ORVREPORT", None)
    e.update(env or {})
    return subprocess.run([ZARVO] + args, capture_output=True, env=e, cwd=cwd, timeout=60)


def expect(name, cond, detail=""):
    if not cond:
        failures.append("%s%s" % (name, ": " + detail if detail else ""))


def banner_free(err):
    lines = err.splitlines(keepends=True)
    if lines and lines[0].startswith("zarvo version "):
        lines = lines[4:]
    return "".join(lines)


# Help: exact text on standard output, status 0, for every spelling.
for args in (["-h"], ["--help"], ["-help"], ["-?"], ["-h", "input.avi"], ["-hide_banner", "-h", "kind=x"]):
    p = zarvo(args)
    out = p.stdout.decode()
    expect("help %s" % args, p.returncode == 0 and out == HELP,
           "status %d, first difference at %d" % (p.returncode,
                                                  next((i for i, (a, b) in enumerate(zip(out, HELP)) if a != b),
                                                       min(len(out), len(HELP)))))
p = zarvo(["-h"])
expect("help line of -a", "\n-a json file        apply data\n" in p.stdout.decode())

# Help topics; their messages go to standard output too.
TOPICS = [
    ("decoder=mjpeg", "Decoder mjpeg [MJPEG (Motion JPEG)]:\n"),
    ("decoder=nope", "Codec 'nope' is not recognized by zarvo.\n"),
    ("demuxer=avi", "Demuxer avi [AVI (Audio Video Interleaved)]:\n    Common extensions: avi.\n"),
    ("demuxer=nope", "Unknown format 'nope'.\n"),
    ("muxer=avi", "Unknown format 'avi'.\n"),
    ("filter=scale", "Unknown filter 'scale'.\n"),
    ("filter=", "No filter name specified.\n"),
]
for topic, start in TOPICS:
    p = zarvo(["-hide_banner", "-h", topic])
    out = p.stdout.decode()
    expect("help topic " + topic, p.returncode == 0 and out.startswith(start) and p.stderr == b"",
           "status %d, stdout %r, stderr %r" % (p.returncode, out, p.stderr))

# Banner on standard error, unless hidden or -version is given.
p = zarvo([PCM])
err = p.stderr.decode()
lines = err.splitlines()
expect("banner", len(lines) >= 4 and lines[0].startswith("zarvo version quil-0.5.002")
       and lines[2].startswith("  built with ") and lines[3].startswith("  configuration:"), repr(err))
p = zarvo(["-hide_banner", PCM])
expect("-hide_banner", not p.stderr.decode().startswith("zarvo version"), repr(p.stderr))
p = zarvo(["-version"])
out = p.stdout.decode()
expect("-version", p.returncode == 0 and out.startswith("zarvo version quil-0.5.002") and p.stderr == b"",
       "status %d, stdout %r, stderr %r" % (p.returncode, out, p.stderr))
p = zarvo(["-hide_banner", "-buildconf"])
expect("-buildconf", p.returncode == 0 and p.stdout.decode().startswith("\n  configuration:\n    --"),
       repr(p.stdout))

# Information listings: status 0, something on standard output, file never opened.
for opt, needle in [("-L", "WARRANTY"), ("-formats", " D.G avi "), ("-demuxers", " D.G mpegvideo "),
                    ("-muxers", "(none"), ("-codecs", " mjpeg "), ("-decoders", " pcm_s16le "),
                    ("-encoders", "(none"), ("-bsfs", "(none"), ("-protocols", "pipe"), ("-filters", "(none"),
                    ("-pix_fmts", "(none"), ("-layouts", "(none"), ("-sample_fmts", "(none"),
                    ("-colors", "(none"), ("-devices", "(none")]:
    p = zarvo(["-hide_banner", opt, "never-opened.avi"])
    expect(opt, p.returncode == 0 and needle in p.stdout.decode() and p.stderr == b"",
           "status %d, stdout %r, stderr %r" % (p.returncode, p.stdout[:200], p.stderr))
for opt in ("-sources", "-sinks"):
    p = zarvo(["-hide_banner", opt, "x11grab"])
    expect(opt, p.returncode == 0 and b"for x11grab:\n  (none" in p.stdout and p.stderr == b"",
           "%r / %r" % (p.stdout, p.stderr))

# Log level.
p = zarvo(["-v", "loud", PCM])
expect("invalid log level", p.returncode == 1 and p.stderr.decode() ==
       'Invalid loglevel "loud". Possible levels are numbers or:\n' + LEVELS, repr(p.stderr))
p = zarvo(["-loglevel", "repeat+bogus", PCM])
expect("invalid level after repeat", p.returncode == 1 and p.stderr.decode().startswith('Invalid loglevel "bogus".'),
       repr(p.stderr))
p = zarvo(["-v", "error", PCM])
expect("-v error hides info", p.returncode == 0 and p.stderr == b"", repr(p.stderr))
p = zarvo(["-v", "quiet", "-x"])
expect("-v quiet", p.returncode == 1 and p.stderr == b"", repr(p.stderr))
p = zarvo(["-v", "16", "missing.avi"])
expect("-v 16", p.returncode == 255 and p.stderr == b"Could not open input file 'missing.avi': No such file or directory\n",
       repr(p.stderr))
p = zarvo(["-v", "repeat+debug", PCM])
expect("-v repeat+debug", p.returncode == 0 and "Input #0, avi" in p.stderr.decode(), repr(p.stderr))
p = zarvo(["-loglevel", "repeat", "-v", "quiet", PCM])
expect("levels apply in command-line order", p.returncode == 0 and "Input #0" not in p.stderr.decode(),
       repr(p.stderr))

# Allocation limit and processor flags.
for bad in ["abc", "12k", "-5", ""]:
    p = zarvo(["-hide_banner", "-max_alloc", bad, PCM])
    expect("-max_alloc %r" % bad, p.returncode == 1 and p.stderr.decode() == 'Invalid max_alloc "%s".\n' % bad,
           repr(p.stderr))
p = zarvo(["-hide_banner", "-max_alloc", "100000", PCM])
expect("-max_alloc 100000", p.returncode == 0, repr(p.stderr))
p = zarvo(["-hide_banner", "-cpuflags", "sse2+avx-avx", PCM])
expect("-cpuflags accepted", p.returncode == 0, repr(p.stderr))
p = zarvo(["-hide_banner", "-cpuflags", "+sse2+warp9", PCM])
expect("-cpuflags refused", p.returncode == 1 and "Unknown cpu flag 'warp9'" in p.stderr.decode(), repr(p.stderr))

with tempfile.TemporaryDirectory(prefix="zarvo-help-") as tmp:
    # -not clears the test flag (the document starts with the version), -notest is unknown.
    doc = os.path.join(tmp, "d.json")
    p = zarvo(["-hide_banner", "-t", "-not", DEMO, "-e", doc])
    text = open(doc).read() if os.path.exists(doc) else ""
    expect("-not", text.startswith('{\n  "quil_version":"quil-0.5.002",'), repr(text[:80]))
    p = zarvo(["-hide_banner", "-notest", PCM])
    expect("-notest", p.returncode == 1 and p.stderr == b"Unrecognized option 'notest'\n", repr(p.stderr))

    # Report file: name template, header, quoted command line, log lines up to its level.
    args = ["-hide_banner", PCM, "-f", "mv:0", "-y", "sp ace", 'q"u$o\\t`e', "ctl\x01", "caf\u00e9", ""]
    p = zarvo(args, env={"ORVREPORT": "file=%p-%t.log:level=40"}, cwd=tmp)
    reports = [f for f in os.listdir(tmp) if re.fullmatch(r"zarvo-\d{8}-\d{6}\.log", f)]
    expect("report created", len(reports) == 1, repr(os.listdir(tmp)))
    if reports:
        name = reports[0]
        body = open(os.path.join(tmp, name), "rb").read().decode("utf-8", "replace")
        d, t = name[6:14], name[15:21]
        header = ('zarvo started on %s-%s-%s at %s:%s:%s\nReport written to "%s"\nCommand line:\n'
                  % (d[:4], d[4:6], d[6:], t[:2], t[2:4], t[4:], name))
        cmdline = (ZARVO + " -hide_banner " + PCM + ' -f mv:0 -y "sp ace" "q\\"u\\$o\\\\t\\`e" "ctl\\x01" '
                   '"caf\\xc3\\xa9" \n')
        expect("report header", body.startswith(header), repr(body[:200]))
        expect("report command line", body[len(header):].startswith(cmdline),
               "%r vs %r" % (body[len(header):len(header) + len(cmdline) + 20], cmdline))
        expect("report log lines", "Too many filenames (at most one input and one output)\n" in body, repr(body))
        os.remove(os.path.join(tmp, name))

    p = zarvo(["-hide_banner", "-report", "-v", "error", "missing.avi"], cwd=tmp)
    reports = [f for f in os.listdir(tmp) if f.endswith(".log")]
    body = open(os.path.join(tmp, reports[0])).read() if reports else ""
    missing = "Could not open input file 'missing.avi': No such file or directory\n"
    expect("-report at debug level", missing in body and p.stderr == missing.encode(), "%r / %r" % (body, p.stderr))
    for r in reports:
        os.remove(os.path.join(tmp, r))

    p = zarvo(["-hide_banner", PCM], env={"ORVREPORT": "file=r.log:level=loud"}, cwd=tmp)
    expect("report level invalid", p.returncode == 1 and p.stderr == b"Invalid report file level\n", repr(p.stderr))
    p = zarvo(["-hide_banner", PCM], env={"ORVREPORT": "file=r.log:colour=red"}, cwd=tmp)
    expect("report unknown key", p.returncode == 0 and b"Unknown key 'colour' in ORVREPORT\n" in p.stderr,
           repr(p.stderr))
    p = zarvo(["-hide_banner", PCM], env={"ORVREPORT": "file=r.log:junk"}, cwd=tmp)
    expect("report malformed", p.returncode == 0 and
           b"Failed to parse ORVREPORT environment variable: Invalid argument\n" in p.stderr, repr(p.stderr))

    # A symbolic link at the report's name is never followed.
    target = os.path.join(tmp, "precious.txt")
    with open(target, "w") as f:
        f.write("keep me\n")
    os.symlink(target, os.path.join(tmp, "link.log"))
    p = zarvo(["-hide_banner", PCM], env={"ORVREPORT": "file=link.log"}, cwd=tmp)
    expect("report through symlink refused", open(target).read() == "keep me\n" and
           b'Failed to open report "link.log": ' in p.stderr, repr(p.stderr))
    expect("report through symlink: run goes on", p.returncode == 0, repr(p.returncode))
    os.link(target, os.path.join(tmp, "hard.log"))
    p = zarvo(["-hide_banner", PCM], env={"ORVREPORT": "file=hard.log"}, cwd=tmp)
    expect("report onto a hard link refused", open(target).read() == "keep me\n" and
           b'Failed to open report "hard.log": ' in p.stderr, repr(p.stderr))
    with open(os.path.join(tmp, "old.log"), "w") as f:
        f.write("x" * 5000)
    p = zarvo(["-hide_banner", PCM], env={"ORVREPORT": "file=old.log"}, cwd=tmp)
    body = open(os.path.join(tmp, "old.log")).read()
    expect("existing report file is rewritten", body.startswith("zarvo started on ") and "xxxx" not in body, body[:80])

for f in failures:
    print("FAIL " + f)
print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
