"""A bounded load on the web monitor over loopback: four event-stream
readers, one poller and one client that opens a stream and never reads,
for about ten seconds. The readers each get a steady stream, the slow
client is dropped and holds up no one, and the PLC keeps its pace: every
cycle is filled but for a few that a loaded machine's scheduler may cost
the debug thread (ticks and fills advance together), and by the library's
own count no cycle is lost under the load beyond a loose allowance, unless
a bystander process saw the machine itself stall (then the losses are
shown, not failed).
usage: web_load_check.py KORVEL1_HOST [RUNNER]
"""
import json
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import korvel1_web  # noqa: E402

SECONDS = 10


def reader(port, result, stop):
    """Reads one stream; records every values event's fill count."""
    fills = []
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        s.settimeout(0.5)
        pending = b""
        while not stop.is_set():
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                result["closed"] = True
                break
            pending += chunk
            lines = pending.split(b"\n")
            pending = lines.pop()
            for line in lines:
                if line.startswith(b"data: {\"fills\""):
                    fills.append(json.loads(line[6:])["fills"])
    result["fills"] = fills


def slow_client(port, holder):
    """Opens a stream with a small window and never reads it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    holder.append(s)


# Sleeps 5 ms at a time in a process of its own for the load's time and
# prints the longest gap it saw, in ms.
BYSTANDER = """
import sys, time
end = time.monotonic() + float(sys.argv[1])
last = time.monotonic()
longest = 0.0
while last < end:
    time.sleep(0.005)
    now = time.monotonic()
    longest = max(longest, now - last)
    last = now
print(longest * 1000)
"""


def machine_watcher():
    return subprocess.Popen(["/usr/bin/python3", "-c", BYSTANDER, str(SECONDS)], stdout=subprocess.PIPE, text=True)


def main():
    command = os.path.abspath(sys.argv[1])
    runner = sys.argv[2:]
    korvel1_web.in_temporary_directory()
    checks = korvel1_web.Checks()
    host = korvel1_web.Host(command, ["--duration", "120"], runner)
    slow = []
    watcher = None
    try:
        host.wait_for(lambda: host.values(), 20)
        _, first = host.request("GET", "/api/values")
        stop = threading.Event()
        results = [{} for _ in range(4)]
        threads = [threading.Thread(target=reader, args=(host.port, r, stop)) for r in results]
        for t in threads:
            t.start()
        _, before = host.request("GET", "/api/stats")
        watcher = machine_watcher()
        slow_client(host.port, slow)
        polls = 0
        poll_failures = 0
        started = time.time()
        while time.time() - started < SECONDS:
            status, _ = host.request("GET", "/api/values")
            polls += 1
            poll_failures += status != 200
            time.sleep(0.02)
        _, last = host.request("GET", "/api/values")
        stop.set()
        for t in threads:
            t.join(timeout=10)
        dropped = host.wait_for(
            lambda: host.request("GET", "/api/stats")[1]["web"]["slow_streams_dropped"] >= 1, 30)
        _, stats = host.request("GET", "/api/stats")

        checks.check("the poller was answered every time", poll_failures == 0 and polls > 100,
                     (polls, poll_failures))
        for n, r in enumerate(results):
            fills = r.get("fills", [])
            # 20 events a second at most; at least a third of that here.
            checks.check("reader %d got a steady stream" % n, len(fills) >= SECONDS * 6 and not r.get("closed"),
                         (len(fills), r.get("closed")))
            checks.check("reader %d saw the fills advance" % n,
                         all(b >= a for a, b in zip(fills, fills[1:])) and fills and fills[-1] > fills[0], fills[:5])
            checks.check("reader %d got at most 20 events a second" % n, len(fills) <= SECONDS * 21 + 5, len(fills))
        checks.check("the slow client was dropped", dropped, stats["web"])
        ticks = last["tick"] - first["tick"]
        fills = last["fills"] - first["fills"]
        checks.check("the cycles were filled under load", ticks > 0 and fills >= 0.9 * ticks, (ticks, fills))
        expected = (time.time() - started) * 50
        checks.check("the PLC kept roughly its pace", ticks >= 0.5 * SECONDS * 50, (ticks, expected))
        stall_ms = float(watcher.communicate(timeout=30)[0] or "inf")
        cycles = stats["cycles"]
        checks.check("the library counts its cycles", cycles.get("measured") is True, cycles)
        if cycles.get("measured") is True:
            run = cycles["run"] - before["cycles"]["run"]
            lost = cycles["lost"] - before["cycles"]["lost"]
            # A thread of another process that also slept far too long says the
            # machine held everything up, the clients' server threads included.
            machine_stalled = stall_ms >= 100
            checks.check("no cycle lost under the load beyond 2 %, unless the machine stalled",
                         lost <= 0.02 * run or machine_stalled, (run, lost, stall_ms))
            checks.check("the host saw the cycles run", cycles["seen"] >= 0.9 * cycles["run"],
                         (cycles["seen"], cycles["run"]))
        print("load: %d polls, events per reader %s, ticks %d, fills %d, longest stall of a bystander "
              "%.0f ms, cycles %s, web %s" % (
            polls, [len(r.get("fills", [])) for r in results], ticks, fills, stall_ms,
            {k: cycles.get(k) for k in ("run", "seen", "lost", "jitter_max_ns", "lateness_ns")}, stats["web"]),
            flush=True)
    finally:
        if watcher is not None and watcher.poll() is None:
            watcher.kill()
            watcher.wait()
        for s in slow:
            s.close()
        status = host.stop()
    print(host.summary(), flush=True)
    checks.check("korvel1-host ended cleanly", status == 0, host.output()[-1000:])
    checks.check("the summary counts the dropped stream", "1 dropped for reading too slowly" in host.output()
                 or "dropped for reading too slowly" in host.output(), host.output()[-500:])
    checks.finish()


if __name__ == "__main__":
    main()
