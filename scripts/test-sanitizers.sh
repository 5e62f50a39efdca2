#!/usr/bin/env bash
# Builds the native test suite twice more, under AddressSanitizer with
# UndefinedBehaviorSanitizer (preset asan) and under ThreadSanitizer (preset
# tsan), and runs it under each. Any report fails the run: the presets build
# with -fno-sanitize-recover, and the options below make every sanitizer
# report end the process with an error.
#
# Races that the design accepts are suppressed by name in tests/tsan.supp,
# each with its reason; nothing else is.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${KORVEL1_JOBS:-$(nproc)}
root=$(pwd)

# intercept_tls_get_addr=0: this toolchain's leak checker guesses the bounds of
# a thread's dynamic TLS blocks from a header that this C library no longer
# writes, and when a block happens to sit 16 bytes into a page it scans a wild
# range and crashes at exit ("Tracer caught signal 11"). The C library takes
# those blocks from the checked heap, so they stay reachable without the guess.
export ASAN_OPTIONS="intercept_tls_get_addr=0:detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"

status=0
for preset in asan tsan; do
  started=$SECONDS
  echo "== sanitizers/$preset: configure and build"
  cmake --preset "$preset" -DKORVEL1_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== sanitizers/$preset: test"
  # The sanitizer runtimes add symbols of their own to the export table,
  # which the plain builds check; everything else runs.
  ctest --preset "$preset" -j "$jobs" -E '^exports\.table$' || status=1
  echo "== sanitizers/$preset: $((SECONDS - started)) s"
done
exit $status
