"""The web monitor's endpoints over loopback against a running korvel1-host.

Every endpoint; writes without the token (401), with a wrong one (403) and
in read-only mode (403), each changing nothing; a pulse over a pulse and a
console force during a pulse; bad names and values (400 with the value
parser's message); bodies beyond the bound (413); unknown
paths (404); no cookie and no cross-origin grant; the event stream's pace
and its frames' real times; the bound on connections; the monitor beside
the console; a wider address warned about.
usage: web_api_check.py KORVEL1_HOST [RUNNER]
Clients: Python's http.client and curl.
"""
import gzip
import http.client
import json
import os
import select
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import korvel1_web  # noqa: E402


def curl(host, *arguments):
    result = subprocess.run(["curl", "-s", "-w", "\n%{http_code}"] + list(arguments),
                            capture_output=True, text=True, timeout=30)
    body, _, code = result.stdout.rpartition("\n")
    return int(code or 0), body


def read_events(port, seconds, host_header="127.0.0.1"):
    """Event names received on one stream within the time."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(("GET /api/events HTTP/1.1\r\nHost: %s\r\n\r\n" % host_header).encode())
        data = b""
        deadline = time.time() + seconds
        s.settimeout(0.2)
        while time.time() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                break
            data += chunk
    text = data.decode("utf-8", "replace")
    return text, [line[7:] for line in text.split("\n") if line.startswith("event: ")]


def check_reads(checks, host):
    status, variables = host.request("GET", "/api/variables")
    checks.check("GET /api/variables", status == 200 and len(variables) == 158, status)
    checks.check("variables have index, name, type, role",
                 variables[8] == {"index": 8, "name": "IN08", "type": "BOOL", "role": "input"}, variables[8])
    checks.check("a cycle has published", host.wait_for(lambda: host.values(), 20))
    status, values = host.request("GET", "/api/values")
    checks.check("GET /api/values has every variable", status == 200 and len(values["values"]) == 158, status)
    checks.check("GET /api/values has tick and time", values["tick"] > 0 and values["time_ns"] > 0, values.get("tick"))
    check_stats(checks, host)
    status, page = host.request("GET", "/")
    checks.check("GET / is the page", status == 200 and "monitor.js" in page, status)
    code, body = curl(host, "http://127.0.0.1:%d/monitor.js" % host.port)
    checks.check("curl GET /monitor.js", code == 200 and "EventSource" in body, code)
    for path in ("/nothing", "/api/value", "/api/variables/8", "/%2e%2e/etc/passwd"):
        status, body = host.request("GET", path)
        checks.check("GET %s is 404" % path, status == 404 and "error" in body, (status, body))
    status, _ = host.request("GET", "/api/force")
    checks.check("GET /api/force is 405", status == 405, status)
    status, _ = host.request("GET", "/api/values", headers={"Host": "evil.example:80"})
    checks.check("a foreign Host name is refused", status == 403, status)


def check_stats(checks, host):
    """The library's own cycle figures beside the host's count, at the PLC's 20 ms."""
    _, first = host.request("GET", "/api/stats")
    time.sleep(1.0)
    status, stats = host.request("GET", "/api/stats")
    checks.check("GET /api/stats", status == 200 and stats["host"]["fills"] > 0, stats)
    c = stats.get("cycles") or {}
    checks.check("the library's cycle statistics are in", c.get("measured") is True, c)
    if c.get("measured") is not True:
        return
    ran = c["run"] - first["cycles"]["run"]
    checks.check("cycles run advance at about 50 a second", 25 <= ran <= 75, ran)
    checks.check("cycles seen are the host's fills, at most those run",
                 0 < c["seen"] <= c["run"] and abs(c["seen"] - stats["host"]["fills"]) <= 60,
                 (c["seen"], c["run"], stats["host"]["fills"]))
    checks.check("cycles lost is a count", isinstance(c["lost"], int) and 0 <= c["lost"] <= c["run"], c["lost"])
    period = c["period_ns"]
    checks.check("the armed period is the program's 20 ms", period["armed"] == 20000000, period)
    checks.check("the period is measured: min <= mean <= max, the mean near 20 ms",
                 0 < period["min"] <= period["mean"] <= period["max"] and 15e6 <= period["mean"] <= 30e6, period)
    late = c["lateness_ns"]
    checks.check("lateness p50 <= p99 <= max, jitter and work measured",
                 late["p50"] <= late["p99"] <= late["max"] and c["jitter_max_ns"] > 0
                 and 0 < c["work_ns"]["mean"] <= c["work_ns"]["max"], c)


