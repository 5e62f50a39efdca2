#!/usr/bin/env bash
# Fails on any C or C++ file of the repository that is not formatted as the
# root .clang-format says; prints each such file with its first differences.
# Fix with: clang-format -i FILE
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files --cached --others --exclude-standard \
  '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp' '*.inc')
unformatted=0
for file in "${files[@]}"; do
  [[ -f "$file" ]] || continue
  if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
    echo "format: $file differs from .clang-format:"
    clang-format "$file" | diff "$file" - | head -12 || true
    unformatted=$((unformatted + 1))
  fi
done
if [[ $unformatted -ne 0 ]]; then
  echo "format: $unformatted of ${#files[@]} files not formatted"
  exit 1
fi
echo "format: all ${#files[@]} files formatted"
