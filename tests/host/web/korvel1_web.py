"""Starts korvel1-host with the web monitor for a test and talks to it.

Used by the web checks; runs with /usr/bin/python3 and its standard library
only (the browser check adds Debian's python3-selenium).
"""
import http.client
import json
import os
import re
import signal
import subprocess
import sys
import time


class Host:
    """korvel1-host run --http 0 in the current directory, until stop()."""

    def __init__(self, command, extra=(), runner=()):
        self.log = open("host-output.txt", "w")
        self.process = subprocess.Popen(
            list(runner) + [command, "run", "--plain", "--trace", "BLINK", "--http", "0"] + list(extra),
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.port, self.token = self._wait_for_address()

    def _wait_for_address(self, seconds=60):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise SystemExit("korvel1-host ended early:\n" + self.output())
            match = re.search(r"web: serving the monitor on http://127\.0\.0\.1:(\d+)/(#token=([0-9a-f]+))?",
                              self.output())
            if match:
                return int(match.group(1)), match.group(3)
            time.sleep(0.1)
        self.stop()
        raise SystemExit("korvel1-host did not say where it serves:\n" + self.output())

    def output(self):
        if not self.log.closed:
            self.log.flush()
        with open("host-output.txt") as f:
            return f.read()

    def request(self, method, path, body=None, token=None, headers=None, timeout=10):
        """(status, parsed JSON or text) of one request on a connection of its own."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        sent = dict(headers or {})
        if token is not None:
            sent["X-Korvel1-Token"] = token
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
            sent["Content-Type"] = "application/json"
        connection.request(method, path, body=body, headers=sent)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        try:
            return response.status, json.loads(data)
        except ValueError:
            return response.status, data.decode("utf-8", "replace")

    def values(self):
        status, body = self.request("GET", "/api/values")
        if status != 200:
            return {}
        return {v["name"]: v for v in body["values"]}

    def wait_for(self, condition, seconds=10):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if condition():
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        """Ctrl-C, as a user would; the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        return self.process.returncode


class Checks:
    """Counts checks; each failure is printed with what was seen."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, what, ok, seen=""):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print("FAILED: %s (%s)" % (what, str(seen)[:400]), flush=True)

    def finish(self):
        print("%d passed, %d failed" % (self.passed, self.failed), flush=True)
        sys.exit(1 if self.failed else 0)


def in_temporary_directory():
    """Each check runs in a fresh directory beside the others' (the retain file lands there)."""
    import tempfile
    directory = tempfile.mkdtemp(prefix="korvel1-web-")
    os.chdir(directory)
    return directory
