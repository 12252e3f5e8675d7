"""Named checks for the end-to-end and reference scripts, and the program's
run as they make it.

Each check is counted; a failing one is printed with its detail as it
happens, and summary() ends the script with the tally and its exit status.
"""
import subprocess


class Checks:
    def __init__(self):
        self.count = 0
        self.failures = []

    def expect(self, label, ok, detail=""):
        self.count += 1
        if not ok:
            self.failures.append(label)
            print(f"FAIL {label}: {detail}")

    def summary(self):
        """Prints the tally; the exit status: 1 when a check failed."""
        print(f"{self.count - len(self.failures)} passed, {len(self.failures)} failed")
        return 1 if self.failures else 0


def zarvo_runner(binary, timeout=120):
    """zarvo(*args) -> (returncode, stderr text) of one quiet run of binary
    (warnings shown, outputs overwritten)."""

    def zarvo(*args):
        p = subprocess.run([binary, "-hide_banner", "-v", "warning", "-y"] + list(args), capture_output=True,
                           timeout=timeout)
        return p.returncode, p.stderr.decode(errors="replace")

    return zarvo
