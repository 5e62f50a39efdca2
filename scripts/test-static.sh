#!/usr/bin/env bash
# Static checks over all our C++: the library, the host and the tests.
# cppcheck with warnings, performance and portability checks (the tests
# through its googletest library), and clang-tidy with the check set in
# .clang-tidy. Both must be clean. Files for Windows only (named *_win32*)
# are checked by cppcheck only: clang-tidy needs the cross build's headers.
# So are the fuzz targets, which only the clang fuzz build compiles.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files --cached --others --exclude-standard \
  'lib/*.cpp' 'host/*.cpp' 'tests/*.cpp' | sort)

# A configure-only build tree gives clang-tidy the compile commands; of the
# build it makes only the headers that it writes (korvel1_variables.h, and
# the MQTT payload's header from protoc where the host has MQTT).
build=build/static
cmake --preset native -B "$build" >/dev/null
cmake --build "$build" --target korvel1_variables_header >/dev/null
# grep reads the whole list: grep -q would stop at the match, and under
# pipefail the writer's broken pipe then reads as no match, leaving the
# generated header unmade on a slow machine.
if cmake --build "$build" --target help | grep korvel1_sparkplug_header >/dev/null; then
  cmake --build "$build" --target korvel1_sparkplug_header >/dev/null
fi

echo "== static: cppcheck (${#sources[@]} files)"
cppcheck --enable=warning,performance,portability --std=c++20 --language=c++ \
  --library=googletest --inline-suppr --quiet --error-exitcode=1 -j "${KORVEL1_JOBS:-$(nproc)}" \
  -I include -I "$build/include" -I lib -I host -I tests -I tests/lib "${sources[@]}"

echo "== static: clang-tidy"
native_sources=()
for source in "${sources[@]}"; do
  [[ "$source" == *_win32* || "$source" == tests/fuzz/* ]] || native_sources+=("$source")
done
report=$(mktemp)
trap 'rm -f "$report"' EXIT
printf '%s\n' "${native_sources[@]}" |
  xargs -P "${KORVEL1_JOBS:-$(nproc)}" -n 4 clang-tidy -p "$build" --quiet 2>&1 |
  grep -v -E '^[0-9]+ warnings? generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter' |
  tee "$report" || true
if grep -q -E 'warning:|error:' "$report"; then
  echo "static: clang-tidy found problems"
  exit 1
fi
echo "static: clean (${#native_sources[@]} files through clang-tidy)"
