#!/bin/sh
# Runs a Windows executable of the cross build under wine, quietly, in the
# project's own wine prefix (created once by scripts/setup.sh).
export WINEDEBUG=-all
export WINEPREFIX="${KORVEL1_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel1-wine}"
exec wine "$@"
