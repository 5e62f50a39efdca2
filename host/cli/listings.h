// The variables of the application as `vars` lists them: as text for
// people or, with --json, one JSON object a line for scripts.
#pragma once

#include "cli/options.h"

namespace korvel1::host {

// The exit status: 1 when the library, which says what it retains, does
// not load.
int list_variables(const Options &options);

} // namespace korvel1::host
