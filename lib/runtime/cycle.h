// The cycle engine's internal interface: the timer arming that PLC_SetTimer
// applies, the run's semaphores (shared with the simulated run), and the
// cycle observer that tests use.
#pragma once

#include <cstdint>

#include "korvel1.h"

namespace korvel1 {

// What PLC_SetTimer hands to the platform timer for (next, period).
struct TimerSetting {
    int64_t due_100ns; // negative: relative to now
    int32_t period_ms;
};
TimerSetting timer_setting(uint64_t next, uint64_t period);

// The four semaphores of a run: created as startPLC creates them, each
// failure printed with its fixed message (false then, the ones created so
// far left open), and closed and cleared as stopPLC closes them. Control
// thread.
bool create_run_semaphores();
void close_run_semaphores();

namespace testing {
// Called at the end of every __run, on the PLC thread; null to remove.
// Lets tests watch cycles without changing what the library exports.
using CycleObserver = void (*)();
void set_cycle_observer(CycleObserver observer);

// The hooks of one cycle, in the order __run calls them. Tests replace
// entries, while no PLC thread runs, to watch that order, and put them back.
struct CycleHooks {
    int (*retrieve_py_ext)();
    void (*run)(uint32_t tick);
    void (*publish_debug)();
    void (*publish_py_ext)();
};
CycleHooks &cycle_hooks();
} // namespace testing

} // namespace korvel1
