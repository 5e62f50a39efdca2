#!/usr/bin/env bash
# Builds and runs every benchmark and prints the figures with their ratios:
#   cost     the cycle's cost in time (cycle_bench, pinned, in rounds) and in
#            instructions (cycle_profile under callgrind): __run against
#            KORVEL1_body__ with debugging off, with all variables registered
#            but debugging off, and with all traced;
#   timing   cycle timing at a 1 ms tick on the true grid, in interleaved
#            rounds of: the PLC, a bare clock_nanosleep loop and cyclictest,
#            all pinned to one CPU with the same timer slack, under
#            SCHED_OTHER and SCHED_FIFO 80; the host round trip;
#   load     the real-time mode of korvel1-host (cycle_timing --realtime 80)
#            and the normal mode, each without and with busy processes on
#            every CPU (stress-ng, bounded by its own time-out), in rounds;
#   wine     the same code cross-built for Windows under wine, against a bare
#            waitable-timer loop;
#   other    CRC-32 against zlib, the log rings;
#   modbus   Modbus TCP load on loopback: korvel1-host's server against
#            minimal libmodbus servers over plain arrays (bench/modbus_load);
#   fleet    50 and 200 korvel1-host Sparkplug B edge nodes at a 20 ms tick
#            playing the shipped scenario in a loop, publishing to one
#            mosquitto on loopback, against as many minimal libmosquitto
#            publishers of the same traffic (bench/mqtt_fleet.py).
#   opcua    OPC UA load on loopback with 1, 10 and 50 node-opcua clients:
#            korvel1-host --opcua against a bare node-opcua server with as
#            many variables in memory (bench/opcua_load.js).
#   web      the web monitor's /api/values with wrk over 1, 4 and 8 kept-alive
#            connections against a minimal cpp-httplib server serving the same
#            bytes (bench/web_bench.py, bench/web_baseline.cpp);
#   virtual  cycles in virtual time (bench/virtual_time): the library's
#            simulated steps and korvel1-host's test runs beside the bare
#            program body, in rounds;
#   host     korvel1-host tracing every variable at 1 ms, the library's own
#            mean work per cycle, in rounds against BENCH_BASELINE_LIB when
#            given (bench/host_trace_rounds.py).
# Not part of the test command. Raw outputs land in build/bench-results/.
#
# Environment:
#   BENCH_ONLY      sections to run, e.g. "cost timing" (default: all eleven)
#   BENCH_MODBUS_SECONDS  seconds of each Modbus load, three per round (default 5)
#   BENCH_BASELINE_LIB  a libKorvel1.so of another revision for the host section
#   BENCH_HOST_SECONDS  seconds of each host run (default 8)
#   BENCH_FLEET     the fleet sizes (default "50 200")
#   BENCH_FLEET_SECONDS  seconds of each fleet's measured window (default 20)
#   BENCH_OPCUA_SECONDS   seconds of each OPC UA phase, two per load (default 5)
#   BENCH_ROUNDS    rounds of each interleaved measurement (default 5)
#   BENCH_CYCLES    cycles per timing run (default 10000)
#   BENCH_CPU       the CPU everything measured is pinned to (default: the last)
#   BENCH_PROFILE_CYCLES  cycles per callgrind run (default 100000)
#   BENCH_BASELINE_BIN  a directory with cycle_bench, cycle_profile and
#                   cycle_timing built from another revision: measured in the
#                   same rounds, alternating with this build, for before/after
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
only=${BENCH_ONLY:-cost timing load wine other modbus fleet opcua web virtual host}
rounds=${BENCH_ROUNDS:-5}
cycles=${BENCH_CYCLES:-10000}
cpu=${BENCH_CPU:-$(($(nproc) - 1))}
profile_cycles=${BENCH_PROFILE_CYCLES:-100000}
baseline=${BENCH_BASELINE_BIN:-}
out=build/bench-results
rm -rf "$out"
mkdir -p "$out"
section() { [[ " $only " == *" $1 "* ]]; }

need=()
want() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed" || need+=("$1"); }
for package in rt-tests stress-ng valgrind zlib1g-dev libbenchmark-dev python3 libmodbus-dev \
  libmosquitto-dev libprotobuf-dev protobuf-compiler mosquitto python3-paho-mqtt python3-protobuf; do
  want "$package"
