// The only door upward from the runtime: the calls the cycle engine makes
// into the application, the debugger and the Python bridge, in the order in
// which it makes them, and the two timing settings of the application's
// configuration that the runtime reads. Each is declared with its contract
// in korvel1.h; this list says which of them the runtime reaches and when.
// The dependency check (scripts/check-deps.sh) reads the names from here.
#pragma once

#include "korvel1.h"

namespace korvel1::cycle_hooks {

// The list is kept in call order by hand; sorting, which clang-format does to
// using-declarations, would lose it.
// clang-format off

// The configuration's timing settings, generated with the application: the
// tick period (the engine and tick alignment) and the tick wrap (the tick's
// advance in cycle_state).
using ::common_ticktime__;
using ::greatest_tick_count__;

// Start: __init, on the control thread, before the PLC thread exists.
using ::config_init__;
using ::__init_debug;
using ::__init_py_ext;

// Every cycle: __run, on the PLC thread. The Python lock, the body, its
// values published (and saved), the lock given back.
using ::__retrieve_py_ext;
using ::config_run__;
using ::__publish_debug;
using ::__publish_py_ext;

// Stop: __cleanup, on the control thread, after the PLC thread has ended.
// A stop before any start skips the Python clean-up.
using ::__cleanup_py_ext;
using ::__cleanup_debug;

// clang-format on

} // namespace korvel1::cycle_hooks
