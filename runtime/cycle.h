// The cycle engine's internal interface for the other runtime modules.
#pragma once

#include <cstdint>

#include "korvel1.h"

namespace korvel1 {

// __tick as a host thread may read it while the PLC thread advances it.
uint32_t current_tick();

// __CURRENT_TIME with both fields from the same cycle, for host threads.
IecTime current_cycle_time();

// __tick and __CURRENT_TIME of one and the same cycle (the one in progress
// or last run), for host threads.
struct CycleStamp {
    uint32_t tick;
    IecTime start;
};
CycleStamp current_cycle_stamp();

// What PLC_SetTimer hands to the platform timer for (next, period).
struct TimerSetting {
    int64_t due_100ns; // negative: relative to now
    int32_t period_ms;
};
TimerSetting timer_setting(uint64_t next, uint64_t period);

namespace testing {
// Called at the end of every __run, on the PLC thread; null to remove.
// Lets tests watch cycles without changing what the library exports.
using CycleObserver = void (*)();
void set_cycle_observer(CycleObserver observer);
} // namespace testing

} // namespace korvel1
