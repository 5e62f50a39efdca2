#!/bin/sh
# korvel1-host.exe under wine on a terminal: each shipped scenario holds with
# --plain lines and with the live view, although wine's console draws every
# character on its own.
# Arguments: wine-run.sh, korvel1-host.exe, the repository's root.
set -u
wine_run=$1
host=$2
source_dir=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/korvel1-wine-terminal.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail() { echo "FAIL: $*"; echo "--- output"; tr -d '\033' <"$2" | tail -c 3000; exit 1; }

for scenario in "$source_dir"/examples/*.scn; do
  expects=$(grep -c '^at .*: expect ' "$scenario")
  name=$(basename "$scenario")
  for mode in --plain ""; do
    script -q -e -c "stty rows 24 cols 80; $wine_run $host run $mode --plc-id 4B31 --scenario $scenario" \
      /dev/null >tty.txt 2>&1 </dev/null
    status=$?
    [ $status -eq 0 ] || fail "$name: exit status $status (${mode:-live view})" tty.txt
    grep -q "all $expects expects held" tty.txt || fail "$name: the scenario did not hold (${mode:-live view})" tty.txt
  done
done
echo "PASS"
