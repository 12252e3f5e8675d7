#!/usr/bin/env python3
"""`make demo` end to end: scripts/demo.py on the bundled sample must complete
(check, replicate, export, glitched apply) and leave its four outputs.

usage: demo_script.py ZARVO FIXTURES_DIR
"""
import os
import subprocess
import sys
import tempfile

zarvo, fixtures = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
demo = os.path.join(fixtures, "..", "..", "scripts", "demo.py")
with tempfile.TemporaryDirectory(prefix="zarvo-demo-") as out:
    p = subprocess.run([sys.executable, demo, zarvo, os.path.join(fixtures, "demo.jpg"), out],
                       capture_output=True, text=True, timeout=120)
    problems = []
    if p.returncode != 0:
        problems.append("status %d" % p.returncode)
    if "Demo complete" not in p.stdout:
        problems.append("demo did not complete")
    for name in ("demo.json", "demo-glitched.json", "demo-replica.jpg", "demo-glitched.jpg"):
        if not os.path.isfile(os.path.join(out, name)):
            problems.append("missing " + name)
    if problems:
        print(p.stdout)
        print(p.stderr)
        print("FAIL " + "; ".join(problems))
        sys.exit(1)
print("demo ok")
