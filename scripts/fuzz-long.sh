#!/usr/bin/env bash
# Longer fuzzing runs: every target (or the ones named) for SECONDS each,
# default 600, in parallel jobs. New interesting inputs collect in
# build/fuzz/corpus/<target>/; crashes land in build/fuzz/artifacts/<target>/.
# To keep a few good new seeds, merge them into the committed corpus:
#   build/fuzz/fuzz/<target>_fuzz -merge=1 tests/fuzz/corpus/<target> build/fuzz/corpus/<target>
# Usage: scripts/fuzz-long.sh [SECONDS] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-600}
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for binary in build/fuzz/fuzz/*_fuzz; do targets+=("$(basename "$binary" _fuzz)"); done
fi

# intercept_tls_get_addr=0: see scripts/test-sanitizers.sh.
export ASAN_OPTIONS="intercept_tls_get_addr=0:detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
jobs=$(( $(nproc) / ${#targets[@]} ))
((jobs >= 1)) || jobs=1

status=0
for target in "${targets[@]}"; do
  corpus="$root/build/fuzz/corpus/$target"
  artifacts="$root/build/fuzz/artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  work=$(mktemp -d)
  (
    cd "$work"
    "$root/build/fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -jobs="$jobs" -workers="$jobs" -artifact_prefix="$artifacts/" \
      "$corpus" "$root/tests/fuzz/corpus/$target" >"$artifacts/run.log" 2>&1
    rm -rf "$work"
  ) &
done
for job in $(jobs -p); do wait "$job" || status=1; done
for target in "${targets[@]}"; do
  echo "== $target: $(ls "$root/build/fuzz/corpus/$target" | wc -l) corpus inputs," \
       "$(ls "$root/build/fuzz/artifacts/$target" | grep -c -v -E '\.log$' || true) findings"
done
exit $status
