#!/usr/bin/python3
"""korvel1-host against the minimal C host (bench/minimal_host.c), both
tracing every variable at a 1 ms tick, in interleaved rounds:

  lean_host_rounds.py BUILD_DIR [SECONDS [ROUNDS]]

BUILD_DIR holds korvel1-host, libKorvel1.so and bench/minimal_host. Each
round runs four programs in turn (the order alternates from round to
round): korvel1-host `run --tick-ms 1 --trace <all> --duration SECONDS`
with its output to /dev/null, the same with `--vcd`, and the minimal host
without and with a VCD file. Each one's CPU time (user + system) comes
from wait4, its peak RSS from GNU time (see measured()). Then, as many rounds again of short runs (1 s) give
the time from just before the exec to the first fill: the minimal host
prints the CLOCK_MONOTONIC reading of its first fill, korvel1-host's JSON
summary carries it as first_fill_clock_ns.

Prints one line per run, per round the ratios korvel1-host / minimal host,
and the medians of the ratios. Each run works in a scratch directory of
its own (the retain store writes there).
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def variable_names(host, library):
    listing = subprocess.run([host, "--library", library, "vars"], check=True,
                             capture_output=True, text=True).stdout
    return [line.split()[1] for line in listing.splitlines()[1:] if line.strip()]


def measured(command, scratch, stdout):
    """Runs command in scratch; answers (cpu_s, rss_kib, started_ns, output).

    The CPU time is wait4's. The peak RSS is GNU time's (%M, its own wait4's
    ru_maxrss): a child forked from this interpreter would carry the
    interpreter's RSS as its high-water mark through the exec, so the
    program is started by /usr/bin/time, whose RSS is smaller than either
    host's. GNU time's own CPU time (well under a millisecond) counts in
    both hosts' figures alike."""
    rss_file = os.path.join(scratch, "rss.txt")
    started = time.monotonic_ns()
    process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_file, *command],
                               cwd=scratch, stdout=stdout, stderr=subprocess.DEVNULL, text=True)
    output = process.stdout.read() if stdout == subprocess.PIPE else ""
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"{command[0]} failed with {process.returncode}")
    with open(rss_file) as rss:
        rss_kib = int(rss.read().split()[-1])
    return usage.ru_utime + usage.ru_stime, rss_kib, started, output


class Hosts:
    def __init__(self, build, seconds):
        self.host = os.path.join(build, "korvel1-host")
        self.library = os.path.join(build, "libKorvel1.so")
        self.minimal = os.path.join(build, "bench", "minimal_host")
        self.names = variable_names(self.host, self.library)
        self.seconds = seconds

    def korvel1(self, seconds, vcd, json_summary=False):
        command = [self.host, "--library", self.library, "run", "--tick-ms", "1",
                   "--trace", *self.names, "--duration", f"{seconds}s"]
        if vcd:
            command += ["--vcd", "trace.vcd"]
        if json_summary:
            command += ["--json"]
        return command

    def minimal_host(self, seconds, vcd):
        return [self.minimal, self.library, str(seconds)] + (["trace.vcd"] if vcd else [])


def cpu_round(hosts, round_number):
    runs = [("host", hosts.korvel1(hosts.seconds, False)),
            ("host_vcd", hosts.korvel1(hosts.seconds, True)),
            ("minimal", hosts.minimal_host(hosts.seconds, False)),
            ("minimal_vcd", hosts.minimal_host(hosts.seconds, True))]
    if round_number % 2:
        runs.reverse()
    figures = {}
    for label, command in runs:
        with tempfile.TemporaryDirectory(prefix="korvel1-lean-") as scratch:
            cpu, rss, _, _ = measured(command, scratch, subprocess.DEVNULL)
        figures[label] = (cpu, rss)
        print(f"round {round_number + 1} {label}: cpu={cpu * 1000:.1f} ms "
              f"rss={rss / 1024:.2f} MiB", flush=True)
    return figures


def first_fill_ns(command, scratch, json_summary):
    _, _, started, output = measured(command, scratch, subprocess.PIPE)
    stamp = None
    for line in output.splitlines():
        if json_summary and '"type":"summary"' in line:
            stamp = json.loads(line).get("first_fill_clock_ns")
        elif not json_summary and line.startswith("fills="):
            fields = dict(field.split("=") for field in line.split())
            stamp = int(fields["first_fill_clock_ns"])
    if stamp is None or stamp < 0:
        raise SystemExit(f"no first fill reported by {command[0]}")
    return stamp - started


def start_round(hosts, round_number):
    runs = [("host", hosts.korvel1(1, False, json_summary=True), True),
            ("minimal", hosts.minimal_host(1, False), False)]
    if round_number % 2:
        runs.reverse()
    figures = {}
    for label, command, json_summary in runs:
        with tempfile.TemporaryDirectory(prefix="korvel1-lean-") as scratch:
            figures[label] = first_fill_ns(command, scratch, json_summary)
        print(f"start round {round_number + 1} {label}: first fill after "
              f"{figures[label] / 1e6:.2f} ms", flush=True)
    return figures


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    hosts = Hosts(build, seconds)
    ratios = {"cpu": [], "cpu_vcd": [], "rss": [], "first_fill": []}
    rss = []
    for round_number in range(rounds):
        f = cpu_round(hosts, round_number)
        ratios["cpu"].append(f["host"][0] / f["minimal"][0])
        ratios["cpu_vcd"].append(f["host_vcd"][0] / f["minimal_vcd"][0])
        rss.append(f["host"][1])
        ratios["rss"].append(f["host"][1] / f["minimal"][1])
        print(f"round {round_number + 1} ratios: cpu={ratios['cpu'][-1]:.2f} "
              f"cpu_vcd={ratios['cpu_vcd'][-1]:.2f} rss={ratios['rss'][-1]:.2f}", flush=True)
    for round_number in range(rounds):
        f = start_round(hosts, round_number)
        ratios["first_fill"].append(f["host"] / f["minimal"])
        print(f"start round {round_number + 1} ratio: first_fill={ratios['first_fill'][-1]:.2f}",
              flush=True)
    print(f"median korvel1-host peak RSS: {statistics.median(rss) / 1024:.2f} MiB")
    print("median ratios korvel1-host / minimal host: " +
          " ".join(f"{key}={statistics.median(values):.2f}" for key, values in ratios.items()))


if __name__ == "__main__":
    main()
