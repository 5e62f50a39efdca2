// The test command: plays every scenario file in virtual time, each from
// fresh retained values in a directory of its own (with --keep-retain: in
// the current directory, on its retain file), and reports them together -
// the usual output of each run, a line for all, and with --junit FILE the
// results as JUnit XML.
#pragma once

#include "cli/options.h"

namespace korvel1::host {

// 0 when every expect of every file held, 1 when one did not (or a run
// failed), 2 for bad input (then nothing runs).
int test_scenarios(const Options &options);

} // namespace korvel1::host
