#!/bin/sh
# korvel1-host.exe on a console whose window is closed: the close event
# stops the run as Ctrl-C does, and the handler holds the process until the
# final cycle has saved the retained values and the trace files are whole,
# for the system ends the process as soon as the handler returns. Wine ends
# a program without the event when its console goes, so the close comes
# from console_close_win32_tool, which does what Windows does: the console's
# control routine on a thread of its own in the program, then the end of the
# process. In tmux, so that the live view and the prompt are up.
# Arguments: wine-run.sh, korvel1-host.exe, console_close_win32_tool.exe.
set -u
wine_run=$1
host=$2
tool=$3
socket="korvel1-close-$$"
work=$(mktemp -d "${TMPDIR:-/tmp}/korvel1-close.XXXXXX") || exit 1
tmx() { tmux -L "$socket" "$@"; }
trap 'tmx kill-server 2>/dev/null; sleep 1; rm -rf "$work"' EXIT
cd "$work" || exit 1
fail() { echo "FAIL: $*"; echo "--- stderr"; cat err.txt 2>/dev/null; exit 1; }

tmx new-session -d -s view -x 80 -y 24 \
  "$wine_run $tool close-now Z:$host run --plc-id 4B31 --trace OUT07 --vcd run.vcd --csv run.csv --duration 120 2>err.txt; echo \$? >exit.txt; sleep 60"
tries=0
until tmx capture-pane -p -t view | grep -q '^korvel1-host | tick [1-9][0-9]'; do
  tries=$((tries + 1))
  [ $tries -gt 450 ] && fail "no live view within 90 s"
  sleep 0.2
done
tmx capture-pane -p -t view | grep -q '^korvel1>' || fail "no prompt line"
[ -s run.vcd ] && fail "the VCD file is written before the run ends: the check below cannot fail"

touch close-now
tries=0
until [ -s exit.txt ]; do
  tries=$((tries + 1))
  [ $tries -gt 300 ] && fail "the close took more than 30 s"
  sleep 0.1
done
grep -q '^close: the handler returned' err.txt || fail "the close did not go as on Windows"

# Whole files: the VCD is written out when it is closed, after the final
# cycle; the CSV's last row is complete.
grep -q '^\$dumpvars' run.vcd || fail "the VCD file was never closed ($(wc -c <run.vcd) bytes)"
[ "$(tail -c 1 run.csv | od -An -c | tr -d ' ')" = '\n' ] || fail "the CSV file ends inside a row"
[ "$(wc -c <retain_buffer_file)" -eq 22 ] || fail "retain file of $(wc -c <retain_buffer_file) bytes"
/usr/bin/python3 -c 'import sys, zlib; sys.exit(zlib.crc32(open("retain_buffer_file", "rb").read()) != 0x2144DF1C)' \
  || fail "retain file CRC does not match"
echo "PASS"
