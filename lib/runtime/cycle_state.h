// What the cycle engine publishes for the modules below it and for host
// threads: the tick and the time of the cycle, read consistently. The PLC
// thread writes them through the two stamp functions, once per cycle.
#pragma once

#include <cstdint>

#include "korvel1.h"

namespace korvel1 {

// __tick as a host thread may read it while the PLC thread advances it.
uint32_t current_tick();

// __tick and __CURRENT_TIME of one and the same cycle (the one in progress
// or last run), for host threads.
struct CycleStamp {
    uint32_t tick;
    IecTime start;
};
CycleStamp current_cycle_stamp();
// One look: false while the PLC thread is between its two stamps (or moved
// on during the look), and then *stamp is not to be used.
bool try_cycle_stamp(CycleStamp *stamp);

// PLC thread, at the start of a cycle: stores now into __CURRENT_TIME.
void stamp_cycle_time(const IecTime &now);

// PLC thread, after stamp_cycle_time: advances __tick (wrapping at
// greatest_tick_count__ when that is non-zero).
void stamp_cycle_tick();

// PLC thread, once the cycle that stamp_cycle_time began has run.
void end_stamped_cycle();

// PLC thread, inside __run: the time that stamp_cycle_time gave the cycle
// under way, read a moment ago at its start; false when __run runs without
// one (a host or test calling __run itself), and then nothing is stored.
bool stamped_cycle_time(IecTime *now);

// Which run holds the library: none, a real one (startPLC until stopPLC
// has ended it) or a simulated one (korvel1_sim_start until
// korvel1_sim_stop). The control thread changes it; any thread reads it.
enum class RunKind : int32_t { None = 0, Real = 1, Simulated = 2 };
RunKind run_kind();
// Takes the library for a run of `kind` when no run holds it; else false
// and *holder says which run does.
bool claim_run(RunKind kind, RunKind *holder);
void end_run();

namespace testing {
// Called by stamp_cycle_time between its store of __CURRENT_TIME and the
// tick's advance, where a host reading both races the PLC thread; null to
// remove.
void set_stamp_pause(void (*pause)());
} // namespace testing

// PLC_shutdown as the PLC thread sets it and the retain store reads it.
int32_t shutdown_flag();
void set_shutdown_flag(int32_t value);

} // namespace korvel1
