#!/usr/bin/python3
"""The web monitor's /api/values at server speed, against a minimal cpp-httplib server that
serves the same bytes (bench/web_baseline.cpp), with wrk over 1, 4 and 8 kept-alive connections.

usage: web_bench.py KORVEL1_HOST WEB_BASELINE [--rounds N] [--seconds S]

Each round runs every connection count against both servers in turn (the order alternating from
round to round), so that the machine's other load falls on both alike; the figure is the median
over rounds of the ratio host / baseline within a round.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

CONNECTIONS = (1, 4, 8)


def start(command, pattern, log):
    process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    deadline = time.time() + 30
    while time.time() < deadline:
        log.flush()
        with open(log.name) as f:
            match = re.search(pattern, f.read())
        if match:
            return process, int(match.group(1))
        if process.poll() is not None:
            break
        time.sleep(0.1)
    process.kill()
    sys.exit("did not start: %s" % " ".join(command))


def wrk(port, connections, seconds):
    result = subprocess.run(["wrk", "-t", str(min(connections, 4)), "-c", str(connections),
                             "-d", "%ds" % seconds, "http://127.0.0.1:%d/api/values" % port],
                            capture_output=True, text=True, timeout=seconds + 30)
    match = re.search(r"Requests/sec:\s+([0-9.]+)", result.stdout)
    total = re.search(r"(\d+) requests in", result.stdout)
    # A client that reconnects after the server ended its connection (at
    # 1000 requests) may find the slot not yet free and get a 503: counted,
    # and tolerated up to 1 in 1000.
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", result.stdout)
    refused = int(errors.group(1)) if errors else 0
    if not match or not total or refused * 1000 > int(total.group(1)):
        sys.exit("wrk failed:\n" + result.stdout + result.stderr)
    return float(match.group(1)), refused


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("baseline")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=3)
    args = parser.parse_args()
    args.host, args.baseline = os.path.abspath(args.host), os.path.abspath(args.baseline)
    os.chdir(tempfile.mkdtemp(prefix="korvel1-web-bench-"))
    host_log = open("host.txt", "w")
    host, host_port = start([args.host, "run", "--plain", "--http", "0", "--duration",
                             "3600", "--trace", "BLINK"],
                            r"web: serving the monitor on http://127\.0\.0\.1:(\d+)/", host_log)
    try:
        deadline = time.time() + 20
        body = b""
        while time.time() < deadline and not body:
            try:
                body = urllib.request.urlopen("http://127.0.0.1:%d/api/values" % host_port).read()
            except OSError:
                time.sleep(0.1)
        with open("values.json", "wb") as f:
            f.write(body)
        base_log = open("baseline.txt", "w")
        base, base_port = start([args.baseline, "values.json"], r"port (\d+)", base_log)
        try:
            ratios = {c: [] for c in CONNECTIONS}
            print("body: %d bytes" % len(body))
            print("| round | connections | host req/s | baseline req/s | host / baseline | host 503 | baseline 503 |")
            print("|---|---|---|---|---|---|---|")
            for round_number in range(1, args.rounds + 1):
                for c in CONNECTIONS:
                    order = [("host", host_port), ("baseline", base_port)]
                    if round_number % 2 == 0:
                        order.reverse()
                    runs = {name: wrk(port, c, args.seconds) for name, port in order}
                    ratio = runs["host"][0] / runs["baseline"][0]
                    ratios[c].append(ratio)
                    print("| %d | %d | %.0f | %.0f | %.2f | %d | %d |" % (
                        round_number, c, runs["host"][0], runs["baseline"][0], ratio, runs["host"][1],
                        runs["baseline"][1]), flush=True)
            for c in CONNECTIONS:
                print("median host / baseline, %d connection(s): %.2f (%.2f..%.2f)" % (
                    c, statistics.median(ratios[c]), min(ratios[c]), max(ratios[c])))
        finally:
            base.terminate()
            base.wait()
    finally:
        host.terminate()
        host.wait()


if __name__ == "__main__":
    main()
