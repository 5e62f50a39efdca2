# Sourced by the test scripts that run one korvel1-host in the background:
# a working directory of its own, removed on the way out with the host
# killed if it still runs, and the steps every such script takes.
# Set before sourcing: work_name (a word for the directory's name).
work=$(mktemp -d "${TMPDIR:-/tmp}/korvel1-host-$work_name.XXXXXX") || exit 1
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
fail() { echo "FAIL: $*"; echo "--- output"; cat out.txt 2>/dev/null; exit 1; }

# Waits up to 60 s for out.txt to hold the pattern $1; $2 names it in the failure.
wait_for_output() {
  tries=0
  until grep -q "$1" out.txt 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -gt 600 ] && fail "no $2 within 60 s"
    kill -0 "$pid" 2>/dev/null || fail "the host ended by itself"
    sleep 0.1
  done
}

# Waits up to 60 s for the file $1 to exist and hold something; $2 names it.
wait_for_file() {
  tries=0
  until [ -s "$1" ]; do
    tries=$((tries + 1))
    [ $tries -gt 600 ] && fail "no $2 within 60 s"
    kill -0 "$pid" 2>/dev/null || fail "the host ended by itself"
    sleep 0.1
  done
}

# Interrupts the host and requires a clean stop with exit status 0.
interrupt_and_expect_clean_stop() {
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
}
