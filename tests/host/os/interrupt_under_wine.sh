#!/bin/sh
# korvel1-host.exe under wine stops cleanly on SIGINT: wine hands the signal
# to the program as the console's Ctrl-C, the program stops the PLC on its
# control thread, and the final cycle leaves a complete retain file.
# Arguments: wine-run.sh, korvel1-host.exe.
set -u
wine_run=$1
host=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/korvel1-host-interrupt.XXXXXX") || exit 1
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
fail() { echo "FAIL: $*"; echo "--- output"; cat out.txt 2>/dev/null; exit 1; }

"$wine_run" "$host" run --plc-id 4B31 --trace OUT07 --log-message "commissioning started" >out.txt 2>&1 &
pid=$!
tries=0
until grep -q "OUT07 = TRUE" out.txt 2>/dev/null; do
  tries=$((tries + 1))
  [ $tries -gt 600 ] && fail "no output within 60 s"
  kill -0 "$pid" 2>/dev/null || fail "the host ended by itself"
  sleep 0.1
done
sleep 0.5
kill -INT "$pid"
tries=0
while kill -0 "$pid" 2>/dev/null; do
  tries=$((tries + 1))
  [ $tries -gt 600 ] && fail "the host did not stop within 60 s of the interrupt"
  sleep 0.1
done
wait "$pid"
status=$?
pid=
[ $status -eq 0 ] || fail "exit status $status"
grep -q "stopped (interrupted)" out.txt || fail "no clean stop reported"
grep -q "commissioning started" out.txt || fail "the start-up log message did not arrive"
# 12 bytes of header and CRC, 2 identity bytes, 8 retained bytes; a complete
# file's CRC-32 over all its bytes is the check residue.
[ "$(wc -c <retain_buffer_file)" -eq 22 ] || fail "retain file of $(wc -c <retain_buffer_file) bytes"
/usr/bin/python3 -c 'import sys, zlib; sys.exit(zlib.crc32(open("retain_buffer_file", "rb").read()) != 0x2144DF1C)' \
  || fail "retain file CRC does not match"
echo "PASS"
