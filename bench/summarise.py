"""Reads the raw outputs of scripts/bench.sh and prints the figures:
medians over the rounds with their spread (lowest to highest round), and
every ratio taken within a round, against a yardstick measured in that round.

Usage: summarise.py RESULTS_DIR
"""
import glob
import json
import os
import re
import statistics
import sys

out = sys.argv[1]
VARIABLES = 158


def spread(values, fmt="%.1f"):
    if not values:
        return "-"
    text = fmt % statistics.median(values)
    if len(values) > 1:
        text += " [" + fmt % min(values) + " .. " + fmt % max(values) + "]"
    return text


def rounds_of(pattern):
    """Files of one series, in round order."""
    files = glob.glob(os.path.join(out, pattern))
    return sorted(files, key=lambda f: int(re.search(r"-(\d+)\.\w+$", f).group(1)))


# ---- Cycle cost in time ------------------------------------------------------------
def benchmark_medians(path):
    rows = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        rows[re.sub(r"/iterations:\d+|/repeats:\d+|_median", "", b["name"])] = b
    return rows


RUNS = ("BM_RunDebuggingOff", "BM_RunOnlyDebuggingOff", "BM_RunRegisteredDebuggingOff",
        "BM_RunAllTraced")


def cost_in_time(build):
    files = rounds_of("cost-%s-*.json" % build)
    if not files:
        return
    body, runs, shares = [], {k: [] for k in RUNS}, {k: [] for k in RUNS}
    # The same share in CPU time: the time the benchmark thread spent
    # descheduled (on a shared machine) counts in neither part.
    cpu_shares = {k: [] for k in RUNS}
    for path in files:
        rows = benchmark_medians(path)
        b = rows["BM_ProgramBody"]["real_time"]
        b_cpu = rows["BM_ProgramBody"]["cpu_time"]
        body.append(b)
        for key in RUNS:
            if key in rows:
                run = rows[key]["real_time"]
                runs[key].append(run)
                shares[key].append((run - b) / b)
                cpu_shares[key].append((rows[key]["cpu_time"] - b_cpu) / b_cpu)
    print("cycle cost in time, %s build, %d rounds (median [lowest .. highest]):" % (build, len(files)))
    print("  KORVEL1_body__ alone           %s ns" % spread(body))
    for key in RUNS:
        if runs[key]:
            # RunOnly...: __run without the cycle's time stamp, the rest the whole cycle.
            label = "__run " + key[10:] if key.startswith("BM_RunOnly") else "cycle " + key[6:]
            print("  %-30s %s ns; runtime share (cycle - body) / body %s, in CPU time %s" % (
                label, spread(runs[key]), spread(shares[key], "%.2f"),
                spread(cpu_shares[key], "%.2f")))
    cycle_stats_cost(files)


# What the cycle statistics add per cycle, against the cycle with debugging off
# and two bare clock readings of the same round.
def cycle_stats_cost(files):
    added, clocks, bookkeeping, ratios = [], [], [], []
    for path in files:
        rows = benchmark_medians(path)
        if "BM_CycleStats" not in rows:
            return
        added.append(rows["BM_CycleStats"]["real_time"])
        clocks.append(rows["BM_ClockPair"]["real_time"])
        bookkeeping.append(rows["BM_CycleStatsBookkeeping"]["real_time"])
        ratios.append(added[-1] / rows["BM_RunDebuggingOff"]["real_time"])
    print("  cycle statistics               %s ns per cycle (clock pair %s ns, bookkeeping alone %s ns);"
          " / cycle debugging off %s" % (spread(added), spread(clocks), spread(bookkeeping),
                                         spread(ratios, "%.2f")))


# ---- Cycle cost in instructions ----------------------------------------------------
def inclusive(path, function):
    for line in open(path):
        m = re.match(r"\s*([\d,]+) \([^)]*\)\s+\S*:%s \[" % re.escape(function), line)
        if m:
            return int(m.group(1).replace(",", ""))
    return None


