#!/bin/sh
# The interactive view in a real terminal: tmux at 80 x 24 runs korvel1-host
# with 45 traced variables, and what tmux renders is read back. The status
# line stays on the first row, the cycle figures on the second, the headers
# on the third and the prompt on the last row, no escape sequence shows as
# text, and commands typed at the prompt take effect while the values go on
# updating; Tab completes them. Every row fits the 80 columns: the cycle
# figures are abbreviated, not cut, a long answer wraps; a forced value
# carries its mark right after it. Pages start at the first; PgDn/PgUp and
# 'page N' hold and turn them, 'page auto' lets them turn again. A capture
# armed at the prompt that never held leaves no file.
# Arguments: the runner (empty natively, wine-run.sh for the Windows build),
# korvel1-host, the repository's root.
set -u
runner=$1
host=$2
source_dir=$3
socket="korvel1-view-$$"
work=$(mktemp -d "${TMPDIR:-/tmp}/korvel1-view.XXXXXX") || exit 1
view_flags=
. "$source_dir/tests/host/output/terminal_view.sh"
trap end_view EXIT
cd "$work" || exit 1

# Prints why the layout does not hold, or nothing when it does.
layout_fault() {
  shown=$(screen)
  echo "$shown" | sed -n 1p | grep -q '^korvel1-host | tick [0-9]' || { echo "status line not on row 1"; return; }
  echo "$shown" | sed -n 2p | grep -q '^run [0-9]* seen [0-9]* lost [0-9]* |* *per' ||
    { echo "the library's cycle figures not on row 2"; return; }
  # Abbreviated where they would not fit, but never cut: the last figure is whole.
  echo "$shown" | sed -n 2p | grep -q 'work [0-9.]* *[mun]*s *$' ||
    { echo "the cycle figures on row 2 are cut"; return; }
  echo "$shown" | sed -n 3p | grep -q '^NAME ' || { echo "headers not on row 3"; return; }
  rows=$(echo "$shown" | wc -l)
  [ "$rows" -eq 24 ] || { echo "$rows rows instead of 24"; return; }
  echo "$shown" | sed -n 24p | grep -q '^korvel1>' || { echo "prompt not on the last row"; return; }
  # An escape shown as text: ESC itself, or what is left of a sequence.
  if echo "$shown" | grep -q -e "$(printf '\033')" -e '\[[0-9;]*m' -e '\[2J' -e '\[[0-9]*;1H'; then
    echo "escape sequences shown as text"
  fi
}
# The Windows console echoes the Enter of a typed line as a new line, which
# scrolls the window by one until the next paint (a tenth of a second) puts
# every row back; on a loaded machine that paint can come late. The layout
# must hold within a few seconds.
check_layout() {
  n=0
  while fault=$(layout_fault) && [ -n "$fault" ]; do
    n=$((n + 1))
    [ $n -lt 10 ] || fail "$fault ($1)"
    sleep 0.5
  done
}

tmx new-session -d -s view -x 80 -y 24 \
  "$runner $host run --trace 'IN*' 'OUT*' 'STEP*' TON0.ET TON1.ET --duration 120; echo EXIT=\$?; sleep 60"
wait_for '^korvel1>' 90 || fail "no prompt"
wait_for '^korvel1-host | tick [1-9]' 30 || fail "no status line"
check_layout "45 variables"

# Typed without Enter: the view goes on while the line waits, intact.
tmx send-keys -t view 'force IN09=TRUE INW1=3'
before=$(tick)
tick_passes "${before:-0}" 30 || fail "the values stood still while typing ($before, $(tick))"
screen | sed -n 24p | grep -q '^korvel1> force IN09=TRUE INW1=3' || fail "the typed line was lost"
tmx send-keys -t view '21' Enter
wait_for 'forced by console: IN09 INW1' 30 || fail "the force did not reach the PLC"
wait_for '^IN09 *TRUE F ' 10 || fail "IN09 not marked forced right after its value"
tmx send-keys -t view 'show OUT04 OUTW1' Enter
wait_for 'OUT04 = TRUE, OUTW1 = 321' 30 || fail "show did not answer"
# The line's history and editing: Up brings the show back, the cursor
# moves into it and out, characters go and come (libedit; on Windows the
# console's own line input).
tmx send-keys -t view Up Left Left Left Left Left Left BSpace 5 Right Right Right Right Right Right BSpace 0
wait_for '^korvel1> show OUT05 OUTW0' 30 || fail "the recalled line was not edited in place"
tmx send-keys -t view Enter
wait_for 'OUT05 = [A-Z]*, OUTW0 = [0-9]' 30 || fail "the edited line was not carried out"
tmx send-keys -t view 'forse IN08' Enter
wait_for "did you mean 'force'?" 30 || fail "no hint for a mistyped command"
# Tab completes the command and the name (libedit; the Windows console's
# line input has no completion).
if [ -z "$runner" ]; then
  tmx send-keys -t view 'sho' Tab 'stop_p' Tab
  wait_for '^korvel1> show STOP_PENDING *$' 30 || fail "Tab did not complete the command and the name"
  tmx send-keys -t view Enter
  wait_for 'STOP_PENDING = FALSE' 30 || fail "the completed line was not carried out"
