#!/usr/bin/env bash
# The library's dependency check (scripts/check-deps.sh) over the objects of
# both builds that the test command has just made.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/check-deps.sh build/native
NM=i686-w64-mingw32-nm bash scripts/check-deps.sh build/win32
