#!/usr/bin/env bash
# Builds what the packages hold and makes them into build/packages/:
#   korvel1_VERSION_ARCH.deb   the Linux build (library, header, pkg-config and
#                              CMake files, korvel1-host, man page, completion)
#   korvel1-VERSION-win32.zip  the 32-bit Windows build (DLL, korvel1-host.exe,
#                              header, import libraries and .def, examples)
# Both are stripped. Uses the build trees of the presets native and win32.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh

out=$root/build/packages
mkdir -p "$out"
for preset in native win32; do
  echo "== package: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "${KORVEL1_JOBS:-$(nproc)}" --target korvel1_installables
  (cd "build/$preset" && cpack -B "$out" >/dev/null)
done
rm -rf "$out/_CPack_Packages"
ls -l "$out"/*.deb "$out"/*.zip
