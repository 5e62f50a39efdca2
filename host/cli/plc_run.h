// The commands of korvel1-host: vars, run and console.
#pragma once

#include "cli/options.h"

namespace korvel1::host {

// Exit status of a run.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

int list_variables();
// run and console.
int run_plc(const Options &options);

} // namespace korvel1::host
