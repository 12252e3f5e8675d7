#!/usr/bin/env python3
"""The program as a user runs it: command-line errors, run-setup failures,
the check listing, the same-file refusal and pipes, on committed fixtures.
None of these needs a glitch-capable decoder.

usage: cli_failures.py ZARVO FIXTURES_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

ZARVO, FIXTURES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
DEMO = os.path.join(FIXTURES, "demo.jpg")
PCM = os.path.join(FIXTURES, "cli", "pcm_only.avi")
MJPEG = os.path.join(FIXTURES, "avi", "mjpeg_pcm.avi")
failures = []

MJPEG_LISTING = ("\nQUIL support for codec 'MJPEG (Motion JPEG)':\n"
                 "\t[info      ]: info\n"
                 "\t[q_dct     ]: quantized DCT coefficients\n"
                 "\t[q_dc      ]: quantized DCT coefficients (DC only)\n"
                 "\t[dqt       ]: quantization table\n"
                 "\t[dht       ]: huffman table\n")
PCM_LISTING = "\nQUIL support for codec 'PCM signed 16-bit little-endian':\n"


def zarvo(args, stdin=None, cwd=None):
    return subprocess.run([ZARVO] + args, input=stdin, capture_output=True, cwd=cwd, timeout=60)


def without_banner(err):
    """Standard error without the four banner lines the program starts with."""
    lines = err.splitlines(keepends=True)
    if lines and lines[0].startswith("zarvo version "):
        lines = lines[4:]
    return "".join(lines)


def check(name, args, status, stderr_has=(), stderr_is=None, stdout_is=None, stdin=None, cwd=None):
    p = zarvo(args, stdin=stdin, cwd=cwd)
    err = without_banner(p.stderr.decode(errors="replace"))
    out = p.stdout.decode(errors="replace")
    problems = []
    if p.returncode != status:
        problems.append("status %d, expected %d" % (p.returncode, status))
    if stderr_is is not None and err != stderr_is:
        problems.append("stderr %r, expected %r" % (err, stderr_is))
    for s in stderr_has:
        if s not in err:
            problems.append("stderr lacks %r (got %r)" % (s, err))
    if stdout_is is not None and out != stdout_is:
        problems.append("stdout %r, expected %r" % (out, stdout_is))
    if problems:
        failures.append("%s: zarvo %s: %s" % (name, " ".join(args), "; ".join(problems)))
    return p


def read(path):
    """The file's bytes, or None when it does not exist."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


