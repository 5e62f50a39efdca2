#!/usr/bin/env bash
# Installs what building and testing Korvel1 needs, only what is missing:
# the native toolchain and test libraries, the Modbus library and the two
# Modbus clients the tests talk to the host with, the mingw-w64 cross compiler,
# 32-bit wine, and creates the project's wine prefix once.
set -euo pipefail

need=()
want() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed" || need+=("$1"); }

for package in cmake ninja-build g++ googletest libgtest-dev libbenchmark-dev \
               g++-mingw-w64-i686 binutils-mingw-w64-i686 libpython3-dev zlib1g-dev \
               clang libclang-rt-14-dev clang-tidy cppcheck \
               libmodbus-dev mbpoll python3-pymodbus; do
  want "$package"
done
want wine
want wine32:i386

if ((${#need[@]})); then
  echo "setup: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [[ " ${need[*]} " == *" wine32:i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# One wine prefix for the project, initialised before any test runs so that
# no test pays for (or times out on) its creation.
export WINEDEBUG=-all
export WINEPREFIX="${KORVEL1_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel1-wine}"
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "setup: creating the wine prefix $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi
