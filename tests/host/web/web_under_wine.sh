#!/bin/sh
# korvel1-host.exe under wine serves the web monitor: the page, the
# variables and values, a force with the token, a refusal without it, the
# cycle figures, and a clean stop on SIGINT. Arguments: wine-run.sh, korvel1-host.exe.
set -u
wine_run=$1
host=$2
work_name=web
. "$(dirname "$0")/../../support/background_host.sh"

"$wine_run" "$host" run --plain --trace BLINK --http 0 --duration 120 >out.txt 2>&1 &
pid=$!
wait_for_output "web: serving the monitor on http://127.0.0.1:" "web monitor"
address=$(sed -n 's|.*web: serving the monitor on \(http://127.0.0.1:[0-9]*\)/#token=.*|\1|p' out.txt | head -n 1)
token=$(sed -n 's|.*#token=\([0-9a-f]*\).*|\1|p' out.txt | head -n 1)
[ -n "$address" ] && [ -n "$token" ] || fail "no address or token printed"

code() { curl -s -o body.txt -w '%{http_code}' --max-time 20 "$@"; }
[ "$(code "$address/")" = 200 ] && grep -q monitor.js body.txt || fail "the page"
[ "$(code "$address/api/variables")" = 200 ] && grep -q '"name":"IN08"' body.txt || fail "/api/variables"
tries=0
until [ "$(code "$address/api/values")" = 200 ]; do
  tries=$((tries + 1))
  [ $tries -gt 100 ] && fail "/api/values never answered 200"
  sleep 0.2
done
[ "$(code -X POST -d '{"name":"IN08","value":"TRUE"}' "$address/api/force")" = 401 ] || fail "a force without token was not refused"
[ "$(code -X POST -H "X-Korvel1-Token: $token" -d '{"name":"IN08","value":"maybe"}' "$address/api/force")" = 400 ] \
  && grep -q "bad BOOL value 'maybe' for IN08" body.txt || fail "a bad value was not refused with the parser's message"
[ "$(code -X POST -H "X-Korvel1-Token: $token" -d '{"name":"IN08","value":"TRUE"}' "$address/api/force")" = 200 ] \
  || fail "the force with the token"
tries=0
until code "$address/api/values" >/dev/null && grep -q '"forced_by":"web","index":8,"name":"IN08","number":1' body.txt; do
  tries=$((tries + 1))
  [ $tries -gt 100 ] && fail "the force did not show in /api/values: $(cat body.txt | head -c 300)"
  sleep 0.2
done
# The library's own cycle figures, read through the host as on Linux.
[ "$(code "$address/api/stats")" = 200 ] || fail "/api/stats"
grep -q '"measured":true' body.txt && grep -q '"armed":20000000' body.txt && grep -q '"lost":[0-9]' body.txt \
  && grep -q '"seen":[1-9]' body.txt || fail "/api/stats without the library's cycle figures: $(head -c 400 body.txt)"
# The stream: at least the greeting and some values within a few seconds.
curl -s -N --max-time 3 "$address/api/events" >events.txt 2>/dev/null
grep -q "event: hello" events.txt && grep -q "event: values" events.txt || fail "the event stream"

interrupt_and_expect_clean_stop
echo "PASS"