def check_refused_writes(checks, host):
    force = {"name": "IN09", "value": "TRUE"}
    cases = [
        ("no token", "/api/force", force, None, 401, "X-Korvel1-Token"),
        ("wrong token", "/api/force", force, "0" * 32, 403, "wrong token"),
        ("token of another length", "/api/pulse", {"name": "IN09", "ms": 100}, host.token[:-1], 403, "wrong"),
        ("wrong token, release all", "/api/release", {"all": True}, "x" * 32, 403, "wrong"),
        ("unknown name", "/api/force", {"name": "IN99", "value": "TRUE"}, host.token, 400, "unknown variable"),
        ("bad BOOL", "/api/force", {"name": "IN09", "value": "maybe"}, host.token, 400,
         "bad BOOL value 'maybe' for IN09"),
        ("word out of range", "/api/force", {"name": "INW0", "value": "70000"}, host.token, 400, "INW0"),
        ("bad TIME", "/api/force", {"name": "TON0.PT", "value": "T#1x"}, host.token, 400, "TON0.PT"),
        ("not JSON", "/api/force", "IN09=TRUE", host.token, 400, "JSON"),
        ("pulse of a word", "/api/pulse", {"name": "INW0", "ms": 100}, host.token, 400, "BOOL"),
    ]
    for what, path, body, token, status, message in cases:
        got, answer = host.request("POST", path, body=body, token=token)
        checks.check("%s: %d" % (what, status), got == status, (got, answer))
        checks.check("%s: says why" % what, isinstance(answer, dict) and message in answer.get("error", ""), answer)
    code, body = curl(host, "-X", "POST", "-H", "X-Korvel1-Token: nope", "-d", json.dumps(force),
                      "http://127.0.0.1:%d/api/force" % host.port)
    checks.check("curl with a wrong token: 403", code == 403, (code, body))
    # A body beyond the bound, announced and sent.
    big = json.dumps({"name": "IN09", "value": "TRUE", "pad": "x" * 10000})
    got, answer = host.request("POST", "/api/force", body=big, token=host.token)
    checks.check("an oversized body: 413", got == 413, (got, answer))
    code, body = curl(host, "-X", "POST", "-H", "X-Korvel1-Token: " + host.token, "-H",
                      "Transfer-Encoding: chunked", "--data-binary", big,
                      "http://127.0.0.1:%d/api/force" % host.port)
    checks.check("an oversized chunked body: 413", code == 413, (code, body))
    host.cycles_pass(3)
    value = host.values()["IN09"]
    checks.check("nothing refused was forced", value["value"] == "FALSE" and "forced_by" not in value, value)