def cost_in_instructions(build, cycles):
    per = {}
    for mode in ("off", "registered", "traced"):
        path = os.path.join(out, "callgrind-%s-%s.txt" % (build, mode))
        if not os.path.exists(path):
            return
        run, body = inclusive(path, "__run"), inclusive(path, "KORVEL1_body__")
        notify = inclusive(path, "PLC_timer_notify")
        if run is None or body is None:
            return
        per[mode] = (run / cycles, body / cycles, (notify or 0) / cycles)
    print("cycle cost in instructions (callgrind, %d cycles each), %s build:" % (cycles, build))
    for mode, label in (("off", "debugging off"), ("registered", "158 registered, debugging off"),
                        ("traced", "all 158 traced")):
        run, body, notify = per[mode]
        print("  %-31s __run %6.0f  body %4.0f  runtime %6.0f = %.2f x body;"
              " whole cycle (PLC_timer_notify) %6.0f = %.2f x body beside it" % (
                  label, run, body, run - body, (run - body) / body, notify,
                  (notify - body) / body))
    print("  per traced variable (all traced - off) / 158: %.1f" % (
        (per["traced"][0] - per["off"][0]) / VARIABLES))
    print("  registered-off / off: %.2f" % (per["registered"][0] / per["off"][0]))
    one = os.path.join(out, "callgrind-%s-one.txt" % build)
    one_notify = inclusive(one, "PLC_timer_notify") if os.path.exists(one) else None
    if one_notify is not None:
        print("  one traced over debugging off, whole cycle: %.0f; all 158: %.0f" % (
            one_notify / cycles - per["off"][2], per["traced"][2] - per["off"][2]))


# ---- Cycle timing -------------------------------------------------------------------
def fields(path):
    text = open(path).read().split()
    return dict(kv.split("=", 1) for kv in text if "=" in kv)


