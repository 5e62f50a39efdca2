#!/bin/sh
# Compares the export table of the built library with the list of names the
# library promises: nothing missing, nothing extra.
# usage: check_exports.sh nm|objdump LIBRARY LIST
set -eu
tool=$1 library=$2 list=$3
actual=$(mktemp) expected=$(mktemp)
trap 'rm -f "$actual" "$expected"' EXIT
case "$tool" in
  *objdump)
    # The export name table of a PE file: "[ordinal] name" rows.
    "$tool" -p "$library" |
      sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
      sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\] //p' | sort -u >"$actual" ;;
  *)
    "$tool" -D --defined-only "$library" | awk '{print $3}' |
      grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | sort -u >"$actual" ;;
esac
grep -v -E '^(#|$)' "$list" | sort -u >"$expected"
if ! diff -u "$expected" "$actual"; then
  echo "export table of $library differs from $list (- missing, + unexpected)"
  exit 1
fi
echo "export table matches: $(wc -l <"$expected") names"
