#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz) and runs each one briefly from
# its committed seed corpus. Any crash, sanitizer report, time-out or broken
# check fails the run; the input that found it is kept under
# build/fuzz/artifacts/<target>/ and becomes a regression test.
#
# KORVEL1_FUZZ_SECONDS sets the time per target (default 10 s).
# scripts/fuzz-long.sh runs the same targets for as long as wanted.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${KORVEL1_FUZZ_SECONDS:-10}

echo "== fuzz: configure and build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${KORVEL1_JOBS:-$(nproc)}"

# intercept_tls_get_addr=0: see scripts/test-sanitizers.sh.
export ASAN_OPTIONS="intercept_tls_get_addr=0:detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# Runs one target for its time in a working directory of its own (the retain
# store writes there); its output goes to a report printed once it ends.
fuzz_one() { # fuzz_one BINARY REPORT
  local binary=$1 report=$2 target work
  target=$(basename "$binary" _fuzz)
  work=$(mktemp -d)
  mkdir -p "$work/corpus"
  cp "$root/tests/fuzz/corpus/$target/"* "$work/corpus/" 2>/dev/null || true
  echo "== fuzz: $target for $seconds s" >"$report"
  if (cd "$work" && timeout $((seconds + 120)) "$root/$binary" -max_total_time="$seconds" \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 corpus >log 2>&1); then
    grep -E '^stat::number_of_executed_units' "$work/log" >>"$report" || true
  else
    {
      tail -n 40 "$work/log"
      mkdir -p "$root/build/fuzz/artifacts/$target"
      cp "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* \
         "$root/build/fuzz/artifacts/$target/" 2>/dev/null || true
      echo "fuzz: $target failed; inputs kept in build/fuzz/artifacts/$target/"
    } >>"$report"
    touch "$report.failed"
  fi
  rm -rf "$work"
}

# The targets are single-threaded: as many run at once as there are jobs.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
jobs=${KORVEL1_JOBS:-$(nproc)}
for binary in build/fuzz/fuzz/*_fuzz; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  fuzz_one "$binary" "$reports/$(basename "$binary")" &
done
wait
status=0
for report in "$reports"/*_fuzz; do
  cat "$report"
  [[ -e "$report.failed" ]] && status=1
done
exit $status