def post_streamed(port, path, token, extra_headers=b"", limit=4 << 20):
    """(status, bytes sent) of a chunked POST that goes on sending until the server answers or
    the limit is reached; a server that answers before the end read none or little of it."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    head = b"POST " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
    if token is not None:
        head += b"X-Korvel1-Token: " + token.encode() + b"\r\n"
    s.sendall(head + extra_headers + b"\r\n")
    chunk = b"%x\r\n" % 65536 + b"x" * 65536 + b"\r\n"
    sent = 0
    try:
        while sent < limit and not select.select([s], [], [], 0)[0]:
            s.sendall(chunk)
            sent += 65536
    except OSError:
        pass  # the server closed: the answer is waiting
    s.settimeout(3)
    answer = b""
    try:
        while b"\r\n" not in answer:
            data = s.recv(4096)
            if not data:
                break
            answer += data
    except OSError:
        pass
    s.close()
    status = int(answer.split(b" ")[1]) if answer.startswith(b"HTTP/1.1 ") else None
    return status, sent


def check_bodies(checks, host):
    """Refusals come before the body is read, and a body is counted while it is read."""
    for what, token, expected in (("without a token", None, 401), ("with a wrong token", "0" * 32, 403),
                                  ("with the token, beyond the bound", host.token, 413)):
        status, sent = post_streamed(host.port, "/api/force", token)
        checks.check("a chunked body without end %s: %d before the end" % (what, expected),
                     status == expected and sent < 4 << 20, (status, sent))
    status, sent = post_streamed(host.port, "/api/release", host.token, b"Content-Encoding: gzip\r\n")
    checks.check("a compressed body: 415 before it is read", status == 415 and sent < 4 << 20, (status, sent))
    packed = gzip.compress(json.dumps({"name": "IN09", "value": "TRUE"}).encode())
    for encoding in ("gzip", "br", "deflate"):
        status, answer = host.request("POST", "/api/force", body=packed, token=host.token,
                                      headers={"Content-Encoding": encoding})
        checks.check("Content-Encoding: %s is refused with 415" % encoding,
                     status == 415 and "Content-Encoding" in answer.get("error", ""), (status, answer))
    status, answer = host.request("POST", "/api/force", body=b"x" * 100, token=host.token,
                                  headers={"Content-Length": "999999999999"})
    checks.check("an announced length beyond the bound: 413 before the body", status == 413, (status, answer))
    # A refused request's body is not taken for the next request: the connection is closed.
    with socket.create_connection(("127.0.0.1", host.port), timeout=5) as s:
        inner = b"GET /api/variables HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        s.sendall(b"POST /api/force HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(inner)
                  + inner)
        answer = b""
        while True:
            data = s.recv(65536)
            if not data:
                break
            answer += data
    checks.check("a refused body is never read as a request", answer.count(b"HTTP/1.1 ") == 1
                 and answer.startswith(b"HTTP/1.1 401"), answer[:300])


def check_keep_alive_pace(checks, host):
    """Answers on one kept-alive connection are not held back for the client's acknowledgement
    (about 40 ms each when they are)."""
    connection = http.client.HTTPConnection("127.0.0.1", host.port, timeout=10)
    times = []
    for _ in range(30):
        started = time.perf_counter()
        connection.request("GET", "/api/stats")
        connection.getresponse().read()
        times.append(time.perf_counter() - started)
    connection.close()
    median = sorted(times)[len(times) // 2]
    checks.check("kept-alive requests answer in well under 40 ms", median < 0.02, times)


def check_writes(checks, host):
    code, body = curl(host, "-X", "POST", "-H", "X-Korvel1-Token: " + host.token, "-H",
                      "Content-Type: application/json", "-d", '{"name": "IN08", "value": "TRUE"}',
                      "http://127.0.0.1:%d/api/force" % host.port)
    checks.check("curl POST /api/force", code == 200, (code, body))
    ok = host.wait_for(lambda: host.values()["IN08"].get("forced_by") == "web")
    checks.check("the force shows in /api/values", ok and host.values()["IN08"]["value"] == "TRUE",
                 host.values().get("IN08"))
    status, _ = host.request("POST", "/api/force", body={"name": "INW1", "value": 321}, token=host.token)
    ok = host.wait_for(lambda: host.values()["INW1"]["value"] == "321")
    checks.check("a word forced with a JSON number", status == 200 and ok, host.values().get("INW1"))
    status, answer = host.request("POST", "/api/release", body={"name": "IN08"}, token=host.token)
    checks.check("POST /api/release", status == 200 and answer.get("was_forced") is True, answer)
    ok = host.wait_for(lambda: "forced_by" not in host.values()["IN08"])
    checks.check("the release shows in /api/values", ok, host.values().get("IN08"))
    status, _ = host.request("POST", "/api/pulse", body={"name": "IN12", "ms": 300}, token=host.token)
    on = host.wait_for(lambda: host.values()["IN12"]["value"] == "TRUE", 5)
    off = host.wait_for(lambda: host.values()["IN12"]["value"] == "FALSE"
                        and "forced_by" not in host.values()["IN12"], 5)
    checks.check("POST /api/pulse: TRUE, then FALSE and released", status == 200 and on and off,
                 host.values().get("IN12"))
    # A short pulse over a running long one leaves the long one's end.
    status, _ = host.request("POST", "/api/pulse", body={"name": "IN12", "ms": 2000}, token=host.token)
    on = host.wait_for(lambda: host.values()["IN12"]["value"] == "TRUE", 5)
    host.request("POST", "/api/pulse", body={"name": "IN12", "ms": 100}, token=host.token)
    kept = host.stays(lambda: host.values()["IN12"]["value"] == "TRUE", 0.8)
    off = host.wait_for(lambda: host.values()["IN12"]["value"] == "FALSE"
                        and "forced_by" not in host.values()["IN12"], 5)
    checks.check("a short pulse over a long one: TRUE to the long one's end, then released",
                 status == 200 and on and kept and off, host.values().get("IN12"))
    status, _ = host.request("POST", "/api/release", body={"all": True}, token=host.token)
    ok = host.wait_for(lambda: all("forced_by" not in v for v in host.values().values()))
    checks.check("POST /api/release all", status == 200 and ok)


def check_commissioning(checks, host):
    # IN10 is FALSE at rest: forced TRUE, then released with restore.
    status, _ = host.request("POST", "/api/force", body={"name": "IN10", "value": "TRUE"}, token=host.token)
    ok = host.wait_for(lambda: host.values()["IN10"].get("forced_by") == "web")
    status, forces = host.request("GET", "/api/forces")
    held = [f for f in forces.get("forces", []) if f["name"] == "IN10"]
    checks.check("GET /api/forces lists the web's force with what it replaced",
                 ok and status == 200 and len(held) == 1 and held[0]["by"] == "web"
                 and held[0]["before"] == "FALSE" and held[0]["since_tick"] > 0, forces)
    status, answer = host.request("POST", "/api/release", body={"name": "IN10", "restore": True},
                                  token=host.token)
    ok = host.wait_for(lambda: "forced_by" not in host.values()["IN10"])
    checks.check("POST /api/release with restore: back to FALSE",
                 status == 200 and ok and host.values()["IN10"]["value"] == "FALSE", answer)
    # A write of an input stays; it is no force.
    status, answer = host.request("POST", "/api/write", body={"name": "IN09", "value": True}, token=host.token)
    ok = host.wait_for(lambda: host.values()["IN09"]["value"] == "TRUE") and host.cycles_pass(3)
    checks.check("POST /api/write: the input keeps the value, unforced",
                 status == 200 and ok and host.values()["IN09"]["value"] == "TRUE"
                 and "forced_by" not in host.values()["IN09"], answer)
    status, _ = host.request("POST", "/api/write", body={"name": "IN09", "value": False})
    checks.check("POST /api/write without the token: 401", status == 401, status)
    check_release_all_and_plc(checks, host)
    check_capture(checks, host)


def check_release_all_and_plc(checks, host):
    for name in ("IN10", "IN11"):
        host.request("POST", "/api/force", body={"name": name, "value": "TRUE"}, token=host.token)
    host.wait_for(lambda: host.values()["IN11"].get("forced_by") == "web")
    status, answer = host.request("POST", "/api/release", body={"name": "all", "restore": True},
                                  token=host.token)
    checks.check("release all with restore answers as the console does",
                 status == 200 and "released IN10, back to FALSE" in answer.get("answer", ""), answer)
    _, forces = host.request("GET", "/api/forces")
    checks.check("after release all nothing is held", forces.get("forces") == [], forces)
    status, answer = host.request("POST", "/api/plc", body={"running": False}, token=host.token)
    checks.check("POST /api/plc stops the PLC with the console's answer",
                 status == 200 and answer.get("running") is False
                 and "retained values saved" in answer.get("answer", ""), answer)
    _, plc = host.request("GET", "/api/plc")
    checks.check("GET /api/plc says stopped", plc == {"running": False}, plc)
    _, before = host.request("GET", "/api/values")
    checks.check("a stopped PLC's tick stands", host.stays(
        lambda: host.request("GET", "/api/values")[1]["tick"] == before["tick"], 0.3), before["tick"])
    status, answer = host.request("POST", "/api/plc", body={"running": False}, token=host.token)
    checks.check("stopping it again says so", status == 200 and "already stopped" in answer.get("answer", ""),
                 answer)
    status, answer = host.request("POST", "/api/plc", body={"running": True}, token=host.token)
    ok = host.wait_for(lambda: host.request("GET", "/api/values")[1]["tick"] > before["tick"], 5)
    checks.check("POST /api/plc starts it again", status == 200 and answer.get("running") is True and ok,
                 answer)


def check_capture(checks, host):
    status, answer = host.request("POST", "/api/capture",
                                  body={"condition": "rise IN11", "pre": "200ms", "post": "200ms"},
                                  token=host.token)
    checks.check("POST /api/capture arms the console's capture",
                 status == 200 and answer.get("id") == 1 and "rise IN11" in answer.get("answer", ""), answer)
    _, listed = host.request("GET", "/api/captures")
    checks.check("GET /api/captures lists it armed, without a file yet",
                 [(c["id"], c["state"], "vcd" in c) for c in listed["captures"]] == [(1, "armed", False)], listed)
    status, _ = host.request("GET", "/api/captures/1.vcd")
    checks.check("its VCD is not there before the trigger", status == 404, status)
    status, answer = host.request("POST", "/api/capture", body={"condition": "rise IN12"}, token=host.token)
    checks.check("a second capture while one waits: refused with the console's reason", status == 409, answer)
    host.request("POST", "/api/force", body={"name": "IN11", "value": "TRUE"}, token=host.token)
    ok = host.wait_for(lambda: host.request("GET", "/api/captures")[1]["captures"][0]["state"] == "written", 10)
    _, listed = host.request("GET", "/api/captures")
    checks.check("the capture triggers and is written, with its link",
                 ok and listed["captures"][0].get("vcd") == "/api/captures/1.vcd", listed)
    status, vcd = host.request("GET", "/api/captures/1.vcd")
    checks.check("GET /api/captures/1.vcd downloads the VCD",
                 status == 200 and "$enddefinitions" in vcd and "IN11" in vcd, str(vcd)[:300])
    status, answer = host.request("POST", "/api/capture", body={"condition": "rise IN11 --vcd /tmp/x.vcd"},
                                  token=host.token)
    checks.check("a capture cannot name its file", status == 400, answer)
    host.request("POST", "/api/release", body={"name": "all"}, token=host.token)


def check_stream(checks, host):
    text, events = read_events(host.port, 3.0)
    checks.check("the stream greets with hello", events[:1] == ["hello"], events[:3])
    values = events.count("values")
    # 20 a second at most, whatever the PLC's rate (50 cycles a second here).
    checks.check("values events arrive, at most 20 a second", 20 <= values <= 62, values)
    checks.check("the stream never carries the token", host.token not in text)
    _, events = read_events(host.port, 0.5, host_header="evil.example")
    checks.check("a stream for a foreign Host name is refused", "values" not in events, events)


def check_cross_origin(checks, host):
    """No cookie, no cross-origin grant: another site's page can neither send the token nor read."""
    foreign = {"Origin": "http://evil.example"}
    status, headers, _ = host.exchange("OPTIONS", "/api/force", headers=dict(
        foreign, **{"Access-Control-Request-Method": "POST",
                    "Access-Control-Request-Headers": "content-type,x-korvel1-token"}))
    granted = [name for name in headers if name.startswith("access-control-")]
    checks.check("a cross-origin preflight is not granted", status >= 400 and not granted, (status, headers))
    for path in ("/", "/api/values", "/api/stats"):
        status, headers, _ = host.exchange("GET", path, headers=foreign)
        checks.check("GET %s grants no other origin and sets no cookie" % path,
                     status == 200 and not any(n.startswith("access-control-") or n == "set-cookie"
                                               for n in headers), headers)
    force = {"name": "IN11", "value": "TRUE"}
    status, headers, answer = host.exchange("POST", "/api/force", body=force, headers=dict(
        foreign, Cookie="X-Korvel1-Token=%s; token=%s" % (host.token, host.token)))
    checks.check("the token in a cookie is not taken: 401", status == 401, (status, answer))
    status, answer = host.request("POST", "/api/force?token=%s" % host.token, body=force)
    checks.check("the token in the query is not taken: 401", status == 401, (status, answer))
    status, headers, _ = host.exchange("POST", "/api/force", body=force, token=host.token, headers=foreign)
    checks.check("even an answered write grants no other origin",
                 not any(n.startswith("access-control-") or n == "set-cookie" for n in headers), headers)
    host.request("POST", "/api/release", body={"name": "IN11"}, token=host.token)