done
if ((${#need[@]})); then
  echo "bench: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${need[@]}" >/dev/null
fi

echo "== build (native, Release)"
cmake --preset native -B build/bench-native -DCMAKE_BUILD_TYPE=Release -DKORVEL1_BENCH=ON \
  -DKORVEL1_TESTS=OFF -DKORVEL1_HOST=OFF >/dev/null
cmake --build build/bench-native -j 6 >/dev/null
bin=$root/build/bench-native/bench

# Every run in a scratch working directory: the retain store writes there.
scratch=$(mktemp -d)
load_pid=
cleanup() {
  [[ -n $load_pid ]] && kill "$load_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
in_scratch() { (cd "$scratch" && "$@"); }
pinned() { taskset -c "$cpu" "$@"; }
# Runs the command with a timer slack of 1 ns, as our PLC thread and the
# bare loop set it for themselves (PR_SET_TIMERSLACK = 29). The command is
# started as a child: a child takes the parent's slack as its default, which
# a thread gets back when it sets its scheduling policy (cyclictest does),
# whereas a slack set before exec would fall back to 50 us then.
slack_1ns() {
  /usr/bin/python3 -c 'import ctypes, subprocess, sys
ctypes.CDLL(None).prctl(29, 1, 0, 0, 0)
sys.exit(subprocess.call(sys.argv[1:]))' "$@"
}

machine() {
  echo "cpus=$(nproc)"
  echo "cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
  echo "kernel=$(uname -r)"
  echo "pinned_cpu=$cpu"
  echo "load=$(cut -d' ' -f1-3 /proc/loadavg)"
}
echo "== machine"
machine | tee "$out/machine.txt"

# Each thread's timer slack, policy and CPU while a measured process runs:
# what the results claim about the conditions is read, not assumed.
sample_threads() { # pid label
  local pid=$1 label=$2 task
  sleep 1
  for task in /proc/"$pid"/task/*; do
    local tid=${task##*/}
    echo "$label tid=$tid comm=$(cat "$task/comm") slack_ns=$(cat "/proc/$tid/timerslack_ns")" \
      "$(chrt -p "$tid" | tr '\n' ' ' | sed 's/pid [0-9]*.s //g')" \
      "affinity=$(taskset -cp "$tid" | sed 's/.*: //')"
  done >>"$out/threads.txt" 2>/dev/null || true
}
measure() { # output-file label command...
  local file=$1 label=$2
  shift 2
  in_scratch "$@" >"$file" 2>&1 &
  local pid=$!
  # The measured process: the deepest descendant (wrappers mostly exec).
  sleep 0.3
  local leaf=$pid child
  while child=$(pgrep -P "$leaf" | tail -1) && [[ -n $child ]]; do leaf=$child; done
  [[ -n $leaf ]] && sample_threads "$leaf" "$label"
  wait "$pid" || true
}

if section cost; then
  echo "== cycle cost: $rounds rounds of cycle_bench pinned to CPU $cpu"
  for round in $(seq 1 "$rounds"); do
    builds=(current)
    [[ -n $baseline ]] && builds=(baseline current)
    ((round % 2 == 0)) && [[ -n $baseline ]] && builds=(current baseline)
    for build in "${builds[@]}"; do
      dir=$bin
      [[ $build == baseline ]] && dir=$baseline
      in_scratch pinned "$dir/cycle_bench" --benchmark_format=json \
        --benchmark_out="$root/$out/cost-$build-$round.json" --benchmark_out_format=json >/dev/null
    done
  done
  echo "== cycle cost in instructions: callgrind over $profile_cycles cycles per mode"
  for build in current ${baseline:+baseline}; do
    dir=$bin
    [[ $build == baseline ]] && dir=$baseline
    for mode in off registered one traced; do
      in_scratch valgrind --tool=callgrind --callgrind-out-file="$root/$out/callgrind-$build-$mode.out" \
        "$dir/cycle_profile" "$mode" "$profile_cycles" >/dev/null 2>&1
      callgrind_annotate --inclusive=yes --threshold=100 "$out/callgrind-$build-$mode.out" \
        >"$out/callgrind-$build-$mode.txt" 2>/dev/null
    done
  done
fi

if section timing; then
  policies=(other)
  if chrt -f 80 true 2>/dev/null; then policies+=(fifo); else echo "bench: SCHED_FIFO not permitted here; skipped"; fi
  for policy in "${policies[@]}"; do
    prefix=(env)
    cyclic=()
    [[ $policy == fifo ]] && prefix=(chrt -f 80) && cyclic=(-p 80 --policy=fifo)
    [[ $policy == other ]] && cyclic=(--policy=other)
    echo "== cycle timing at 1 ms, $policy: $rounds rounds of PLC, bare loop and cyclictest"
    for round in $(seq 1 "$rounds"); do
      measure "$out/timing-$policy-plc-$round.txt" "$policy-plc-$round" \
        "${prefix[@]}" taskset -c "$cpu" "$bin/cycle_timing" --cycles "$cycles"
      if [[ -n $baseline ]]; then
        measure "$out/timing-$policy-baseline-$round.txt" "$policy-baseline-$round" \
          "${prefix[@]}" taskset -c "$cpu" "$baseline/cycle_timing" --cycles "$cycles"
      fi
      measure "$out/timing-$policy-bare-$round.txt" "$policy-bare-$round" \
        "${prefix[@]}" taskset -c "$cpu" "$bin/cycle_timing" --cycles "$cycles" --loop bare
      measure "$out/timing-$policy-cyclictest-$round.txt" "$policy-cyclictest-$round" \
        slack_1ns taskset -c "$cpu" cyclictest -t1 -a "$cpu" "${cyclic[@]}" -i1000 \
        -l"$cycles" -q -h 20000
    done
    in_scratch "${prefix[@]}" taskset -c "$cpu" "$bin/cycle_timing" --cycles "$cycles" --round-trip \
      >"$out/roundtrip-$policy.txt"
  done
fi

# Busy processes on every CPU for one run: stress-ng ends by itself after its
# time-out even if this script is killed, and is stopped once the run is done.
start_load() {
  stress-ng --cpu "$(nproc)" --cpu-method matrixprod --timeout "$((cycles / 1000 + 15))s" -q &
  load_pid=$!
  sleep 2
}
stop_load() {
  kill "$load_pid" 2>/dev/null || true
  wait "$load_pid" 2>/dev/null || true
  load_pid=
}

if section load; then
  echo "== real-time mode against normal mode, quiet and under stress-ng --cpu $(nproc): $rounds rounds"
  for round in $(seq 1 "$rounds"); do
    for mode in realtime normal; do
      flags=()
      [[ $mode == realtime ]] && flags=(--realtime 80)
      measure "$out/timing-quiet-$mode-$round.txt" "quiet-$mode-$round" \
        taskset -c "$cpu" "$bin/cycle_timing" --cycles "$cycles" "${flags[@]}"
      start_load
      measure "$out/timing-loaded-$mode-$round.txt" "loaded-$mode-$round" \
        taskset -c "$cpu" "$bin/cycle_timing" --cycles "$cycles" "${flags[@]}"
      stop_load
    done
  done
fi

if section wine && command -v wine >/dev/null && command -v i686-w64-mingw32-g++ >/dev/null; then
  echo "== cycle timing at 1 ms under wine (Korvel1.dll's code, 32-bit): $rounds rounds"
  cmake --preset win32 -B build/bench-win32 -DCMAKE_BUILD_TYPE=Release -DKORVEL1_BENCH=ON \
    -DKORVEL1_TESTS=OFF -DKORVEL1_HOST=OFF >/dev/null
  cmake --build build/bench-win32 -j 6 --target cycle_timing >/dev/null
  export WINEPREFIX="${KORVEL1_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel1-wine}" WINEDEBUG=-all
  # Not pinned: wine's server would share the CPU with the timed thread.
  for round in $(seq 1 "$rounds"); do
    for loop in plc bare; do
      in_scratch wine "$root/build/bench-win32/bench/cycle_timing.exe" --cycles "$cycles" --loop "$loop" \
        | tr -d '\r' >"$out/timing-wine-$loop-$round.txt"
    done
  done
  in_scratch wine "$root/build/bench-win32/bench/cycle_timing.exe" --cycles "$cycles" --round-trip \
    | tr -d '\r' >"$out/roundtrip-wine.txt"
fi

if section other; then
  echo "== CRC-32 and log rings (Google Benchmark)"
  for name in crc_bench log_rings_bench; do
    in_scratch "$bin/$name" --benchmark_format=json --benchmark_out="$root/$out/$name.json" \
      --benchmark_out_format=json >/dev/null
  done
fi

if section modbus; then
  echo "== Modbus TCP load on loopback: korvel1-host against libmodbus over plain arrays"
  cmake --preset native -B build/bench-modbus -DCMAKE_BUILD_TYPE=Release -DKORVEL1_BENCH=ON \
    -DKORVEL1_TESTS=OFF >/dev/null
  cmake --build build/bench-modbus -j 6 --target korvel1-host modbus_load modbus_rtu_latency >/dev/null
  in_scratch "$root/build/bench-modbus/bench/modbus_load" "$root/build/bench-modbus/korvel1-host" \
    --seconds "${BENCH_MODBUS_SECONDS:-5}" --rounds "$rounds" | tee "$out/modbus-load.txt"
  echo "== Modbus TCP with a map of every variable at a 1 ms period, without and with load"
  in_scratch "$root/build/bench-modbus/bench/modbus_load" "$root/build/bench-modbus/korvel1-host" \
    --full-map --seconds "${BENCH_MODBUS_SECONDS:-5}" --rounds "$rounds" | tee "$out/modbus-full-map.txt"
  echo "== Modbus RTU answer time on a socat pty pair"
  in_scratch "$root/build/bench-modbus/bench/modbus_rtu_latency" "$root/build/bench-modbus/korvel1-host" \
    --requests 1000 --rounds "$rounds" | tee "$out/modbus-rtu-latency.txt"
fi

if section host; then
  echo "== korvel1-host tracing every variable at 1 ms: $rounds rounds"
  cmake --preset native -B build/bench-host -DCMAKE_BUILD_TYPE=Release -DKORVEL1_TESTS=OFF >/dev/null
  cmake --build build/bench-host -j 6 --target Korvel1 korvel1-host >/dev/null
  libraries=(current="$root/build/bench-host/libKorvel1.so")
  [[ -n ${BENCH_BASELINE_LIB:-} ]] && libraries=(baseline="$BENCH_BASELINE_LIB" "${libraries[@]}")
  /usr/bin/python3 "$root/bench/host_trace_rounds.py" "$root/build/bench-host/korvel1-host" \
    "${BENCH_HOST_SECONDS:-8}" "$rounds" "${libraries[@]}" | tee "$out/host-trace.txt"
fi

if section fleet; then
  echo "== Sparkplug B fleets on one broker: korvel1-host against minimal libmosquitto publishers"
  cmake --preset native -B build/bench-fleet -DCMAKE_BUILD_TYPE=Release -DKORVEL1_BENCH=ON \
    -DKORVEL1_TESTS=OFF >/dev/null
  cmake --build build/bench-fleet -j 6 --target Korvel1 korvel1-host mqtt_publisher >/dev/null
  for size in ${BENCH_FLEET:-50 200}; do
    /usr/bin/python3 "$root/bench/mqtt_fleet.py" "$root/build/bench-fleet/korvel1-host" \
      "$root/build/bench-fleet/bench/mqtt_publisher" "$root/examples/sequence.scn" \
      "$root/host/mqtt/sparkplug_b.proto" "$size" "${BENCH_FLEET_SECONDS:-20}" | tee "$out/fleet-$size.txt"
  done
fi

if section opcua; then
  echo "== OPC UA load on loopback: korvel1-host --opcua against a bare node-opcua server"
  cmake --preset native -B build/bench-modbus -DCMAKE_BUILD_TYPE=Release -DKORVEL1_BENCH=ON \
    -DKORVEL1_TESTS=OFF >/dev/null
  cmake --build build/bench-modbus -j 6 --target korvel1-host >/dev/null
  in_scratch node "$root/bench/opcua_load.js" "$root/build/bench-modbus/korvel1-host" \
    "$root/host/opcua/gateway" "${BENCH_OPCUA_SECONDS:-5}" "$rounds" | tee "$out/opcua-load.txt"
fi

if section web; then
  echo "== Web monitor on loopback: korvel1-host's /api/values against a minimal cpp-httplib server"
  command -v wrk >/dev/null || apt-get install -y wrk >/dev/null
  cmake --preset native -B build/bench-web -DCMAKE_BUILD_TYPE=Release -DKORVEL1_BENCH=ON \
    -DKORVEL1_TESTS=OFF >/dev/null
  cmake --build build/bench-web -j 6 --target korvel1-host web_baseline >/dev/null
  /usr/bin/python3 "$root/bench/web_bench.py" "$root/build/bench-web/korvel1-host" \
    "$root/build/bench-web/bench/web_baseline" --rounds "$rounds" | tee "$out/web.txt"
fi

if section virtual; then
  echo "== virtual time: simulated steps and korvel1-host test runs against the program body"
  cmake --preset native -B build/bench-virtual -DCMAKE_BUILD_TYPE=Release -DKORVEL1_BENCH=ON \
    -DKORVEL1_TESTS=OFF >/dev/null
  cmake --build build/bench-virtual -j 6 --target korvel1-host virtual_time >/dev/null
  in_scratch "$root/build/bench-virtual/bench/virtual_time" \
    "$root/build/bench-virtual/korvel1-host" "$root" "$rounds" | tee "$out/virtual-time.txt"
fi

echo "load_after=$(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out/machine.txt"
echo "== figures"
/usr/bin/python3 "$root/bench/summarise.py" "$out" | tee "$out/summary.txt"
