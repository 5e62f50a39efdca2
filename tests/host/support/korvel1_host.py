"""What the checks of korvel1-host's servers share: free loopback ports,
waiting on a condition, stopping the host as a user would, counting checks,
and a directory of each check's own.

Runs with /usr/bin/python3 and its standard library only.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def poll(condition, seconds, pause):
    """The condition's first true result within that time, else None."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(pause)
    return None


def interrupt(process, seconds=30):
    """Ctrl-C, as a user would, killed if it does not end in time; the exit status."""
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
        try:
            process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


class Checks:
    """Counts checks; each failure is printed with what was seen (its first characters)."""

    shown = 600

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, what, ok, seen=""):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print("FAILED: %s (%s)" % (what, str(seen)[:self.shown]), flush=True)

    def finish(self):
        print("%d passed, %d failed" % (self.passed, self.failed), flush=True)
        # A passed check leaves nothing behind; a failed one keeps its
        # directory (the host's output, the retain file) to look at.
        if _directory is not None:
            os.chdir(os.path.dirname(_directory))
            if self.failed:
                print("kept " + _directory, flush=True)
            else:
                shutil.rmtree(_directory, ignore_errors=True)
        sys.exit(1 if self.failed else 0)


_directory = None


def in_temporary_directory(prefix):
    """Each check runs in a fresh directory beside the others' (the retain file lands there)."""
    global _directory
    _directory = tempfile.mkdtemp(prefix=prefix)
    os.chdir(_directory)
    return _directory
