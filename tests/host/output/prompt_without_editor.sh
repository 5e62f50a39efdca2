#!/bin/sh
# The view's prompt in a real terminal (tmux) when the line editor's module
# is missing: the view says why and commands typed as plain lines still
# take effect, up to the stop. The program and the PLC library are copied
# to a directory of their own, where no module sits beside them.
# Arguments: korvel1-host, the PLC library (copied as libKorvel1.so).
set -u
host=$1
library=$2
socket="korvel1-bare-$$"
work=$(mktemp -d "${TMPDIR:-/tmp}/korvel1-bare.XXXXXX") || exit 1
view_flags=-J
. "$(dirname "$0")/terminal_view.sh"
trap end_view EXIT
cd "$work" || exit 1
cp "$host" . && cp -L "$library" libKorvel1.so || exit 1

tmx new-session -d -s view -x 120 -y 30 \
  "./$(basename "$host") run --trace 'IN*' --duration 120; echo EXIT=\$?; sleep 60"
wait_for '^korvel1-host | tick [1-9]' 30 || fail "no status line"
wait_for 'no line editing (cannot load the host.s module korvel1-host-prompt.so' 30 ||
  fail "the view did not say why the line editor is missing"
tmx send-keys -t view 'force IN09=TRUE' Enter
wait_for 'forced by console: IN09' 30 || fail "a plain line did not reach the console"
wait_for 'IN09 *TRUE F ' 10 || fail "IN09 not marked forced"
tmx send-keys -t view 'stop' Enter
wait_for '^EXIT=0' 60 || fail "stop did not end the run with status 0"
echo "PASS"
