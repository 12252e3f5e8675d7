#!/usr/bin/env python3
"""Exported documents stay byte for byte what they were: every fixture is
exported (test mode, -t) once with the default selection and once per feature
its streams offer (as the check run lists them), and the sha256 of each
document, or the exit status of an export that writes none, is compared with
tests/golden/documents.sha256.

usage: golden_documents.py ZARVO FIXTURES_DIR [--update] [--list FILE]

--update rewrites the list from the given binary and prints what changed
(added, removed and changed rows); commit the new list with the change that
explains it. --list keeps the digests of another directory of inputs (a larger
corpus) in FILE instead.
"""
import concurrent.futures
import hashlib
import os
import re
import subprocess
import sys
import tempfile

ZARVO, FIXTURES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
UPDATE = "--update" in sys.argv[3:]
LIST = os.path.join(os.path.dirname(FIXTURES), "golden", "documents.sha256")
if "--list" in sys.argv[3:-1]:
    LIST = os.path.abspath(sys.argv[sys.argv.index("--list") + 1])
SKIP_SUFFIXES = (".md", ".py", ".scans", ".tsv", ".sh")
FEATURE_LINE = re.compile(r"^\t\[(\w+)\s*\]: ")
# Files a fuzzer adds to a seed directory are named by their SHA-1; they are
# not fixtures.
FUZZ_CORPUS_NAME = re.compile(r"^[0-9a-f]{40}$")


def run(args):
    return subprocess.run([ZARVO, "-hide_banner", "-v", "error"] + args, capture_output=True, timeout=120)


def fixtures():
    for root, _, names in os.walk(FIXTURES):
        for n in names:
            if not n.endswith(SKIP_SUFFIXES) and not FUZZ_CORPUS_NAME.match(n):
                yield os.path.relpath(os.path.join(root, n), FIXTURES)


def offered(rel):
    """The features the check run lists for any stream of the fixture."""
    p = run([os.path.join(FIXTURES, rel)])
    if p.returncode != 0:
        return None
    names = []
    for line in p.stdout.decode(errors="replace").splitlines():
        m = FEATURE_LINE.match(line)
        if m and m.group(1) not in names:
            names.append(m.group(1))
    return names


def digest(rel, selection, tmp):
    doc = os.path.join(tmp, hashlib.sha1(f"{rel} {selection}".encode()).hexdigest() + ".json")
    sel = [] if selection == "default" else ["-f", selection]
    p = run(sel + ["-t", os.path.join(FIXTURES, rel), "-e", doc])
    if p.returncode != 0 or not os.path.exists(doc):
        result = f"status:{p.returncode & 0xFF}"
    else:
        with open(doc, "rb") as f:
            result = hashlib.sha256(f.read()).hexdigest()
    if os.path.exists(doc):
        os.remove(doc)
    return f"{rel} {selection}", result


def current():
    rows = {}
    with tempfile.TemporaryDirectory(prefix="zarvo-golden-") as tmp, \
            concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        rels = sorted(fixtures())
        features = dict(zip(rels, pool.map(offered, rels)))
        jobs = [(rel, s) for rel in rels if features[rel] for s in ["default"] + features[rel]]
        for key, result in pool.map(lambda j: digest(j[0], j[1], tmp), jobs):
            rows[key] = result
    return rows


def read_list():
    rows = {}
    if os.path.exists(LIST):
        with open(LIST) as f:
            for line in f:
                if line.strip() and not line.startswith("#"):
                    result, rel, selection = line.split()
                    rows[f"{rel} {selection}"] = result
    return rows


def main():
    now, stored = current(), read_list()
    if not now:
        print("no fixture offered a feature: is the binary right?")
        return 1
    changed = [k for k in sorted(set(now) | set(stored)) if now.get(k) != stored.get(k)]
    for k in changed:
        print(f"{k}: {stored.get(k, '(not in the list)')} -> {now.get(k, '(no longer exported)')}")
    if UPDATE:
        with open(LIST, "w") as f:
            f.write("# sha256 (or exit status) of every fixture's export with -t: result fixture selection\n")
            f.write("# made by: python3 tests/e2e/golden_documents.py ZARVO INPUTS --update [--list FILE]\n")
            for k in sorted(now):
                f.write(f"{now[k]}  {k}\n")
        print(f"{LIST}: {len(now)} documents, {len(changed)} changed")
        return 0
    if changed:
        print(f"{len(changed)} of {len(now)} documents differ from {LIST}; if the change is meant, run "
              "golden_documents.py ZARVO FIXTURES --update and commit the list")
        return 1
    return 0


sys.exit(main())
