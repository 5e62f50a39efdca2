#!/bin/sh
# korvel1-host.exe under wine serves Modbus TCP to mbpoll on the Linux side:
# writes set inputs and read back, the program follows them, a write outside
# the map is refused, a map file places variables elsewhere, an RTU request
# is refused as this build has none, and the run stops cleanly on SIGINT
# with the server's counts. Arguments: wine-run.sh, korvel1-host.exe.
set -u
wine_run=$1
host=$2
work_name=modbus
. "$(dirname "$0")/../../support/background_host.sh"

cat >site.map <<'MAP'
coil 0 IN13
coil 1 IN08
coil 2 IN09
coil 3 IN12
discrete 7 OUT07
holding 10 INW0
input 20 OUTW0
input 30 cycles_run
MAP
"$wine_run" "$host" run --plain --modbus 0 --modbus-map site.map --duration 120 >out.txt 2>&1 &
pid=$!
wait_for_output "modbus: serving Modbus TCP on 127.0.0.1:" "Modbus server"
port=$(sed -n 's|.*serving Modbus TCP on 127.0.0.1:\([0-9]*\).*|\1|p' out.txt | head -n 1)
[ -n "$port" ] || fail "no port printed"

# mb TABLE REFERENCE [VALUES...]: a read, or with values a write.
mb() {
  table=$1 reference=$2
  shift 2
  timeout 20 mbpoll -m tcp -0 -1 -o 2 -p "$port" -t "$table" -r "$reference" 127.0.0.1 "$@" 2>&1
}
# The value of reference $2 in mbpoll's output $1.
value() { printf '%s\n' "$1" | sed -n "s/^\[$2\]:[[:space:]]*\(-*[0-9]*\).*/\1/p"; }
# Polls reference $2 of table $1 until it reads $3, for at most 10 s.
until_reads() {
  tries=0
  until [ "$(value "$(mb "$1" "$2")" "$2")" = "$3" ]; do
    tries=$((tries + 1))
    [ $tries -gt 100 ] && fail "table $1 reference $2 never read $3"
    sleep 0.1
  done
}

# Until the first cycle the server answers busy: wait for cycles run.
tries=0
until [ -n "$(value "$(mb 3 30)" 30)" ]; do
  tries=$((tries + 1))
  [ $tries -gt 100 ] && fail "no cycle figures read within 10 s"
  sleep 0.1
done
mb 0 0 1 >/dev/null || fail "write IN13"
mb 0 1 1 1 >/dev/null || fail "write IN08, IN09"
until_reads 0 0 1
until_reads 1 7 1
mb 4 10 2024 >/dev/null || fail "write INW0"
until_reads 3 20 2024
refused=$(mb 0 5 1)
printf '%s\n' "$refused" | grep -q "Illegal data address" || fail "a write outside the map: $refused"
refused=$(mb 4 9 1)
printf '%s\n' "$refused" | grep -q "Illegal data address" || fail "a write to a gap: $refused"

interrupt_and_expect_clean_stop
grep -q "IN13 = TRUE  (set over Modbus)" out.txt || fail "IN13 not shown as set over Modbus"
grep -q "INW0 = 2024  (set over Modbus)" out.txt || fail "INW0 not shown as set over Modbus"
grep -q "^modbus: [1-9][0-9]* requests answered, [1-9][0-9]* refused" out.txt || fail "no counts"

"$wine_run" "$host" run --modbus-rtu COM1 --duration 5 >rtu.txt 2>&1
status=$?
[ $status -eq 2 ] || fail "an RTU request ended with $status, not 2: $(cat rtu.txt)"
grep -q "has no Modbus RTU server" rtu.txt || fail "no reason for the RTU refusal: $(cat rtu.txt)"
echo "PASS"