def frames_of(text):
    """[sequence, tick, time_ms, numbers] of every values event in a stream's text."""
    frames = []
    for block in text.split("\n\n"):
        lines = block.split("\n")
        if "event: values" in lines:
            data = "".join(line[6:] for line in lines if line.startswith("data: "))
            frames.extend(json.loads(data)["frames"])
    return frames


def check_real_times(checks, command, runner):
    """The trend's times are the cycles' own: at --tick-ms 40 a tick lasts 40 ms, not the program's 20."""
    host = korvel1_web.Host(command, ["--tick-ms", "40", "--duration", "60"], runner)
    try:
        host.wait_for(lambda: host.values(), 20)
        text, _ = read_events(host.port, 3.0)
        frames = frames_of(text)
        checks.check("the stream carries frames", len(frames) >= 20, len(frames))
        if len(frames) >= 2:
            ticks = frames[-1][1] - frames[0][1]
            ms = frames[-1][2] - frames[0][2]
            checks.check("frames' times advance about 40 ms a tick",
                         ticks > 0 and 30 <= ms / ticks <= 60, (ticks, ms))
            checks.check("frames come in order of time and tick",
                         all(b[2] >= a[2] and b[1] > a[1] for a, b in zip(frames, frames[1:])), frames[:5])
        _, stats = host.request("GET", "/api/stats")
        checks.check("the armed period is the chosen 40 ms", stats["cycles"]["period_ns"]["armed"] == 40000000,
                     stats["cycles"])
    finally:
        checks.check("--tick-ms 40: ends cleanly", host.stop() == 0, host.output()[-500:])


