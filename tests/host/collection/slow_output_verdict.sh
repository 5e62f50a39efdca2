#!/bin/sh
# A scenario's verdict does not depend on how fast the output is taken: the
# shipped scenario holds with its output read deliberately slowly (a page of
# pipe, 64 bytes every 100 ms: slower than the run writes).
# Arguments: the runner ("" natively, wine-run.sh under wine), korvel1-host,
# the repository's root.
set -u
runner=$1
host=$2
source_dir=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/korvel1-slow-output.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail() { echo "FAIL: $*"; echo "--- output"; cat out.txt 2>/dev/null; exit 1; }

# The pipeline's status is the reader's; the host's goes to a file.
{ $runner "$host" run --plain --plc-id 4B31 --scenario "$source_dir/examples/sequence.scn" \
    --vcd run.vcd 2>err.txt; echo $? >status.txt; } |
  /usr/bin/python3 "$source_dir/tests/host/collection/slow_reader.py" out.txt 64 100
status=$(cat status.txt)
[ "$status" -eq 0 ] || fail "exit status $status; $(cat err.txt)"
grep -q "all 15 expects held" out.txt || fail "the scenario did not hold"
# Collection went on at the PLC's pace while the lines waited: about 330
# fills in the scenario's 6.6 s, far more than a blocked writer would see.
fills=$(sed -n 's/.* after [0-9]* ms, \([0-9]*\) fills.*/\1/p' out.txt)
[ -n "$fills" ] && [ "$fills" -gt 250 ] || fail "only ${fills:-no} fills"
grep -q "STEP8" run.vcd || fail "the trace file lacks the steps"
echo "PASS ($fills fills)"
