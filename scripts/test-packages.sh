#!/usr/bin/env bash
# Tests the install tree and the packages as a host developer meets them:
#   1. scripts/package.sh makes the .deb and the .zip; dpkg-deb checks the .deb
#   2. a staged install of the Linux build: the example host built through
#      pkg-config and through find_package(Korvel1), and run; the headers
#      compiled as C89 and C++; the man page and the bash completion; the
#      OPC UA gateway serving from the install tree
#   3. the zip's contents: the example host built with mingw through the
#      zip's pkg-config file and against Korvel1.lib, run under wine; the
#      version resources
#   4. dpkg -i of the .deb puts korvel1-host, its man page, its completion
#      and korvel1.pc on the machine, and dpkg -r takes every file away again
#      but the configuration, which dpkg --purge takes (in overlays that
#      vanish with the test, where the machine allows); the service: its
#      unit verified by systemd-analyze, the shipped configuration read by
#      the installed host, the unit's command line run as its user in a
#      state directory and stopped with SIGTERM, the retain file written
# Uses the build trees of the presets native and win32 (built by test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# grep -q on a pipe: reads all of it, so that under pipefail the writer never
# dies of a closed pipe and turns a match into a failure.
contains() {
  local input
  input=$(cat)
  grep -q "$@" <<<"$input"
}

failures=0
fail() { echo "packages: FAIL: $*"; failures=$((failures + 1)); }
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@" >"$work/check.log" 2>&1; then echo "packages: ok: $what"; else
    fail "$what"
    tail -n 20 "$work/check.log"
  fi
}