def check_fast_plc(checks, command, runner):
    """At 200 cycles a second the stream still sends at most 20 updates a second, and each says
    how many fills came, any it left out included."""
    host = korvel1_web.Host(command, ["--tick-ms", "5", "--duration", "60"], runner)
    try:
        host.wait_for(lambda: host.values(), 20)
        text, events = read_events(host.port, 3.0)
        updates = [json.loads("".join(line[6:] for line in block.split("\n") if line.startswith("data: ")))
                   for block in text.split("\n\n") if "event: values" in block.split("\n")]
        checks.check("a fast PLC: at most 20 updates a second", 20 <= len(updates) <= 62, len(updates))
        if len(updates) >= 2:
            first, last = updates[0], updates[-1]
            fills = last["fills"] - first["fills"]
            ticks = last["frames"][-1][1] - first["frames"][-1][1]
            carried = sum(len(u["frames"]) for u in updates[1:])
            # Frames without a change are left out; here a running timer may change every cycle.
            # A loaded machine holds the debug thread up now and then, and a cycle that finds
            # the buffer still taken fills nothing: the bound on fills is a loose one.
            checks.check("a fast PLC: every fill counted, carried or not",
                         ticks > 200 and fills >= 0.5 * ticks and carried <= fills, (ticks, fills, carried))
    finally:
        checks.check("--tick-ms 5: ends cleanly", host.stop() == 0, host.output()[-500:])


