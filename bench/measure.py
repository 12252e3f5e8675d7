#!/usr/bin/env python3
"""Runs a command once and prints its wall time in seconds and its peak
resident set size in kB (ru_maxrss of the child), separated by a space:
   bench/measure.py CMD [ARG...]
The command's standard output and error are discarded; its exit status is
this program's (so a failed run is seen by the caller)."""
import os
import subprocess
import sys
import time

t0 = time.monotonic()
child = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, status, usage = os.wait4(child.pid, 0)
t1 = time.monotonic()
print(f"{t1 - t0:.4f} {usage.ru_maxrss}")
sys.exit(os.waitstatus_to_exitcode(status) & 0xFF)
