# What the terminal-view checks share (sourced): a tmux server of the
# check's own, what its pane shows, and waits on it with one time-out each.
# The sourcing script sets socket (the tmux server's name), work (its
# directory) and view_flags (capture-pane flags, e.g. -J to join wrapped
# lines) first.

tmx() { tmux -L "$socket" "$@"; }
screen() { tmx capture-pane -p $view_flags -t view 2>/dev/null; }
fail() { echo "FAIL: $*"; echo "--- screen"; screen; exit 1; }

# Runs the command "$2..." every 0.2 s until it succeeds, for up to $1 s.
within() {
  limit=$(($1 * 5))
  shift
  n=0
  while [ $n -lt $limit ]; do
    "$@" && return 0
    sleep 0.2
    n=$((n + 1))
  done
  return 1
}
shows() { screen | grep -q -- "$1"; }
# Waits up to $2 s (wine starts slowly) for the screen to show text $1.
wait_for() { within "$2" shows "$1"; }
tick() { screen | sed -n '1s/^korvel1-host | tick \([0-9]*\).*/\1/p'; }
tick_above() { [ "$(tick)" -gt "$1" ] 2>/dev/null; }
# Waits up to $2 s for the status line's tick to pass $1.
tick_passes() { within "$2" tick_above "$1"; }

# No process left with its working directory in the check's directory.
nobody_in_work() {
  for cwd in /proc/[0-9]*/cwd; do
    [ "$(readlink "$cwd" 2>/dev/null)" = "$work" ] && return 1
  done
  return 0
}
# The exit trap: the server and the host in it end, then their directory goes.
end_view() {
  tmx kill-server 2>/dev/null
  within 10 nobody_in_work
  rm -rf "$work"
}