fi
# The commissioning commands answer among the messages too.
tmx send-keys -t view 'forces' Enter
wait_for '^ *IN09 *= TRUE *forced by console' 30 || fail "the forces list is not in the view"
check_layout "after the forces list"
tmx send-keys -t view 'release IN09' Enter
wait_for '^released IN09' 30 || fail "release did not answer"
tmx send-keys -t view 'force IN10=TRUE' Enter
tmx send-keys -t view 'release --restore IN10' Enter
wait_for 'released IN10, back to FALSE' 30 || fail "release --restore did not answer"
wait_for '^IN10 *FALSE  ' 10 || fail "IN10 not back to FALSE and unmarked"
tmx send-keys -t view 'write OUT07=FALSE' Enter
wait_for 'wrote OUT07=FALSE for one cycle' 30 || fail "write did not answer"
tmx send-keys -t view 'plc stop' Enter
wait_for '^korvel1-host | .*PLC stopped' 30 || fail "the status line did not show the stop"
tmx send-keys -t view 'plc start' Enter
wait_for 'plc: started again; held again: INW1' 60 || fail "plc start did not answer"
before=$(tick)
tick_passes "${before:-0}" 30 || fail "the tick did not go on after plc start ($before, $(tick))"
check_layout "after plc stop and start"

# A long answer wraps: its end is on the screen. The capture never holds.
tmx send-keys -t view 'capture OUTW0=9999 or STEP5=TRUE and OUT00=TRUE --vcd never.vcd' Enter
wait_for 'into never.vcd$' 30 || fail "the capture's long answer was cut"
check_layout "after a long answer"

# All 158: pages from the first, and the status line and the headers stay.
tmx send-keys -t view 'trace all' Enter
wait_for '| page [0-9]*/[0-9]' 30 || fail "158 variables did not turn into pages"
screen | sed -n 1p | grep -q '| page 1/' || fail "the pages did not start at the first"
check_layout "158 variables"
pages=$(screen | sed -n '1s/.*| page [0-9]*\/\([0-9]*\).*/\1/p')
[ "${pages:-0}" -ge 5 ] || fail "158 variables on $pages pages"
# Held pages stay while the PLC runs on for more than a turn (3 s).
if [ -z "$runner" ]; then
  tmx send-keys -t view NPage
  wait_for '| page 2/[0-9]* held' 30 || fail "PgDn did not hold the next page"
  tmx send-keys -t view PPage PPage
  wait_for '| page \([0-9][0-9]*\)/\1 held' 30 || fail "PgUp from the first page did not go to the last"
fi
tmx send-keys -t view 'page 3' Enter
wait_for '| page 3/[0-9]* held' 30 || fail "page 3 was not held"
before=$(tick)
tick_passes $((${before:-0} + 249)) 60 || fail "the tick did not go on"
screen | sed -n 1p | grep -q '| page 3/[0-9]* held' || fail "the held page turned"
# The count of pages follows the rows the messages leave, so it may have
# changed since it was read: a page far past any count is asked for.
tmx send-keys -t view "page 999" Enter
wait_for "page 999: the table has [0-9]* pages" 30 || fail "a page past the last was not refused"
tmx send-keys -t view 'page auto' Enter
wait_for "the [0-9]* pages turn every 3 s" 30 || fail "page auto did not answer"
wait_for '| page [0-9]*/[0-9]* *$' 30 || fail "the pages were still held after page auto"
check_layout "after turning pages"

tmx send-keys -t view 'stop' Enter
wait_for '^EXIT=' 60 || fail "stop did not end the run"
screen | grep -q '^EXIT=0' || fail "exit status not 0"
screen | grep -q 'stopped (stop)' || fail "no summary after the stop"
# The summary is plain lines after the view, which the terminal wraps (the
# Windows console with line ends of its own): the rows joined.
tmx capture-pane -p -J -t view | tr -d '\n' | grep -q 'never held; never.vcd was not written' || fail "the summary did not say the capture never held"
[ ! -e never.vcd ] || fail "a capture that never held left never.vcd"
echo "PASS"
