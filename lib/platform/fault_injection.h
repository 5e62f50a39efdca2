// Backend side of the fault injection declared in platform.h.
#pragma once

#include <cstdint>

namespace korvel1::platform {

// True when this creation is the one a test asked to fail; *error_code is
// then the code the backend must report through last_error.
bool take_creation_failure(uint32_t *error_code);
// True when this timer_set must fail with *error_code.
bool take_timer_set_failure(uint32_t *error_code);
// Runs the pause a test armed with inject_wait_pause, once.
void run_wait_pause();

} // namespace korvel1::platform
