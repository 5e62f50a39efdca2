"""Starts korvel1-host with the web monitor for a test and talks to it.

Used by the web checks; runs with /usr/bin/python3 and its standard library
only (the browser check adds Debian's python3-selenium).
"""
import http.client
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import korvel1_host  # noqa: E402


class Host:
    """korvel1-host run --http 0 in the current directory, until stop()."""

    def __init__(self, command, extra=(), runner=(), mode="run", address="0", commands=False):
        """mode: run or console; address: --http's value; commands: a pipe to stdin (self.say)."""
        self.log = open("host-output.txt", "w")
        self.process = subprocess.Popen(
            list(runner) + [command, mode, "--plain", "--trace", "BLINK", "--http", address] + list(extra),
            stdout=self.log, stderr=subprocess.STDOUT,
            stdin=subprocess.PIPE if commands else subprocess.DEVNULL)
        self.port, self.token = self._wait_for_address()

    def say(self, line):
        """One command line to the console."""
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def _wait_for_address(self, seconds=60):
        def address():
            if self.process.poll() is not None:
                raise SystemExit("korvel1-host ended early:\n" + self.output())
            # Any address: the port is asked on 127.0.0.1 all the same.
            return re.search(r"web: serving the monitor on http://[0-9.]+:(\d+)/(#token=([0-9a-f]+))?",
                             self.output())
        match = korvel1_host.poll(address, seconds, 0.1)
        if match:
            return int(match.group(1)), match.group(3)
        self.stop()
        raise SystemExit("korvel1-host did not say where it serves:\n" + self.output())

    def output(self):
        if not self.log.closed:
            self.log.flush()
        with open("host-output.txt") as f:
            return f.read()

    def request(self, method, path, body=None, token=None, headers=None, timeout=10):
        """(status, parsed JSON or text) of one request on a connection of its own."""
        status, _, answer = self.exchange(method, path, body, token, headers, timeout)
        return status, answer

    def exchange(self, method, path, body=None, token=None, headers=None, timeout=10):
        """(status, response headers with lower-case names, parsed JSON or text)."""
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
        received = {name.lower(): value for name, value in response.getheaders()}
        try:
            return response.status, received, json.loads(data)
        except ValueError:
            return response.status, received, data.decode("utf-8", "replace")

    def values(self):
        status, body = self.request("GET", "/api/values")
        if status != 200:
            return {}
        return {v["name"]: v for v in body["values"]}

    def wait_for(self, condition, seconds=10):
        return korvel1_host.poll(condition, seconds, 0.05) is not None

    def cycles_pass(self, count, seconds=10):
        """Waits until the PLC has run count more cycles, as the values' tick shows."""
        start = self.tick()
        return start is not None and self.wait_for(lambda: (self.tick() or 0) >= start + count, seconds)

    def tick(self):
        status, body = self.request("GET", "/api/values")
        return body["tick"] if status == 200 else None

    def stays(self, condition, seconds):
        """True when the condition held at every look for that long: for what must not change."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            if not condition():
                return False
            time.sleep(0.05)
        return True

    def summary(self):
        """The run's closing figures (cycles, period, lateness, work, web), for the check's log."""
        starts = ("stopped", "cycles:", "period:", "wake-up", "work per", "web: ")
        return "\n".join(line for line in self.output().splitlines()
                         if line.startswith(starts) and not line.startswith("web: serving"))

    def stop(self):
        """Ctrl-C, as a user would; the exit status."""
        if self.process.stdin is not None:
            self.process.stdin.close()
        status = korvel1_host.interrupt(self.process)
        self.log.close()
        return status


class Checks(korvel1_host.Checks):
    shown = 400


def in_temporary_directory():
    return korvel1_host.in_temporary_directory("korvel1-web-")
