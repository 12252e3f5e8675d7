#!/usr/bin/env python3
"""Outputs and exports as a user meets them: write errors fail the run, a
failed or interrupted run leaves existing files as they were and creates
nothing, standard streams are checked like files, the report file never
blocks, and -max_alloc bounds input blocks only.

usage: output_files.py ZARVO FIXTURES_DIR
"""
import json
import os
import resource
import signal
import stat
import subprocess
import sys
import tempfile
import time

ZARVO, FIXTURES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
AVI = os.path.join(FIXTURES, "avi", "mjpeg_pcm.avi")  # 22,378 bytes
JPG = os.path.join(FIXTURES, "demo.jpg")
PCM = os.path.join(FIXTURES, "cli", "pcm_only.avi")
failures = []


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def limit_file_size(nbytes):
    """A full file system: writes past nbytes fail with EFBIG (SIGXFSZ ignored)."""
    def pre():
        resource.setrlimit(resource.RLIMIT_FSIZE, (nbytes, nbytes))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    return pre


def default_signals():
    """The signals of the signal cases at their default action, whatever the
    test runner ignores (a background job starts with SIGINT ignored)."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE, signal.SIGABRT):
        signal.signal(sig, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGABRT leaves no core file


def zarvo(args, cwd, stdin=None, stdout=subprocess.PIPE, env=None, preexec=None):
    p = subprocess.run([ZARVO, "-hide_banner"] + args, cwd=cwd, stdin=stdin, stdout=stdout,
                       stderr=subprocess.PIPE, env=env, preexec_fn=preexec, timeout=30)
    return p.returncode, p.stdout or b"", p.stderr.decode(errors="replace")


def listing(d):
    return sorted(os.listdir(d))


def expect(name, cond, detail=""):
    if not cond:
        failures.append("%s: %s" % (name, detail))


def valid_json(data):
    try:
        json.loads(data)
        return True
    except (TypeError, ValueError):
        return False


with tempfile.TemporaryDirectory(prefix="zarvo-out-") as tmp:
    os.umask(0o022)
    reference_doc = os.path.join(tmp, "reference.json")
    rc, _, err = zarvo([AVI, "-f", "dqt", "-e", reference_doc], tmp)
    expect("reference export", rc == 0, err)
    REF_DOC = read(reference_doc)
    os.remove(reference_doc)

    # Write failures and failed runs. Each case starts from a directory
    # holding only the files it names; afterwards the directory must hold
    # exactly the expected files (no temporary file left behind).
    #   name, args, files before, status, stderr part, files after (None: absent),
    #   run options
    OLD = b"OLD\n"
    small_limit = limit_file_size(8192)
    cases = [
        ("output /dev/full", [AVI, "/dev/full"], {}, 255,
         "Error writing '/dev/full': No space left on device", {}, {}),
        ("export /dev/full", [AVI, "-e", "/dev/full"], {}, 255,
         "Error writing '/dev/full': No space left on device", {}, {}),
        ("full disk, new output", [AVI, "o.avi"], {}, 255,
         "Error writing 'o.avi': File too large", {"o.avi": None}, {"preexec": small_limit}),
        ("full disk, existing output", [AVI, "o.avi"], {"o.avi": OLD}, 255,
         "Error writing 'o.avi': File too large", {"o.avi": OLD}, {"preexec": small_limit}),
        ("full disk, new export", [AVI, "-f", "q_dct", "-e", "x.json"], {}, 255,
         "Error writing 'x.json': File too large", {"x.json": None}, {"preexec": small_limit}),
        ("full disk, existing export", [AVI, "-f", "q_dct", "-e", "x.json"], {"x.json": OLD}, 255,
         "Error writing 'x.json': File too large", {"x.json": OLD}, {"preexec": small_limit}),
        ("missing input, new export", ["nosuch.avi", "-e", "new.json"], {}, 255,
         "Could not open input file 'nosuch.avi'", {"new.json": None}, {}),
        ("missing input, existing files", ["nosuch.avi", "o.avi"], {"o.avi": OLD}, 255,
         "Could not open input file 'nosuch.avi'", {"o.avi": OLD}, {}),
        ("no decodable stream, new output", [PCM, "o.avi"], {}, 255,
         "Error opening decoders.", {"o.avi": None}, {}),
        ("no decodable stream, existing export", [PCM, "-e", "x.json"], {"x.json": OLD}, 255,
         "Error opening decoders.", {"x.json": OLD}, {}),
        # The second video packet exceeds the limit: the run fails while
        # decoding. The output stays as it was; the document holds the frame
        # exported before the failure.
        ("failure while decoding, apply", [AVI, "-a", "d.json", "o.avi", "-max_alloc", "1870"],
         {"o.avi": OLD, "d.json": REF_DOC}, 255, "Error reading '%s': Cannot allocate memory" % AVI,
         {"o.avi": OLD, "d.json": REF_DOC}, {}),
        ("failure while decoding, export", [AVI, "-f", "dqt", "-e", "x.json", "o.avi", "-max_alloc", "1870"],
         {"x.json": OLD}, 255, "Cannot allocate memory", {"x.json": "one frame", "o.avi": None}, {}),
        # A packet-sized re-write buffer: -max_alloc no longer breaks replicate.
        ("replicate under -max_alloc", [AVI, "o.avi", "-max_alloc", "1000000"], {"o.avi": OLD}, 0, "",
         {"o.avi": read(AVI)}, {}),
        ("export under a limit no packet fits", [JPG, "-e", "x.json", "-max_alloc", "1000"], {}, 255,
         "Cannot allocate memory", {"x.json": None}, {}),
    ]
    for name, args, before, status, err_part, after, opts in cases:
        d = tempfile.mkdtemp(dir=tmp)
        for f, data in before.items():
            write(os.path.join(d, f), data)
        rc, _, err = zarvo(args, d, preexec=opts.get("preexec"))
        expect(name, rc == status, "status %d, expected %d: %s" % (rc, status, err))
        expect(name, err_part in err, "stderr lacks %r: %r" % (err_part, err))
        for f, want in after.items():
            got = read(os.path.join(d, f))
            if want == "one frame":
                ok = valid_json(got) and [len(s["frames"]) for s in json.loads(got)["streams"]] == [1, 0]
                expect(name, ok, "%s is not the document as far as it was built: %r" % (f, (got or b"")[:80]))
            else:
                expect(name, got == want, "%s holds %r, expected %r" % (f, (got or b"")[:40], (want or b"")[:40]))
        present = sorted(f for f in set(before) | set(after) if after.get(f, before.get(f)) is not None)
        expect(name, listing(d) == present, "directory holds %s, expected %s" % (listing(d), present))

    # A new output gets the umask's mode; an existing one keeps its mode; a
    # symbolic link keeps pointing at the file that was replaced.
    d = tempfile.mkdtemp(dir=tmp)
    rc, _, err = zarvo([AVI, "new.avi"], d)
    expect("new output", rc == 0 and read(os.path.join(d, "new.avi")) == read(AVI), err)
    expect("new output mode", stat.S_IMODE(os.stat(os.path.join(d, "new.avi")).st_mode) == 0o644)
    write(os.path.join(d, "old.avi"), OLD)
    os.chmod(os.path.join(d, "old.avi"), 0o600)
    os.symlink("old.avi", os.path.join(d, "link.avi"))
    rc, _, err = zarvo([AVI, "link.avi"], d)
    expect("output through a link", rc == 0 and os.path.islink(os.path.join(d, "link.avi"))
           and read(os.path.join(d, "old.avi")) == read(AVI), err)
    expect("existing output mode", stat.S_IMODE(os.stat(os.path.join(d, "old.avi")).st_mode) == 0o600)
    expect("no temporary file left", listing(d) == ["link.avi", "new.avi", "old.avi"], str(listing(d)))

    # Signals: the input is a FIFO that delivers nothing, so the run waits
    # with its temporary files open; a signal removes them and ends it.
    # SIGABRT stands for a failed internal assertion.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE, signal.SIGABRT):
        d = tempfile.mkdtemp(dir=tmp)
        write(os.path.join(d, "o.avi"), OLD)
        write(os.path.join(d, "x.json"), OLD)
        os.mkfifo(os.path.join(d, "in.avi"))
        p = subprocess.Popen([ZARVO, "-hide_banner", "in.avi", "o.avi", "-e", "x.json"], cwd=d,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=default_signals)
        deadline = time.time() + 10
        while len(listing(d)) < 5 and time.time() < deadline:
            time.sleep(0.02)
        temps = len(listing(d)) - 3
        p.send_signal(sig)
        try:
            rc = p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            rc = p.wait()
        name = "signal %s" % signal.Signals(sig).name
        expect(name, temps == 2, "expected two temporary files while waiting, saw %s" % listing(d))
        expect(name, rc == -sig, "ended with %d, expected death by the signal" % rc)
        expect(name, listing(d) == ["in.avi", "o.avi", "x.json"], str(listing(d)))
        expect(name, read(os.path.join(d, "o.avi")) == OLD and read(os.path.join(d, "x.json")) == OLD)

    # Standard streams. -e - writes the document to standard output.
    rc, out, err = zarvo([AVI, "-f", "dqt", "-e", "-"], tmp)
    expect("-e -", rc == 0 and out == REF_DOC, "status %d, %d bytes: %s" % (rc, len(out), err))
    expect("-e - creates no file", "-" not in os.listdir(tmp))
    rc, out, err = zarvo([AVI, "-e", "-", "-"], tmp)
    expect("-e - with output -", rc == 255 and out == b""
           and "Export file '-' is the same as the output file" in err, err)
    with open("/dev/full", "wb") as full:
        for args in ([AVI, "-"], [AVI, "-e", "-"]):
            rc, _, err = zarvo(args, tmp, stdout=full)
            expect("%s to a full standard output" % args[1:], rc == 255
                   and "Error writing '-': No space left on device" in err, err)
    # A reader that went away: SIGPIPE ends the run, the output is not created.
    r, w = os.pipe()
    os.close(r)
    d = tempfile.mkdtemp(dir=tmp)
    rc, _, err = zarvo([AVI, "o.avi", "-e", "-"], d, stdout=w, preexec=default_signals)
    os.close(w)
    expect("closed standard output", rc == -signal.SIGPIPE and listing(d) == [], "%d %s" % (rc, listing(d)))

    # A standard stream the process was started without: no file the run
    # opens takes its number (log lines in the document, an output written
    # into a spool), and "-" on it fails.
    def closed_fds(*fds):
        def pre():
            for fd in fds:
                os.close(fd)
        return pre
    d = tempfile.mkdtemp(dir=tmp)
    p = subprocess.run([ZARVO, JPG, "-e", "e.json"], cwd=d, stdout=subprocess.DEVNULL,
                       preexec_fn=closed_fds(2), timeout=30)
    expect("closed standard error: the document stays JSON", p.returncode == 0
           and valid_json(read(os.path.join(d, "e.json"))), "%d %r" % (p.returncode, read(os.path.join(d, "e.json"))[:80]))
    for args in ([JPG, "-"], [JPG, "-e", "-"], ["-", "o.jpg"]):
        p = subprocess.run([ZARVO, "-hide_banner"] + args, cwd=d, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           preexec_fn=closed_fds(0, 1), timeout=30)
        err = p.stderr.decode(errors="replace")
        expect("%s on a closed standard stream" % args, p.returncode == 255 and "Bad file descriptor" in err
               and listing(d) == ["e.json"], "%d %s %s" % (p.returncode, err, listing(d)))

    # The same file behind a standard stream is refused before anything is
    # written (`zarvo v.avi -a g.json - 1<> v.avi`, `zarvo - v.avi < v.avi`).
    victim = os.path.join(tmp, "v.avi")
    write(victim, read(AVI))
    write(os.path.join(tmp, "g.json"), REF_DOC)
    fd = os.open(victim, os.O_RDWR)
    for args, message in (([victim, "-a", "g.json", "-"], "Output file '-' is the same as the input file"),
                          ([victim, "-e", "-"], "Export file '-' is the same as the input file")):
        rc, _, err = zarvo(args, tmp, stdout=fd)
        expect("stdout is the input: %s" % args[1:], rc == 255 and message in err, err)
    os.close(fd)
    for args, message in ((["-", "v.avi"], "Output file 'v.avi' is the same as the input file"),
                          (["-", "-e", "v.avi"], "Export file 'v.avi' is the same as the input file")):
        with open(victim, "rb") as f:
            rc, _, err = zarvo(args, tmp, stdin=f)
        expect("stdin is the output: %s" % args, rc == 255 and message in err, err)
    expect("same-file refusals leave the input", read(victim) == read(AVI))

    # The report file never blocks: a FIFO (with or without a reader) or a
    # device at its name is refused and the run goes on.
    fifo = os.path.join(tmp, "report.fifo")
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    for target, note in ((fifo, "with a reader"), ("/dev/null", "device")):
        env = dict(os.environ, ORVREPORT="file=" + target)
        rc, out, err = zarvo([JPG], tmp, env=env)
        expect("report at a %s" % note, rc == 0 and
               'Failed to open report "%s": not a regular file' % target in err, err)
    os.close(reader)
    env = dict(os.environ, ORVREPORT="file=" + fifo)
    try:
        rc, out, err = zarvo([JPG], tmp, env=env)
        expect("report at a FIFO without a reader", rc == 0 and "not a regular file" in err, err)
    except subprocess.TimeoutExpired:
        failures.append("report at a FIFO without a reader: the run hung")
    os.remove(fifo)

for f in failures:
    print("FAIL " + f)
print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
