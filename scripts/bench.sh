#!/usr/bin/env bash
# Builds and runs every benchmark and prints the figures with their ratios:
#   cycle cost (cycle_bench), CRC-32 against zlib (crc_bench), the log rings
#   (log_rings_bench), cycle timing at a 1 ms tick against cyclictest under
#   SCHED_OTHER and, where allowed, SCHED_FIFO 80, the host round trip with
#   all variables traced, and the cycle timing of the DLL under wine.
# Not part of the test command. Raw outputs land in build/bench-results/.
# BENCH_CYCLES sets the cycles per timing run (default 10000).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cycles=${BENCH_CYCLES:-10000}
out=build/bench-results
mkdir -p "$out"

need=()
want() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed" || need+=("$1"); }
for package in rt-tests zlib1g-dev libbenchmark-dev python3; do want "$package"; done
if ((${#need[@]})); then
  echo "bench: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

echo "== build (native, Release)"
cmake --preset native -B build/bench-native -DCMAKE_BUILD_TYPE=Release -DKORVEL1_BENCH=ON \
  -DKORVEL1_TESTS=OFF -DKORVEL1_HOST=OFF >/dev/null
cmake --build build/bench-native -j "$(nproc)" >/dev/null
bin=build/bench-native/bench

# Every run in a scratch working directory: the retain store writes there.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
in_scratch() { (cd "$scratch" && "$@"); }

echo "== machine"
{
  echo "cpus=$(nproc)"
  echo "cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
  echo "kernel=$(uname -r)"
  echo "load=$(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$out/machine.txt"

echo "== Google Benchmark"
for bench in "$bin"/*_bench; do
  name=$(basename "$bench")
  in_scratch "$root/$bench" --benchmark_format=json --benchmark_out="$root/$out/$name.json" \
    --benchmark_out_format=json >/dev/null
done

# Cycle timing: ours and cyclictest, back to back, at the same interval and policy.
timing() { # policy-label, prefix command...
  local label=$1
  shift
  in_scratch "$@" "$root/$bin/cycle_timing" --cycles "$cycles" >"$out/timing-$label.txt"
  "$@" cyclictest -t1 -i1000 -l"$cycles" -q -h 20000 >"$out/cyclictest-$label.txt" 2>&1 || true
}
echo "== cycle timing at 1 ms, SCHED_OTHER"
timing other env
in_scratch "$root/$bin/cycle_timing" --cycles "$cycles" --round-trip >"$out/roundtrip-other.txt"
if chrt -f 80 true 2>/dev/null; then
  echo "== cycle timing at 1 ms, SCHED_FIFO 80"
  timing fifo chrt -f 80
  in_scratch chrt -f 80 "$root/$bin/cycle_timing" --cycles "$cycles" --round-trip \
    >"$out/roundtrip-fifo.txt"
else
  echo "bench: SCHED_FIFO not permitted here; skipped"
  rm -f "$out/timing-fifo.txt" "$out/cyclictest-fifo.txt" "$out/roundtrip-fifo.txt"
fi

if command -v wine >/dev/null && command -v i686-w64-mingw32-g++ >/dev/null; then
  echo "== cycle timing at 1 ms under wine (Korvel1.dll's code, 32-bit)"
  cmake --preset win32 -B build/bench-win32 -DCMAKE_BUILD_TYPE=Release -DKORVEL1_BENCH=ON \
    -DKORVEL1_TESTS=OFF -DKORVEL1_HOST=OFF >/dev/null
  cmake --build build/bench-win32 -j "$(nproc)" --target cycle_timing >/dev/null
  export WINEPREFIX="${KORVEL1_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel1-wine}" WINEDEBUG=-all
  in_scratch wine "$root/build/bench-win32/bench/cycle_timing.exe" --cycles "$cycles" \
    | tr -d '\r' >"$out/timing-wine.txt"
  in_scratch wine "$root/build/bench-win32/bench/cycle_timing.exe" --cycles "$cycles" --round-trip \
    | tr -d '\r' >"$out/roundtrip-wine.txt"
fi

echo "== figures"
python3 - "$out" <<'EOF'
import json, os, re, sys
out = sys.argv[1]

def bench(name):
    path = os.path.join(out, name + ".json")
    if not os.path.exists(path):
        return {}
    rows = {}
    for b in json.load(open(path))["benchmarks"]:
        key = b["name"]
        if b.get("aggregate_name") not in (None, "median"):
            continue
        rows[re.sub(r"/iterations:\d+|/repeats:\d+|_median", "", key)] = b
    return rows

def fields(name):
    path = os.path.join(out, name + ".txt")
    if not os.path.exists(path):
        return None
    return dict(kv.split("=", 1) for kv in open(path).read().split())

def cyclictest(label):
    path = os.path.join(out, "cyclictest-%s.txt" % label)
    if not os.path.exists(path):
        return None
    counts, overflows = [], 0
    for line in open(path):
        if re.match(r"^\d+\s+\d+", line):
            us, n = map(int, line.split()[:2])
            counts += [us] * n
        m = re.match(r"# Histogram Overflows:\s+(\d+)", line)
        if m:
            overflows = int(m.group(1))
    counts.sort()
    if not counts:
        return None
    total = len(counts) + overflows
    def pct(p):
        i = max(0, -(-int(p * total) // 100) - 1)
        return counts[i] if i < len(counts) else float("inf")
    return {"p50": pct(50), "p99": pct(99), "p999": pct(99.9), "max": counts[-1] if not overflows else float("inf")}

cycle = bench("cycle_bench")
if cycle:
    body = cycle["BM_ProgramBody"]["real_time"]
    print("cycle cost (median ns): body %.0f" % body)
    for key in ("BM_RunDebuggingOff", "BM_RunAllTraced"):
        run = cycle[key]["real_time"]
        print("  %-20s %6.0f ns  runtime share %6.0f ns = %.2f x body  allocs/cycle %.2g" %
              (key[3:], run, run - body, (run - body) / body, cycle[key].get("allocs_per_cycle", 0)))

crc = bench("crc_bench")
if crc:
    for size in ("4096", "1048576"):
        ours = crc["BM_GenerateCRC32Sum/" + size]["bytes_per_second"]
        zlib = crc["BM_ZlibCrc32/" + size]["bytes_per_second"]
        print("CRC-32 over %7s bytes: ours %7.0f MB/s, zlib %7.0f MB/s, ratio ours/zlib %.3f" %
              (size, ours / 1e6, zlib / 1e6, ours / zlib))

rings = bench("log_rings_bench")
for key, b in sorted(rings.items()):
    line = "log rings %-45s %8.0f ns" % (key, b["real_time"])
    # Each lock-free figure beside the mutex ring's for the same case.
    twin = key.replace("LockFree", "Mutex", 1)
    if "LockFree" in key and twin in rings:
        line += "  ratio lock-free/mutex %.2f" % (b["real_time"] / rings[twin]["real_time"])
    print(line)

for label in ("other", "fifo", "wine"):
    ours = fields("timing-" + label)
    if not ours:
        continue
    line = "timing %-5s lateness us p50 %s p99 %s p99.9 %s max %s, drift %s cycles (%s per 10000)" % (
        label, ours["lateness_p50"], ours["lateness_p99"], ours["lateness_p999"],
        ours["lateness_max"], ours["drift_cycles"], ours["drift_per_10000"])
    print(line)
    ct = cyclictest(label)
    if ct:
        print("       cyclictest lateness us p50 %s p99 %s p99.9 %s max %s; ratio ours/cyclictest p50 %.2f p99 %.2f" % (
            ct["p50"], ct["p99"], ct["p999"], ct["max"],
            float(ours["lateness_p50"]) / max(ct["p50"], 1), float(ours["lateness_p99"]) / max(ct["p99"], 1)))
    rt = fields("roundtrip-" + label)
    if rt:
        print("       host round trip us p50 %s p99 %s, cycles published %s of %s (share %s)" % (
            rt["round_trip_p50"], rt["round_trip_p99"], rt["published"], rt["cycles"], rt["published_share"]))
EOF
