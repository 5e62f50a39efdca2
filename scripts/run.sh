#!/usr/bin/env bash
# Installs what the native build needs when it is missing (not the test
# tools), builds the Linux library and korvel1-host, and
# runs the sequence controller through a whole automatic cycle with a live
# view of its variables, as PLC_ID 4B31. Extra arguments go to
# `korvel1-host run`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh host
# The test suite needs test libraries that this command does not install.
cmake --preset native -DKORVEL1_TESTS=OFF >/dev/null
cmake --build --preset native -j "${KORVEL1_JOBS:-$(nproc)}" --target korvel1-host Korvel1
workdir=${KORVEL1_RUN_DIR:-build/run}
mkdir -p "$workdir"
cd "$workdir"
# One identity for every command of the READMEs, so that their runs in one
# directory load each other's retained values; --plc-id among the arguments
# names another.
identity=(--plc-id 4B31)
for argument in "$@"; do
  [[ $argument == --plc-id || $argument == --plc-id=* ]] && identity=()
done
exec ../native/korvel1-host run "${identity[@]}" --scenario ../../examples/sequence.scn "$@"
