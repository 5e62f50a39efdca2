#!/bin/sh
# korvel1-host.exe under wine stops cleanly on SIGINT: wine hands the signal
# to the program as the console's Ctrl-C, the program stops the PLC on its
# control thread, and the final cycle leaves a complete retain file.
# Arguments: wine-run.sh, korvel1-host.exe.
set -u
wine_run=$1
host=$2
work_name=interrupt
. "$(dirname "$0")/../../support/background_host.sh"

"$wine_run" "$host" run --plc-id 4B31 --trace OUT07 --log-message "commissioning started" >out.txt 2>&1 &
pid=$!
wait_for_output "OUT07 = TRUE" "output"
# Past the first save, so that a retain file exists before the stop.
wait_for_file retain_buffer_file "retain file"
interrupt_and_expect_clean_stop
grep -q "commissioning started" out.txt || fail "the start-up log message did not arrive"
# 12 bytes of header and CRC, 2 identity bytes, 8 retained bytes; a complete
# file's CRC-32 over all its bytes is the check residue.
[ "$(wc -c <retain_buffer_file)" -eq 22 ] || fail "retain file of $(wc -c <retain_buffer_file) bytes"
/usr/bin/python3 -c 'import sys, zlib; sys.exit(zlib.crc32(open("retain_buffer_file", "rb").read()) != 0x2144DF1C)' \
  || fail "retain file CRC does not match"
echo "PASS"