def check_console(checks, command, runner):
    """console --http: the monitor serves beside the console's commands; both force alike."""
    host = korvel1_web.Host(command, ["--duration", "60"], runner, mode="console", commands=True)
    try:
        host.wait_for(lambda: host.values(), 20)
        host.say("force IN11=TRUE")
        ok = host.wait_for(lambda: host.values()["IN11"].get("forced_by") == "console")
        checks.check("console: its force shows in /api/values", ok, host.values().get("IN11"))
        status, _ = host.request("POST", "/api/force", body={"name": "IN13", "value": "TRUE"}, token=host.token)
        ok = host.wait_for(lambda: host.values()["IN13"].get("forced_by") == "web")
        checks.check("console: a force from the web takes", status == 200 and ok, host.values().get("IN13"))
        host.say("forces")
        ok = host.wait_for(lambda: "IN13" in host.output() and "web" in host.output().split("IN13", 1)[1][:200])
        checks.check("console: its forces list shows the web's force", ok, host.output()[-600:])
        # A force made during a web pulse is the console's; the pulse's end leaves it.
        status, _ = host.request("POST", "/api/pulse", body={"name": "IN12", "ms": 1000}, token=host.token)
        ok = host.wait_for(lambda: host.values()["IN12"].get("forced_by") == "web")
        host.say("force IN12=TRUE")
        ok = ok and host.wait_for(lambda: host.values()["IN12"].get("forced_by") == "console")
        kept = host.stays(lambda: host.values()["IN12"].get("forced_by") == "console", 1.5)
        checks.check("console: a force made during a web pulse outlasts the pulse",
                     status == 200 and ok and kept, host.values().get("IN12"))
        host.say("release all")
        ok = host.wait_for(lambda: all("forced_by" not in v for v in host.values().values()))
        checks.check("console: release all releases the web's force too", ok)
    finally:
        checks.check("console: ends cleanly", host.stop() == 0, host.output()[-500:])


def check_json_summary(checks, command, runner):
    """--json: the summary object carries the web server's counts, as the line "web: ..." does."""
    host = korvel1_web.Host(command, ["--json", "--duration", "60"], runner)
    try:
        host.wait_for(lambda: host.values(), 20)
        host.request("GET", "/api/nothing")
        host.request("POST", "/api/force", body={"name": "IN13", "value": "TRUE"})
    finally:
        status = host.stop()
    checks.check("--json: ends cleanly", status == 0, host.output()[-500:])
    lines = host.output().splitlines()
    try:
        summary = json.loads(lines[-1]) if lines else {}
    except ValueError:
        summary = {}
    web = summary.get("web", {})
    checks.check("--json: the summary has the web counts", summary.get("type") == "summary" and
                 web.get("requests", 0) >= 3 and web.get("refused", 0) >= 2 and
                 all(isinstance(web.get(k), int) for k in ("streams_opened", "slow_streams_dropped",
                                                           "turned_away")), lines[-1:])