def cyclictest(path):
    counts, overflows, lines = [], 0, open(path).read().splitlines()
    for line in lines:
        if re.match(r"^\d+\s+\d+\s*$", line):
            us, n = map(int, line.split()[:2])
            if n:
                counts.append((us, n))
        m = re.match(r"# Histogram Overflows:\s+(\d+)", line)
        if m:
            overflows = int(m.group(1))
    total = sum(n for _, n in counts) + overflows
    if not total:
        return None

    def pct(p):
        rank = max(1, -(-int(p * total) // 100))
        seen = 0
        for us, n in counts:
            seen += n
            if seen >= rank:
                return float(us)
        return float("inf")

    return {"lateness_p50": pct(50), "lateness_p99": pct(99), "lateness_p999": pct(99.9),
            "lateness_max": pct(100), "cycles_lost": None}


def timing(series):
    """series: e.g. other -> {loop: [round figures]}"""
    results = {}
    for path in glob.glob(os.path.join(out, "timing-*-*-*.txt")):
        m = re.match(r"timing-(\w+)-(\w+)-(\d+)\.txt$", os.path.basename(path))
        if not m or m.group(1) != series:
            continue
        loop, number = m.group(2), int(m.group(3))
        figures = cyclictest(path) if loop == "cyclictest" else fields(path)
        if not figures or "lateness_p50" not in figures:
            continue
        results.setdefault(loop, {})[number] = {
            k: (float(v) if v is not None else None) for k, v in figures.items()
            if k.startswith("lateness") or k in ("cycles_lost", "early_cycles")}
    return results


def print_timing(series):
    results = timing(series)
    if not results:
        return
    print("cycle timing at 1 ms, %s (us on the true grid; median [lowest .. highest] over rounds):" % series)
    for loop in ("plc", "baseline", "bare", "cyclictest", "realtime", "normal"):
        if loop not in results:
            continue
        rows = list(results[loop].values())
        line = "  %-10s p50 %-22s p99 %-24s p99.9 %-24s max %s" % (
            loop, spread([r["lateness_p50"] for r in rows]), spread([r["lateness_p99"] for r in rows]),
            spread([r["lateness_p999"] for r in rows]), spread([r["lateness_max"] for r in rows]))
        lost = [r["cycles_lost"] for r in rows if r.get("cycles_lost") is not None]
        if lost:
            line += "; lost per run %s (total %d)" % (spread(lost, "%.0f"), sum(lost))
        early = [r["early_cycles"] for r in rows if r.get("early_cycles")]
        if early:
            line += "; extra (early) cycles, not placed: total %d" % sum(early)
        print(line)
    if "bare" in results:
        for loop in ("plc", "baseline", "cyclictest"):
            if loop not in results:
                continue
            for key in ("lateness_p50", "lateness_p99"):
                ratios = [results[loop][n][key] / results["bare"][n][key]
                          for n in results[loop] if n in results["bare"] and results["bare"][n][key] > 0]
                print("  ratio %s / bare %s, same round: %s" % (loop, key[9:], spread(ratios, "%.2f")))


def load_ratio():
    """The real-time and the normal mode's p99 under load over their quiet
    p99, per round (quiet and loaded runs of one round follow each other)."""
    quiet, loaded = timing("quiet"), timing("loaded")
    for mode in ("realtime", "normal"):
        if mode not in quiet or mode not in loaded:
            continue
        for key in ("lateness_p50", "lateness_p99"):
            ratios = [loaded[mode][n][key] / quiet[mode][n][key]
                      for n in loaded[mode] if n in quiet[mode] and quiet[mode][n][key] > 0]
            print("  %s mode, %s loaded / quiet, same round: %s" % (mode, key[9:], spread(ratios, "%.2f")))


def print_round_trip(series):
    path = os.path.join(out, "roundtrip-%s.txt" % series)
    if not os.path.exists(path):
        return
    rt = fields(path)
    if "round_trip_p50" in rt:
        print("  host round trip (all traced) us p50 %s p99 %s, cycles published %s of %s" % (
            rt["round_trip_p50"], rt["round_trip_p99"], rt["published"], rt["cycles"]))


def print_threads():
    path = os.path.join(out, "threads.txt")
    if not os.path.exists(path):
        return
    seen = {}
    for line in open(path):
        label = re.sub(r"-\d+$", "", line.split()[0])
        rest = re.sub(r"tid=\d+ ", "", " ".join(line.split()[1:]))
        seen.setdefault(label, set()).add(rest)
    print("threads while measured (read from /proc):")
    for label in sorted(seen):
        for rest in sorted(seen[label]):
            print("  %-18s %s" % (label, rest))


# ---- Other benchmarks -----------------------------------------------------------------
def other():
    path = os.path.join(out, "crc_bench.json")
    if os.path.exists(path):
        crc = benchmark_medians(path) or {re.sub(r"/iterations:\d+", "", b["name"]): b
                                         for b in json.load(open(path))["benchmarks"]}
        for size in ("4096", "1048576"):
            ours, zlib = crc.get("BM_GenerateCRC32Sum/" + size), crc.get("BM_ZlibCrc32/" + size)
            if ours and zlib:
                print("CRC-32 over %7s bytes: ours %7.0f MB/s, zlib %7.0f MB/s, ratio %.3f" % (
                    size, ours["bytes_per_second"] / 1e6, zlib["bytes_per_second"] / 1e6,
                    ours["bytes_per_second"] / zlib["bytes_per_second"]))
    path = os.path.join(out, "log_rings_bench.json")
    if os.path.exists(path):
        rings = {re.sub(r"/iterations:\d+|/repeats:\d+|/min_time:[\d.]+", "", b["name"]): b
                 for b in json.load(open(path))["benchmarks"] if b.get("run_type") != "aggregate"}
        for key, b in sorted(rings.items()):
            line = "log rings %-45s %8.0f ns" % (key, b["real_time"])
            twin = key.replace("LockFree", "Mutex", 1)
            if "LockFree" in key and twin in rings:
                line += "  ratio lock-free/mutex %.2f" % (b["real_time"] / rings[twin]["real_time"])
            print(line)


machine = os.path.join(out, "machine.txt")
if os.path.exists(machine):
    print(open(machine).read().strip())
for build in ("current", "baseline"):
    cost_in_time(build)
profile_cycles = int(os.environ.get("BENCH_PROFILE_CYCLES", "100000"))
for build in ("current", "baseline"):
    cost_in_instructions(build, profile_cycles)
for series in ("other", "fifo", "quiet", "loaded", "wine"):
    print_timing(series)
    print_round_trip(series)
load_ratio()
print_threads()
other()
