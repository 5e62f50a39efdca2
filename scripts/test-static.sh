#!/usr/bin/env bash
# Static checks over the library sources (not the tests): cppcheck with
# warnings, performance and portability checks, and clang-tidy with the
# check set in .clang-tidy. Both must be clean. The Windows backend is
# checked by cppcheck only: clang-tidy needs the cross build's headers.
set -euo pipefail
cd "$(dirname "$0")/.."

sources=(runtime/*.cpp debugger/*.cpp retain/*.cpp logs/*.cpp python/*.cpp iec/*.cpp platform/*.cpp)

echo "== static: cppcheck"
cppcheck --enable=warning,performance,portability --std=c++20 --language=c++ \
  --inline-suppr --quiet --error-exitcode=1 -j "$(nproc)" \
  -I include -I . "${sources[@]}"

echo "== static: clang-tidy"
# A configure-only build tree gives clang-tidy the compile commands.
build=build/bench-static
cmake --preset native -B "$build" -DKORVEL1_TESTS=OFF -DKORVEL1_HOST=OFF >/dev/null
native_sources=()
for source in "${sources[@]}"; do
  [[ "$source" == platform/platform_win32.cpp ]] || native_sources+=("$source")
done
report=$(mktemp)
trap 'rm -f "$report"' EXIT
printf '%s\n' "${native_sources[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet 2>&1 |
  grep -v -E '^[0-9]+ warnings? generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter' |
  tee "$report" || true
if grep -q -E 'warning:|error:' "$report"; then
  echo "static: clang-tidy found problems"
  exit 1
fi
echo "static: clean"