version=$(sed -n 's/^project(Korvel1 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n "$version" ]] || { echo "packages: no version in CMakeLists.txt"; exit 1; }
example=$root/examples/minimal_host.c

# The example forces IN08 and prints five cycles of IN08 and OUT07.
example_output_ok() { # example_output_ok COMMAND...
  local run=$work/run.$RANDOM
  mkdir "$run"
  (cd "$run" && "$@") 2>&1 | tr -d '\r' >"$run/out" || { cat "$run/out"; return 1; }
  grep -qx "Korvel1 $version" "$run/out" &&
    [[ $(grep -c '^tick [0-9]*: IN08=1 OUT07=[01] (2 bytes)$' "$run/out") == 5 ]] ||
    { cat "$run/out"; return 1; }
}

# No file of a package names the tree it was built in, as a path or as the
# symbol names that tools make of one (/a/b-c as _a_b_c).
no_build_paths() { # no_build_paths DIR
  ! grep -r -l -F -e "$root" -e "${root//[\/.-]/_}" "$1"
}

# The links of the installed manual to pictures and files resolve in the
# install tree.
doc_links_resolve() { # doc_links_resolve DOC_DIR
  local link broken=0
  for link in $(grep -o '](\([^)#: ]*\))' "$1/README.md" | sed 's/^](//; s/)$//'); do
    [[ -e "$1/$link" ]] || { echo "README.md links $link, which is not installed"; broken=1; }
  done
  ((broken == 0))
}

# An installed korvel1-host finds the library through its run path (on
# Windows beside it), runs the controller for a second with IN08 forced and
# reports its version.
host_runs_the_plc() { # host_runs_the_plc COMMAND...
  local run=$work/host.$RANDOM
  mkdir "$run"
  [[ $("$@" --version | tr -d '\r') == "korvel1-host $version" ]] || { "$@" --version; return 1; }
  (cd "$run" && "$@" run --duration 1 --plain --trace OUT07 --force IN08=TRUE) 2>&1 |
    tr -d '\r' >"$run/out" &&
    grep -q "IN08 = TRUE  (forced)" "$run/out" && grep -q "stopped (duration reached)" "$run/out" ||
    { cat "$run/out"; return 1; }
}

# ---- 1. The packages --------------------------------------------------------
echo "== packages: build"
bash scripts/package.sh >"$work/package.log" 2>&1 || { cat "$work/package.log"; exit 1; }
deb=build/packages/korvel1_${version}_$(dpkg --print-architecture).deb
zip=build/packages/korvel1-${version}-win32.zip
[[ -f "$deb" && -f "$zip" ]] || { echo "packages: missing $deb or $zip"; exit 1; }

deb_declares() {
  local info
  info=$(dpkg-deb --info "$deb")
  grep -qx " Package: korvel1" <<<"$info" && grep -qx " Version: $version" <<<"$info" &&
    grep -q "^ Maintainer: Korvel1 developers <[^@ ]*@[^@ ]*>$" <<<"$info" &&
    ! grep -q "example\.\(org\|com\|net\)" <<<"$info" &&
    grep -q "^ Depends: .*libc6" <<<"$info" && grep -q "^ Depends: .*libstdc++6" <<<"$info" &&
    grep -q "^ Depends: .*nodejs (>= 20)" <<<"$info"
}
check "the .deb names itself, its maintainer and declares its dependencies" deb_declares
deb_holds() {
  dpkg-deb --contents "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$work/deb.files"
  local path
  for path in /usr/bin/korvel1-host /usr/include/korvel1.h /usr/include/korvel1_version.h \
      /usr/include/korvel1_variables.h \
      /usr/lib/libKorvel1.so /usr/lib/libKorvel1.so.1 /usr/lib/libKorvel1.so.$version \
      /usr/lib/pkgconfig/korvel1.pc /usr/lib/cmake/Korvel1/Korvel1Config.cmake \
      /usr/lib/korvel1/korvel1-host-python.so /usr/lib/korvel1/korvel1-host-mqtt.so \
      /usr/lib/korvel1/korvel1-host-prompt.so \
      /usr/share/man/man1/korvel1-host.1.gz /usr/share/bash-completion/completions/korvel1-host \
      /usr/share/doc/korvel1/README.md /usr/share/doc/korvel1/examples/minimal_host.c \
      /usr/share/korvel1/opcua-gateway/gateway.js \
      /usr/share/korvel1/opcua-gateway/node_modules/node-opcua/package.json \
      /usr/share/doc/korvel1/copyright /usr/lib/systemd/system/korvel1.service \
      /usr/lib/sysusers.d/korvel1.conf /etc/korvel1/korvel1.conf; do
    grep -qx -- "$path" "$work/deb.files" || { echo "not in the .deb: $path"; return 1; }
  done
  # The configuration is a conffile: dpkg keeps an administrator's changes.
  dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles | contains -x /etc/korvel1/korvel1.conf ||
    { echo "/etc/korvel1/korvel1.conf is not a conffile"; return 1; }
  mkdir "$work/deb" && dpkg-deb --extract "$deb" "$work/deb"
  # Under /usr, korvel1.pc names its prefix: pkg-config then leaves out the
  # system's directories.
  grep -qx 'prefix=/usr' "$work/deb/usr/lib/pkgconfig/korvel1.pc" && no_build_paths "$work/deb" || return 1
  # The copyright file carries LICENSE's text.
  grep -q '^License: MIT$' "$work/deb/usr/share/doc/korvel1/copyright" &&
    grep -q "^ Copyright (c) [0-9]* Korvel1 developers$" "$work/deb/usr/share/doc/korvel1/copyright" &&
    grep -qx "Copyright (c) [0-9]* Korvel1 developers" LICENSE || { echo "no MIT copyright"; return 1; }
  ! file -L "$work/deb/usr/bin/korvel1-host" "$work/deb/usr/lib/libKorvel1.so.$version" |
    contains 'not stripped'
}
check "the .deb holds library, header, pkg-config and CMake files, host, man page (stripped, no build path)" deb_holds

# ---- 2. A staged install of the Linux build -----------------------------------
echo "== packages: staged install"
stage=$work/stage
cmake --install build/native --prefix "$stage" >/dev/null

via_pkg_config() {
  local pc="env PKG_CONFIG_PATH=$stage/lib/pkgconfig pkg-config"
  [[ $($pc --modversion korvel1) == "$version" ]] || return 1
  cc -std=c99 -Wall -Wextra -Werror -pedantic "$example" $($pc --cflags --libs korvel1) \
    -Wl,-rpath,"$($pc --variable=libdir korvel1)" -o "$work/host_pc" &&
    example_output_ok "$work/host_pc"
}
check "example host through pkg-config" via_pkg_config

# The README's C example, built in a directory of its own with each of the
# README's build lines for another prefix (PREFIX: the staged install) and for
# the build tree (/path/to/korvel1: this tree), exactly as written there. The
# line for /usr is the package test's.
readme_example() {
  local dir=$work/readme line built=0
  mkdir "$dir"
  sed -n '/^```c$/,/^```$/p' "$root/README.md" | sed '1d;$d' >"$dir/host.c"
  while read -r line; do
    line=${line//PREFIX/$stage}
    line=${line//\/path\/to\/korvel1/$root}
    rm -f "$dir/a.out"
    (cd "$dir" && eval "$line") && example_output_ok "$dir/a.out" ||
      { echo "the README's line fails: $line"; return 1; }
    built=$((built + 1))
  done < <(grep -E '^    cc host\.c .*(PREFIX|/path/to/korvel1)' "$root/README.md" | sed 's/ *#.*$//')
  ((built == 2)) || { echo "the README has $built build lines for a prefix and the build tree, not 2"; return 1; }
}
check "the README's C example, built in another directory with the README's lines" readme_example

via_find_package() {
  cmake -S "$stage/share/doc/korvel1/examples" -B "$work/example" -G Ninja \
    -DCMAKE_PREFIX_PATH="$stage" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" &&
    cmake --build "$work/example" && example_output_ok "$work/example/minimal_host"
}
check "example host through find_package(Korvel1)" via_find_package

via_build_tree() {
  cc -std=c99 -Wall -Werror "$example" \
    $(PKG_CONFIG_PATH="$root/build/native" pkg-config --cflags --libs korvel1) -o "$work/host_tree" &&
    example_output_ok "$work/host_tree" &&
    cmake -S "$root/examples" -B "$work/example_tree" -G Ninja -DKorvel1_DIR="$root/build/native" \
      -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" &&
    cmake --build "$work/example_tree" && example_output_ok "$work/example_tree/minimal_host"
}
check "example host against the build tree (korvel1-uninstalled.pc, Korvel1_DIR)" via_build_tree

headers_compile() {
  printf '#include "korvel1.h"\n#include "korvel1_variables.h"\n%s\n' \
    "int main(void) { return KORVEL1_VERSION_MAJOR - ${version%%.*} + KORVEL1_IDX_IN08 - 8; }" \
    >"$work/headers.c"
  cp "$work/headers.c" "$work/headers.cpp"
  cc -std=c89 -Wall -Wextra -Werror -I"$stage/include" -c "$work/headers.c" -o "$work/h89.o" &&
    c++ -std=c++98 -Wall -Wextra -Werror -I"$stage/include" -c "$work/headers.cpp" -o "$work/h98.o"
}
check "installed headers compile as C89 and as C++98" headers_compile

check "the staged korvel1-host runs the staged library" host_runs_the_plc "$stage/bin/korvel1-host"

# The interpreter is a module of its own: the installed host loads the
# installed one for an init file.
host_loads_python() { # host_loads_python KORVEL1_HOST
  local run=$work/python.$RANDOM
  mkdir "$run" && printf 'valve = 3\n' >"$run/init.py"
  (cd "$run" && "$1" run --duration 300ms --python-init init.py) >"$run/out" 2>&1 &&
    grep -q "stopped (duration reached)" "$run/out" || { cat "$run/out"; return 1; }
}
check "the staged korvel1-host loads the staged Python module" host_loads_python "$stage/bin/korvel1-host"

# The installed korvel1-host finds the installed OPC UA gateway and serves
# (on a free loopback port), then ends it with the run.
opcua_serves() { # opcua_serves KORVEL1_HOST
  local run=$work/opcua.$RANDOM port pid n
  mkdir "$run"
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  (cd "$run" && exec env -u KORVEL1_OPCUA_GATEWAY "$1" run --plain --duration 60 --opcua "$port" >"$run/out" 2>&1) &
  pid=$!
  for ((n = 0; n < 300; n++)); do
    grep -q "^opcua: serving opc.tcp://127.0.0.1:$port" "$run/out" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -INT "$pid" 2>/dev/null
  wait "$pid" || true
  grep -q "^opcua: serving opc.tcp://127.0.0.1:$port" "$run/out" &&
    grep -q "^opcua: .*; gateway starts: 1$" "$run/out" || { cat "$run/out"; return 1; }
}
check "the staged korvel1-host serves OPC UA through the staged gateway" opcua_serves "$stage/bin/korvel1-host"
check "the installed manual's pictures and links resolve" doc_links_resolve "$stage/share/doc/korvel1"

soname_ok() {
  readelf -d "$stage/lib/libKorvel1.so.$version" | contains 'SONAME.*\[libKorvel1\.so\.1\]' &&
    readelf -d "$stage/bin/korvel1-host" | contains 'RUNPATH.*\[\$ORIGIN/\.\./lib\]'
}
check "SONAME libKorvel1.so.1 and the host's \$ORIGIN run path" soname_ok

# Every command and option of the help text is an entry of its own in the
# man page: the word starts a line there.
man_page_ok() {
  local text word
  text=$(MANWIDTH=100 man -l "$stage/share/man/man1/korvel1-host.1.gz" 2>/dev/null)
  grep -q "korvel1-host - run, watch and force" <<<"$text" && grep -q "EXAMPLES" <<<"$text" || return 1
  for word in $("$stage/bin/korvel1-host" --help | awk '/^  [a-z-]/ { print $1 }'); do
    awk -v word="$word" '$1 == word { found = 1 } END { exit !found }' <<<"$text" ||
      { echo "no entry in the man page: $word"; return 1; }
  done
}
check "man page from the help text, an entry for each command and option" man_page_ok

# Completes the words of a line as bash would (the last word is the cursor's)
# and prints what replaces readline's last word. As in bash, "=" is a word of
# its own in COMP_WORDS: IN08=F is IN08, =, F.
complete_line() {
  PATH="$stage/bin:$PATH" bash --norc -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"; shift
    COMP_WORDS=()
    for word in "$@"; do
      if [[ "$word" == *=* ]]; then COMP_WORDS+=("${word%%=*}" = "${word#*=}"); else COMP_WORDS+=("$word"); fi
    done
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _korvel1_host korvel1-host "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$stage/share/bash-completion/completions/korvel1-host" "$@"
}
completion_ok() {
  [[ $(complete_line korvel1-host ru) == run ]] &&
    [[ $(complete_line korvel1-host run --tr) == --trace ]] &&
    [[ $(complete_line korvel1-host run --trace IN0 | wc -l) == 10 ]] &&
    complete_line korvel1-host run --trace TON3.P | contains -x TON3.PT &&
    [[ $(complete_line korvel1-host run --force IN1) == $'IN10=\nIN11=\nIN12=\nIN13=\nIN12_RELEASED=' ]] &&
    [[ $(complete_line korvel1-host run --force IN08=F) == FALSE ]] &&
    [[ $(complete_line korvel1-host run --force IN08= | sort | tr '\n' ' ') == "FALSE TRUE " ]] &&
    [[ $(complete_line korvel1-host run --tick-ms '') == "" ]] &&
    [[ $(complete_line korvel1-host run --modbus '') == "" ]] &&
    [[ $(complete_line korvel1-host run --realt) == --realtime ]] &&
    [[ $(complete_line korvel1-host vars -- | sort | tr '\n' ' ') == "--help --json --library --version " ]] &&
    [[ $(complete_line korvel1-host modbus-map --l) == "" ]] &&
    [[ $(complete_line korvel1-host run --con) == --config ]]
}
check "bash completion of commands, options and variable names" completion_ok

# ---- 3. The zip with mingw under wine -----------------------------------------
echo "== packages: the Windows zip"
unzip -q "$zip" -d "$work/zip"
win=$work/zip/korvel1-${version}-win32
wine_run() { "$root/cmake/wine-run.sh" "$@" </dev/null; }

# The zip holds the Windows install tree and nothing of the build besides.
zip_holds() {
  (cd "$win" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort) >"$work/zip.files"
  local path
  for path in bin/Korvel1.dll bin/korvel1-host.exe include/korvel1.h include/korvel1_version.h \
      include/korvel1_variables.h lib/Korvel1.dll.a lib/Korvel1.lib lib/Korvel1.def \
      lib/pkgconfig/korvel1.pc lib/cmake/Korvel1/Korvel1Config.cmake \
      lib/cmake/Korvel1/Korvel1ConfigVersion.cmake lib/cmake/Korvel1/Korvel1Targets.cmake \
      share/doc/korvel1/README.md share/doc/korvel1/examples/minimal_host.c \
      share/doc/korvel1/examples/CMakeLists.txt share/doc/korvel1/examples/sequence.scn \
      share/doc/korvel1/LICENSE; do
    grep -qx -- "$path" "$work/zip.files" || { echo "not in the zip: $path"; return 1; }
  done
  ! grep -v -e '^bin/' -e '^include/' -e '^lib/' -e '^share/doc/korvel1/' "$work/zip.files" &&
    ! grep -e '\.exe$' -e '\.dll$' "$work/zip.files" | grep -v -x -e bin/Korvel1.dll -e bin/korvel1-host.exe &&
    no_build_paths "$win" && doc_links_resolve "$win/share/doc/korvel1"
}
check "the zip holds DLL, host, headers, import libraries, .def, pkg-config and CMake files, examples, no build path" \
  zip_holds

check "korvel1-host.exe from the zip runs Korvel1.dll beside it, under wine" \
  host_runs_the_plc wine_run "$win/bin/korvel1-host.exe"

mingw_headers_compile() {
  { echo '#include <windows.h>'; cat "$work/headers.c"; } >"$work/win_headers.c"
  cp "$work/win_headers.c" "$work/win_headers.cpp"
  i686-w64-mingw32-gcc -std=c89 -Wall -Wextra -Werror -I"$win/include" -c "$work/win_headers.c" \
    -o "$work/w89.o" &&
    i686-w64-mingw32-g++ -std=c++98 -Wall -Wextra -Werror -I"$win/include" \
      -c "$work/win_headers.cpp" -o "$work/w98.o"
}
check "the zip's headers compile with mingw as C89 and as C++98 (windows.h beside them)" \
  mingw_headers_compile

mingw_via_pkg_config() {
  local pc="env PKG_CONFIG_PATH=$win/lib/pkgconfig PKG_CONFIG_LIBDIR= pkg-config"
  i686-w64-mingw32-gcc -std=c99 -Wall -Wextra -Werror -static-libgcc "$example" \
    $($pc --cflags --libs korvel1) -o "$win/bin/host_pc.exe" &&
    example_output_ok wine_run "$win/bin/host_pc.exe"
}
check "example host with mingw through the zip's korvel1.pc, under wine" mingw_via_pkg_config

mingw_via_lib() {
  i686-w64-mingw32-nm "$win/lib/Korvel1.lib" | contains ' I __imp__startPLC$' &&
    grep -q '^ *PLC_ID @[0-9]* DATA$' "$win/lib/Korvel1.def" &&
    i686-w64-mingw32-gcc -std=c99 -Wall -Werror -static-libgcc "$example" -I"$win/include" \
      "$win/lib/Korvel1.lib" -o "$win/bin/host_lib.exe" &&
    example_output_ok wine_run "$win/bin/host_lib.exe"
}
check "Korvel1.lib and Korvel1.def: example host linked against Korvel1.lib, under wine" mingw_via_lib

# The cross toolchain looks for packages under its own root only: the zip's
# package is named by its directory.
mingw_via_find_package() {
  cmake -S "$win/share/doc/korvel1/examples" -B "$work/example_win" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DKorvel1_DIR="$win/lib/cmake/Korvel1" \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" -DCMAKE_EXE_LINKER_FLAGS=-static-libgcc &&
    cmake --build "$work/example_win" && cp "$work/example_win/minimal_host.exe" "$win/bin/host_cmake.exe" &&
    example_output_ok wine_run "$win/bin/host_cmake.exe"
}
check "example host with mingw through the zip's find_package(Korvel1), under wine" mingw_via_find_package

version_resources() {
  local binary
  for binary in Korvel1.dll korvel1-host.exe; do
    strings -el "$win/bin/$binary" >"$work/strings"
    grep -A1 -x FileVersion "$work/strings" | contains -x "$version" &&
      grep -A1 -x OriginalFilename "$work/strings" | contains -x "$binary" &&
      ! i686-w64-mingw32-objdump -h "$win/bin/$binary" | contains '\.debug_' || return 1
  done
}
check "VERSIONINFO in Korvel1.dll and korvel1-host.exe, both stripped" version_resources

# ---- 4. dpkg -i and dpkg -r -----------------------------------------------------
echo "== packages: dpkg -i / dpkg -r"
# dpkg refuses rather than waits when another package operation holds its
# lock, and a dependency that a running apt-get has unpacked but not yet
# configured makes it refuse too: retry for a while then.
dpkg_waiting() {
  local tries=0
  until dpkg "$@" >"$work/dpkg.log" 2>&1; do
    if grep -q -i -e 'lock' -e 'dependency problems' "$work/dpkg.log" && ((tries++ < 120)); then
      sleep 5
      continue
    fi
    cat "$work/dpkg.log"
    return 1
  done
}

installed_package_works() {
  [[ $(command -v korvel1-host) == /usr/bin/korvel1-host ]] &&
    host_runs_the_plc korvel1-host &&
    [[ $(man -w korvel1-host) == /usr/share/man/man1/korvel1-host.1.gz ]] &&
    MANWIDTH=100 man korvel1-host 2>/dev/null | contains -- "--scenario" &&
    bash --norc -c 'source /usr/share/bash-completion/bash_completion
      _completion_loader korvel1-host; complete -p korvel1-host' | contains -- '-F _korvel1_host' &&
    [[ $(pkg-config --modversion korvel1) == "$version" ]] &&
    [[ $(pkg-config --cflags --libs korvel1) == "-lKorvel1"* ]] &&
    cc -std=c99 "$example" $(pkg-config --cflags --libs korvel1) -o "$work/host_system" &&
    example_output_ok "$work/host_system"
}

# The service as the package installs it: the unit passes systemd-analyze
# verify; a bad line of a copy of the shipped configuration is refused with
# its file and number; the unit's ExecStart line, run as the unit's User in
# a fresh state directory against the shipped configuration, runs the PLC
# until SIGTERM, and the final cycle leaves the retain file of the
# configured identity (plc-id 4B31: 2 identity bytes), owned by that user.
service_works() {
  local unit=/usr/lib/systemd/system/korvel1.service conf=/etc/korvel1/korvel1.conf
  local user command state pid status lines
  systemd-analyze verify "$unit" || { echo "systemd-analyze verify $unit failed"; return 1; }
  user=$(sed -n 's/^User=//p' "$unit")
  command=$(sed -n 's/^ExecStart=//p' "$unit")
  [[ -n "$user" && "$command" == "/usr/bin/korvel1-host run --config $conf" ]] ||
    { echo "User=$user, ExecStart=$command"; return 1; }
  getent passwd "$user" >/dev/null || { echo "no system user $user"; return 1; }
  grep -qx 'plc-id 4B31' "$conf" || { echo "$conf names no plc-id"; return 1; }

  cp "$conf" "$work/bad.conf"
  echo "tick-ms fast" >>"$work/bad.conf"
  lines=$(wc -l <"$work/bad.conf")
  status=0
  korvel1-host run --config "$work/bad.conf" >"$work/bad.out" 2>&1 || status=$?
  ((status == 2)) && contains -F "$work/bad.conf:$lines: --tick-ms 'fast'" <"$work/bad.out" ||
    { echo "a bad line: status $status"; cat "$work/bad.out"; return 1; }

  state=$(mktemp -d "${TMPDIR:-/tmp}/korvel1-state.XXXXXX")
  chown "$user:" "$state" && chmod 0750 "$state"
  # shellcheck disable=SC2086 # the unit's command line, split as systemd splits it
  (cd "$state" && exec setpriv --reuid="$user" --regid="$user" --init-groups -- $command) \
    >"$work/service.out" 2>&1 &
  pid=$!
  local waited=0
  until contains '] tick ' <"$work/service.out"; do
    if ! kill -0 "$pid" 2>/dev/null || ((waited++ > 300)); then
      echo "the service's command did not run the PLC"; cat "$work/service.out"
      kill -KILL "$pid" 2>/dev/null; rm -rf "$state"; return 1
    fi
    sleep 0.1
  done
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  local ok=1
  ((status == 0)) && contains 'stopped (interrupted)' <"$work/service.out" &&
    [[ $(stat -c '%U %s' "$state/retain_buffer_file") == "$user 22" ]] || ok=0
  ((ok)) || { echo "status $status"; cat "$work/service.out"; ls -l "$state"; }
  rm -rf "$state"
  ((ok))
}

package_test() {
  if dpkg-query -W -f='${Status}' korvel1 2>/dev/null | contains "install ok installed"; then
    echo "packages: korvel1 is installed on this machine; this test installs and removes it."
    echo "packages: remove it first (dpkg -r korvel1)"
    return 1
  fi
  dpkg_waiting -i "$deb" || return 1
  installed_package_works || { echo "the installed package does not work"; dpkg_waiting --purge korvel1; return 1; }
  service_works || { echo "the installed service does not work"; dpkg_waiting --purge korvel1; return 1; }
  dpkg_waiting -r korvel1 || return 1
  # Removed, the package leaves its configuration (a conffile) only; purged, that too.
  local left=0 path
  while read -r path; do
    [[ -d "$path" || "$path" == /etc/korvel1/korvel1.conf ]] && continue # shared directories such as /usr/lib stay
    if [[ -e "$path" || -L "$path" ]]; then echo "left behind: $path"; left=1; fi
  done <"$work/deb.files"
  [[ -f /etc/korvel1/korvel1.conf ]] || { echo "dpkg -r took the configuration"; left=1; }
  dpkg_waiting --purge korvel1 || return 1
  [[ ! -e /etc/korvel1/korvel1.conf ]] || { echo "left behind after the purge: /etc/korvel1/korvel1.conf"; left=1; }
  hash -r
  ((left == 0)) && ! command -v korvel1-host && ! pkg-config --exists korvel1 &&
    ! ldconfig -p | contains libKorvel1
}

# The real dpkg -i and dpkg -r, but in a mount namespace of the test's own
# where /usr, /etc and /var are overlays: dpkg's database, ldconfig's cache
# and man-db's index are written into the overlays and vanish with the
# namespace, so the machine is left exactly as it was, an apt-get running
# beside the test is not held up, and two runs cannot see each other.
overlay_functions=$(declare -f contains example_output_ok host_runs_the_plc dpkg_waiting \
  installed_package_works service_works package_test)
in_overlays() { # in_overlays COMMAND...
  local overlays=$work/overlays
  unshare --mount --propagation private bash -c '
    set -uo pipefail
    eval "$1"
    shift
    for dir in usr etc var; do
      mkdir -p "$OVERLAYS/$dir/upper" "$OVERLAYS/$dir/work"
      mount -t overlay overlay \
        -o "lowerdir=/$dir,upperdir=$OVERLAYS/$dir/upper,workdir=$OVERLAYS/$dir/work" "/$dir" || exit 125
    done
    "$@"' _ "$overlay_functions" "$@"
}
export work version example deb
export OVERLAYS=$work/overlays
if in_overlays true 2>/dev/null; then
  check "dpkg -i installs korvel1-host, its man page, completion, korvel1.pc and a service that runs; dpkg -r and --purge remove every file" \
    in_overlays package_test
else
  # No mount namespaces here (a container without the right): the package
  # goes onto the machine itself, one package test at a time, since two
  # would remove each other's install.
  echo "packages: no overlay mounts on this machine; dpkg -i and dpkg -r act on the machine itself"
  (
    flock -w 1200 9 || { echo "packages: another package test holds the lock"; exit 1; }
    failures=0
    check "dpkg -i installs korvel1-host, its man page, completion, korvel1.pc and a service that runs; dpkg -r and --purge remove every file" \
      package_test
    exit $failures
  ) 9>"${TMPDIR:-/tmp}/korvel1-package-test.lock" || failures=$((failures + 1))
fi

if ((failures)); then
  echo "packages: $failures check(s) failed"
  exit 1
fi
echo "packages: all checks passed"
