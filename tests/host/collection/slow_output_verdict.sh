#!/bin/sh
# A scenario's verdict does not depend on how fast the output is taken: each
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
fail() { echo "FAIL: $scenario: $*"; echo "--- output"; cat out.txt 2>/dev/null; exit 1; }

report=""
for scenario in "$source_dir"/examples/*.scn; do
  expects=$(grep -c '^at .*: expect ' "$scenario")
  # The pipeline's status is the reader's; the host's goes to a file.
  { $runner "$host" run --plain --plc-id 4B31 --scenario "$scenario" \
      --vcd run.vcd 2>err.txt; echo $? >status.txt; } |
    /usr/bin/python3 "$source_dir/tests/host/collection/slow_reader.py" out.txt 64 100
  status=$(cat status.txt)
  [ "$status" -eq 0 ] || fail "exit status $status; $(cat err.txt)"
  grep -q "all $expects expects held" out.txt || fail "the scenario did not hold"
  # Collection went on at the PLC's pace while the lines waited: the host saw
  # nearly every cycle the library ran (a blocked writer saw about one in ten).
  run=$(sed -n 's/^cycles: \([0-9]*\) run, \([0-9]*\) seen.*/\1/p' out.txt)
  seen=$(sed -n 's/^cycles: \([0-9]*\) run, \([0-9]*\) seen.*/\2/p' out.txt)
  [ -n "$run" ] && [ -n "$seen" ] || fail "no cycle figures in the summary"
  [ "$run" -gt 200 ] && [ $((seen * 4)) -ge $((run * 3)) ] || fail "only $seen of $run cycles seen"
  traced=$(sed -n 's/^at [^:]*: trace \([A-Z0-9_]*\).*/\1/p' "$scenario" | head -n 1)
  grep -q "$traced" run.vcd || fail "the trace file lacks $traced"
  report="$report $(basename "$scenario"): $seen of $run seen;"
done
echo "PASS:$report"
