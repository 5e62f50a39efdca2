#!/usr/bin/env bash
# Sets up what is missing, then builds and runs the whole test suite on both
# targets: natively, and cross-built for 32-bit Windows under wine.
# Extra checks (sanitizers, fuzzing) join in through scripts/test-*.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=${KORVEL1_JOBS:-$(nproc)}
export KORVEL1_WINEPREFIX="${KORVEL1_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel1-wine}"
export WINEPREFIX="$KORVEL1_WINEPREFIX" WINEDEBUG=-all

# Keep the wine server up for the whole run instead of a start per test,
# and end it on the way out so the run leaves no process behind.
wineserver -p 2>/dev/null || true
trap 'wineserver -k 2>/dev/null || true' EXIT
# The first wine process of a server starts wine's background services, and
# they inherit its output: started by a test, they would hold that test's
# output pipe open and ctest would wait for it forever. Start them here,
# attached to nothing.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true

status=0
for preset in native win32; do
  started=$SECONDS
  echo "== $preset: configure and build"
  # The benchmarks are built too (not run: scripts/bench.sh does), so that
  # a change of what they call cannot leave them broken unseen.
  cmake --preset "$preset" -DKORVEL1_WERROR=ON -DKORVEL1_TESTS=ON -DKORVEL1_BENCH=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs" || status=1
  echo "== $preset: $((SECONDS - started)) s"
done

for extra in scripts/test-*.sh; do
  [[ -e "$extra" ]] || continue
  echo "== $extra"
  started=$SECONDS
  bash "$extra" || status=1
  echo "== $extra: $((SECONDS - started)) s"
done
echo "== all: $SECONDS s"
exit $status
