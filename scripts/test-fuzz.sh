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

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

status=0
for binary in build/fuzz/fuzz/*_fuzz; do
  target=$(basename "$binary" _fuzz)
  work=$(mktemp -d)
  mkdir -p "$work/corpus"
  cp "$root/tests/fuzz/corpus/$target/"* "$work/corpus/" 2>/dev/null || true
  echo "== fuzz: $target for $seconds s"
  # Each target runs in its own working directory: the retain store writes there.
  if (cd "$work" && timeout $((seconds + 120)) "$root/$binary" -max_total_time="$seconds" \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 corpus >log 2>&1); then
    grep -E '^stat::number_of_executed_units' "$work/log" || true
  else
    status=1
    tail -n 40 "$work/log"
    mkdir -p "$root/build/fuzz/artifacts/$target"
    cp "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* \
       "$root/build/fuzz/artifacts/$target/" 2>/dev/null || true
    echo "fuzz: $target failed; inputs kept in build/fuzz/artifacts/$target/"
  fi
  rm -rf "$work"
done
exit $status