def check_wide_address(checks, command, runner):
    """A named wider address: a warning, and requests naming this machine otherwise are served.

    Read-only and for a few seconds; the requests themselves go to loopback."""
    host = korvel1_web.Host(command, ["--http-read-only", "--duration", "30"], runner, address="0.0.0.0:0")
    try:
        checks.check("a wider address is warned about",
                     "warning: the web monitor listens on 0.0.0.0:%d: anyone on that network can read" % host.port
                     in host.output(), host.output()[:600])
        host.wait_for(lambda: host.values(), 20)
        status, _ = host.request("GET", "/api/values", headers={"Host": "plc-7.example:%d" % host.port})
        checks.check("on a wider address another Host name is answered", status == 200, status)
    finally:
        checks.check("wider address: ends cleanly", host.stop() == 0, host.output()[-500:])


def check_read_only(checks, command, runner):
    host = korvel1_web.Host(command, ["--http-read-only", "--duration", "60"], runner)
    try:
        checks.check("read-only: no token is printed", host.token is None, host.output()[:300])
        host.wait_for(lambda: host.values(), 20)
        for path, body in (("/api/force", {"name": "IN09", "value": "TRUE"}),
                           ("/api/pulse", {"name": "IN09", "ms": 100}), ("/api/release", {"all": True}),
                           ("/api/release", {"name": "all", "restore": True}),
                           ("/api/write", {"name": "IN09", "value": "TRUE"}),
                           ("/api/plc", {"running": False}), ("/api/capture", {"condition": "rise IN09"})):
            status, answer = host.request("POST", path, body=body, token="anything")
            checks.check("read-only: %s is 403" % path, status == 403 and "read-only" in answer["error"], answer)
        host.cycles_pass(3)
        checks.check("read-only: nothing forced", "forced_by" not in host.values()["IN09"])
        _, plc = host.request("GET", "/api/plc")
        _, captures = host.request("GET", "/api/captures")
        checks.check("read-only: the PLC runs and nothing is captured",
                     plc == {"running": True} and captures == {"captures": []}, (plc, captures))
        status, _ = host.request("GET", "/api/values")
        checks.check("read-only: reads answer", status == 200)
    finally:
        checks.check("read-only: ends cleanly", host.stop() == 0, host.output()[-500:])