with tempfile.TemporaryDirectory(prefix="zarvo-cli-") as tmp:
    t = lambda name: os.path.join(tmp, name)

    # Command line (Failure handling rows that end at parsing).
    check("no arguments", [], 255, stderr_is="No input file specified!\n", stdout_is="")
    check("unknown option", ["-x"], 1, stderr_is="Unrecognized option 'x'\n", stdout_is="")
    check("third file name", ["a", "b", "c"], 1,
          stderr_is="Too many filenames (at most one input and one output)\n")
    check("missing argument", [DEMO, "-e"], 1, stderr_is="Missing argument for option 'e'\n")
    check("-f mv: refused", ["-f", "mv:", DEMO], 1,
          stderr_is="Failed to set value 'mv:' for option 'f': Invalid argument\n")
    check("-f mv:-1 refused", ["-f", "mv:-1", DEMO], 1,
          stderr_is="Failed to set value 'mv:-1' for option 'f': Invalid argument\n")
    check("-f unknown feature", ["-f", "MV", DEMO], 1,
          stderr_is="Failed to set value 'MV' for option 'f': Invalid argument\n")
    check("-f mv:2x accepted", ["-f", "mv:2x", DEMO], 0, stdout_is=MJPEG_LISTING)
    check("-e and -a", [DEMO, "-e", t("a.json"), "-a", t("b.json")], 255,
          stderr_is="Only one of -e or -a may be used!\n")
    if os.path.exists(t("a.json")):
        failures.append("-e and -a: the export file was created")

    # Check runs: the listing goes to standard output, the dump to standard error.
    check("check run, JPEG", [DEMO], 0, stdout_is=MJPEG_LISTING,
          stderr_has=["Input #0, image2, from '%s':" % DEMO])
    check("check run, PCM-only AVI", [PCM], 0, stdout_is=PCM_LISTING, stderr_has=["Input #0, avi, from"])
    check("options -y -t accepted", ["-y", "-t", DEMO], 0, stdout_is=MJPEG_LISTING)

    # "--" ends options: a file whose name starts with '-'.
    shutil.copy(DEMO, t("-strange-name.jpg"))
    check("-- then -name", ["--", "-strange-name.jpg"], 0, stdout_is=MJPEG_LISTING, cwd=tmp)
    check("-name without --", ["-strange-name.jpg"], 1, stderr_is="Unrecognized option 'strange-name.jpg'\n",
          cwd=tmp)

    # Apply document read before the check run.
    with open(t("bad.json"), "w") as f:
        f.write('{"streams":[')
    check("apply file not JSON", [DEMO, "-a", t("bad.json"), t("o.jpg")], 1,
          stderr_is="json_tokener_parse_ex error: unexpected end of data\n", stdout_is="")
    with open(t("empty.json"), "wb"):
        pass
    check("apply file empty", [DEMO, "-a", t("empty.json"), t("o.jpg")], 1,
          stderr_is="json_tokener_parse_ex error: unexpected end of data\n", stdout_is="")
    with open(t("list.json"), "w") as f:
        f.write("[]")
    check("apply root not an object", [DEMO, "-a", t("list.json"), t("o.jpg")], 0,
          stderr_has=["does not hold an object at its top level"])
    check("apply file missing", [DEMO, "-a", t("missing.json"), t("o.jpg")], 255,
          stderr_is="Could not open json file %s: No such file or directory\n" % t("missing.json"))
    # Apply without an output is a command-line error, before the document is read.
    check("apply without output", [DEMO, "-a", t("bad.json")], 1, stderr_is="Apply (-a) needs an output file\n",
          stdout_is="")

    # Setup failures after parsing.
    check("export file cannot be opened", [DEMO, "-e", t("no/dir/x.json")], 255,
          stderr_is="Could not open json file %s: No such file or directory\n" % t("no/dir/x.json"))
    check("input missing", [t("missing.avi")], 255,
          stderr_is="Could not open input file '%s': No such file or directory\n" % t("missing.avi"))
    check("output cannot be opened", [DEMO, t("no/dir/out.jpg")], 255,
          stderr_has=["Unable to open %s: " % t("no/dir/out.jpg")])

    # A run that fails before its first packet leaves existing files named as
    # export or output as they were (a swapped command line must not destroy
    # the media file) and creates none.
    for name in ("kept.m4v", "kept.avi"):
        with open(t(name), "wb") as f:
            f.write(b"media bytes")
    check("swapped export and input", ["-e", t("kept.m4v"), t("missing.json")], 255,
          stderr_is="Could not open input file '%s': No such file or directory\n" % t("missing.json"))
    check("missing input, existing output", [t("missing.avi"), t("kept.avi")], 255,
          stderr_is="Could not open input file '%s': No such file or directory\n" % t("missing.avi"))
    for name in ("kept.m4v", "kept.avi"):
        if read(t(name)) != b"media bytes":
            failures.append("failed input: %s was changed to %r" % (name, read(t(name))))
    check("missing input, new files", [t("missing.avi"), t("new.avi"), "-t"], 255)
    check("missing input, new document", [t("missing.avi"), "-e", t("new.json"), "-t"], 255)
    check("no decoder opened", [PCM, t("pcm_out.avi"), "-e", t("pcm.json"), "-t"], 255,
          stderr_has=["Codec 'PCM signed 16-bit little-endian' not supported by zarvo. Skipping\n",
                      "Error opening decoders.\n"])
    for name in ("new.avi", "new.json", "pcm_out.avi", "pcm.json"):
        if read(t(name)) is not None:
            failures.append("failed run created %s: %r" % (name, read(t(name))[:80]))

    # Standard input and standard output: both spooled, the output is complete.
    p = check("pipes in and out", ["-", "-"], 255, stdin=read(PCM), stderr_has=["Input #0, avi, from 'pipe:'"])
    if p.stdout != read(PCM):
        failures.append("pipes in and out: standard output (%d bytes) is not the input (%d bytes)"
                        % (len(p.stdout), len(read(PCM))))
    p = check("pipe in, file out", ["-", t("from_pipe.avi")], 0, stdin=read(MJPEG))
    if read(t("from_pipe.avi")) != read(MJPEG):
        failures.append("pipe in, file out: the output is not the input")
    check("pipe in, check run", ["-"], 0, stdin=read(PCM), stdout_is=PCM_LISTING)

    # An output naming the input is refused before anything is written.
    victim = t("victim.avi")
    shutil.copy(PCM, victim)
    os.link(victim, t("hard.avi"))
    os.symlink(victim, t("soft.avi"))
    for out in [victim, t("hard.avi"), t("soft.avi"), os.path.join(tmp, ".", "victim.avi")]:
        check("same file " + os.path.basename(out), [victim, out], 255,
              stderr_is="Output file '%s' is the same as the input file\n" % out)
    check("relative same file", ["victim.avi", "./victim.avi"], 255,
          stderr_is="Output file './victim.avi' is the same as the input file\n", cwd=tmp)
    check("export names the input", [victim, "-e", t("soft.avi")], 255,
          stderr_is="Export file '%s' is the same as the input file\n" % t("soft.avi"))
    with open(t("doc.json"), "w") as f:
        f.write("{}")
    check("output names the apply document", [victim, "-a", t("doc.json"), t("doc.json")], 255,
          stderr_is="Output file '%s' is the same as the json file\n" % t("doc.json"))
    if read(t("doc.json")) != b"{}":
        failures.append("output names the apply document: the document was changed")
    if read(victim) != read(PCM):
        failures.append("same-file refusal: the input was changed")

for f in failures:
    print("FAIL " + f)
print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
