#!/usr/bin/env bash
# scripts/run.sh builds with KORVEL1_JOBS jobs when it is set and with one
# job per CPU otherwise. cmake and the host program are stand-ins that only
# record how they were called, so nothing is built or run.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/native" "$work/run"
cat >"$work/bin/cmake" <<STANDIN
#!/bin/sh
echo "cmake \$*" >>"$work/calls"
STANDIN
cat >"$work/native/korvel1-host" <<STANDIN
#!/bin/sh
echo "korvel1-host \$*" >>"$work/calls"
STANDIN
chmod +x "$work/bin/cmake" "$work/native/korvel1-host"

build_jobs() { # the -j of the build call that run.sh made
  grep '^cmake --build' "$work/calls" | sed -n 's/.* -j \([0-9]*\).*/\1/p'
}
run() {
  : >"$work/calls"
  PATH="$work/bin:$PATH" KORVEL1_RUN_DIR="$work/run" bash "$source_dir/scripts/run.sh" --duration 1 >/dev/null
}

failed=0
# The suite itself may run with KORVEL1_JOBS set; the first case is without.
(unset KORVEL1_JOBS; run)
[[ "$(build_jobs)" == "$(nproc)" ]] || { echo "without KORVEL1_JOBS: -j $(build_jobs), expected $(nproc)"; failed=1; }
other=$(($(nproc) + 2))
KORVEL1_JOBS=$other run
[[ "$(build_jobs)" == "$other" ]] || { echo "KORVEL1_JOBS=$other: -j $(build_jobs)"; failed=1; }
grep -q '^korvel1-host run .*--duration 1' "$work/calls" || { echo "the host was not started with the arguments given"; failed=1; }
exit $failed