def open_stream(port, seconds=10):
    """A socket whose stream has begun. A connection of an earlier request that the server has
    not yet seen closed may still hold a worker, and the stream is turned away: it tries again."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                break
            head += chunk
        if head.startswith(b"HTTP/1.1 200") and b"text/event-stream" in head:
            return s
        s.close()
        time.sleep(0.1)
    return None


def check_kept_token(checks, command, runner):
    """Without --http-token-file the token is kept in an owner-only file: the same at every start."""
    os.mkdir("kept")
    os.chdir("kept")
    try:
        tokens = []
        for _ in range(2):
            host = korvel1_web.Host(command, ["--duration", "30"], runner)
            tokens.append(host.token)
            if len(tokens) == 2:
                status, _ = host.request("POST", "/api/write", body={"name": "IN09", "value": True},
                                         token=tokens[0])
                checks.check("the first run's token writes in the second run", status == 200, status)
            checks.check("kept token: ends cleanly", host.stop() == 0, host.output()[-500:])
        checks.check("the token survives a restart", tokens[0] and tokens[0] == tokens[1], tokens)
        if not runner:  # Windows keeps the directory's access list; there are no mode bits
            mode = os.stat("korvel1-web-token").st_mode & 0o777
            checks.check("the kept token's file is the owner's only (0600)", mode == 0o600, oct(mode))
        with open("korvel1-web-token") as f:
            checks.check("the file holds the token", f.read().strip() == tokens[0])
        with open("korvel1-web-token", "w") as f:
            f.write("short\n")
        run = subprocess.run(list(runner) + [command, "run", "--http", "0", "--duration", "5"],
                             capture_output=True, text=True, timeout=60)
        checks.check("a kept token file without a token: refused, saying how to go on",
                     run.returncode != 0 and "delete korvel1-web-token" in run.stderr + run.stdout,
                     (run.returncode, run.stderr[-300:]))
        os.remove("korvel1-web-token")
        host = korvel1_web.Host(command, ["--duration", "30"], runner)
        checks.check("deleting the file rotates the token", host.token not in (None, tokens[0]), host.token)
        checks.check("rotated: ends cleanly", host.stop() == 0, host.output()[-500:])
    finally:
        os.chdir("..")


def check_token_file_and_bounds(checks, command, runner):
    with open("token.txt", "w") as f:
        f.write("my-own-token-0123456789\n")
    host = korvel1_web.Host(command, ["--http-token-file", "token.txt", "--http-clients", "2",
                                      "--duration", "60"], runner)
    streams = []
    try:
        checks.check("a token file's token is not printed", "my-own-token" not in host.output())
        host.wait_for(lambda: host.values(), 20)
        status, _ = host.request("POST", "/api/force", body={"name": "IN10", "value": "TRUE"},
                                 token="my-own-token-0123456789")
        checks.check("the token of the file is taken", status == 200, status)
        # Streams are counted apart: three open tabs' streams leave both request slots free.
        for _ in range(3):
            s = open_stream(host.port)
            checks.check("a stream opens beside the requests", s is not None)
            if s is not None:
                streams.append(s)
        status, _ = host.request("GET", "/")
        checks.check("with three streams open the page is served", status == 200, status)
        # Two requests whose headers never end hold both slots; a third client is turned away at once.
        for _ in range(2):
            s = socket.create_connection(("127.0.0.1", host.port), timeout=5)
            s.sendall(b"GET /api/values HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            streams.append(s)
        # Until the listener has given both slots away a probe may still be served, and on a
        # slow machine one was once closed unanswered: only the answer asked for below must
        # be the 503 at once.
        def turned_away():
            try:
                return host.request("GET", "/api/values")[0] == 503
            except (ConnectionError, http.client.HTTPException):
                return False
        ok = host.wait_for(turned_away, 5)
        started = time.time()
        status, answer = host.request("GET", "/api/values")
        checks.check("beyond --http-clients: 503 at once", ok and status == 503 and time.time() - started < 5,
                     (status, answer))
        # Headers that do not end within a few seconds cost the connection, trickled or not.
        # The Windows build cannot find its connections' sockets (no census of them there):
        # it turns the newcomer away instead, as above.
        open_slow = list(streams[-2:]) if not runner else []
        deadline = time.time() + 15
        while time.time() < deadline and open_slow:
            for s in list(open_slow):
                s.settimeout(0.25)
                try:
                    s.sendall(b"X")  # a byte now and then
                    if s.recv(4096) == b"":
                        open_slow.remove(s)
                except socket.timeout:
                    pass
                except OSError:
                    open_slow.remove(s)
        checks.check("requests whose headers never end are closed within seconds", not open_slow)
        for s in streams:
            s.close()
        streams = []
        ok = host.wait_for(lambda: host.request("GET", "/api/variables")[0] == 200, 10)
        checks.check("after the streams and the slow requests ended, requests are served again", ok)
        # A client that reconnects at once, before the server has seen its last connection end,
        # is given a moment for the slot rather than turned away.
        holder = socket.create_connection(("127.0.0.1", host.port), timeout=5)
        holder.sendall(b"GET /api/values HTTP/1.1\r\n")  # holds the other slot for a few seconds
        statuses = [host.request("GET", "/api/variables")[0] for _ in range(20)]
        holder.close()
        checks.check("quick reconnects are served, none turned away", statuses == [200] * 20, statuses)
        # Kept-alive connections idle between requests give way to a new client.
        idle = []
        for _ in range(2):
            connection = http.client.HTTPConnection("127.0.0.1", host.port, timeout=10)
            connection.request("GET", "/api/variables")
            connection.getresponse().read()
            idle.append(connection)
        time.sleep(0.3)  # idle for longer than a request takes
        status, _ = host.request("GET", "/api/values")
        if not runner:
            checks.check("with every slot idle between requests, a new client is served", status == 200,
                         status)
        for connection in idle:
            connection.close()
    finally:
        for s in streams:
            s.close()
        checks.check("token file: ends cleanly", host.stop() == 0, host.output()[-500:])


def main():
    command = os.path.abspath(sys.argv[1])
    runner = sys.argv[2:]
    korvel1_web.in_temporary_directory()
    checks = korvel1_web.Checks()
    host = korvel1_web.Host(command, ["--duration", "120"], runner)
    try:
        checks.check("a token is printed", host.token is not None and len(host.token) == 32, host.output()[:300])
        check_reads(checks, host)
        check_refused_writes(checks, host)
        check_bodies(checks, host)
        check_keep_alive_pace(checks, host)
        check_writes(checks, host)
        check_commissioning(checks, host)
        check_cross_origin(checks, host)
        check_stream(checks, host)
    finally:
        status = host.stop()
    checks.check("korvel1-host ended cleanly", status == 0, host.output()[-1000:])
    checks.check("the summary counts the web requests", "web: " in host.output() and " requests" in host.output())
    check_read_only(checks, command, runner)
    check_token_file_and_bounds(checks, command, runner)
    check_kept_token(checks, command, runner)
    check_real_times(checks, command, runner)
    check_fast_plc(checks, command, runner)
    check_console(checks, command, runner)
    check_json_summary(checks, command, runner)
    check_wide_address(checks, command, runner)
    checks.finish()


if __name__ == "__main__":
    main()
