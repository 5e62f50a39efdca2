#!/usr/bin/python3
"""korvel1-host tracing every variable at a 1 ms tick, with one library or
two in interleaved rounds (the same host program, --library switched), as
the library's own cycle statistics report it in the run's JSON summary.

  host_trace_rounds.py HOST SECONDS ROUNDS LABEL=LIBRARY [LABEL=LIBRARY]

Prints one line per run and, per library, the median of the rounds; with
two libraries the ratio of the second's medians to the first's. Each run
works in a scratch directory of its own (the retain store writes there).
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile


def variable_names(host, library):
    listing = subprocess.run([host, "--library", library, "vars"], check=True,
                             capture_output=True, text=True).stdout
    return [line.split()[1] for line in listing.splitlines()[1:] if line.strip()]


def one_run(host, library, names, seconds):
    with tempfile.TemporaryDirectory(prefix="korvel1-host-bench-") as scratch:
        process = subprocess.Popen(
            [host, "--library", library, "run", "--tick-ms", "1", "--trace", *names,
             "--duration", f"{seconds}s", "--json"],
            cwd=scratch, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        summary = None
        for line in process.stdout:
            if line.startswith('{"cycles"') or '"type":"summary"' in line:
                summary = json.loads(line)
        process.wait(timeout=seconds + 60)
    if summary is None:
        raise SystemExit(f"no summary from {library}")
    cycles = summary["cycles"]
    return {
        "work_mean_us": cycles["work_ns"]["mean"] / 1000,
        "late_p50_us": cycles["lateness_ns"]["p50"] / 1000,
        "late_p99_us": cycles["lateness_ns"]["p99"] / 1000,
        "lost_per_10k": cycles["lost"] * 10000 / max(cycles["run"], 1),
        "fills": summary["fills"],
    }


def main():
    if len(sys.argv) < 5:
        raise SystemExit(__doc__)
    host, seconds, rounds = os.path.abspath(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    libraries = [(label, os.path.abspath(path)) for label, path in
                 (argument.split("=", 1) for argument in sys.argv[4:])]
    names = variable_names(host, libraries[0][1])
    runs = {label: [] for label, _ in libraries}
    for round_number in range(rounds):
        order = libraries if round_number % 2 == 0 else list(reversed(libraries))
        for label, library in order:
            figures = one_run(host, library, names, seconds)
            runs[label].append(figures)
            print(f"round {round_number + 1} {label}: " +
                  " ".join(f"{key}={value:.2f}" for key, value in figures.items()), flush=True)
    medians = {label: {key: statistics.median(run[key] for run in runs[label])
                       for key in runs[label][0]} for label in runs}
    for label, figures in medians.items():
        print(f"median {label}: " + " ".join(f"{key}={value:.2f}" for key, value in figures.items()))
    if len(libraries) == 2:
        first, second = libraries[0][0], libraries[1][0]
        print(f"ratio {second}/{first}: " + " ".join(
            f"{key}={medians[second][key] / medians[first][key]:.3f}"
            for key in ("work_mean_us", "late_p50_us", "late_p99_us")
            if medians[first][key] > 0))


if __name__ == "__main__":
    main()
