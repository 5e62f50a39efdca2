// Cycle statistics: what the PLC thread measures of each of its cycles, and
// the snapshot host threads copy out (korvel1_get_cycle_stats).
//
// The statistics keep their own copy of the timer's grid, armed with the
// same setting as the platform timer, and account every grid point: each is
// either answered by a cycle or lost. A point that falls due while the PLC
// thread is not back in its wait (the cycle still runs, or the thread has
// not yet woken for an earlier point) stands pending in the timer; of
// several such points the timer keeps one, and the others are lost. A
// cycle's due time is the grid point it answers: the one its wait was
// blocked for, or the latest one pending when the wait began.
//
// Every time is on the monotonic clock, in nanoseconds. The functions take
// the times as arguments, so that tests can drive them with exact values.
#pragma once

#include <cstdint>

namespace korvel1::cycle_stats {

// Control thread, before the PLC thread starts: counts start afresh and the
// next cycle's wait counts as begun at its arming.
void start();

// Any thread that armed the cycle timer (PLC_SetTimer), after
// platform::timer_set(due_100ns, period_ms) succeeded on a clock reading of
// armed_at_ns taken just before it. The PLC thread adopts the new grid at
// its next cycle.
void timer_armed(int64_t armed_at_ns, int64_t due_100ns, int32_t period_ms);

// Control thread, as it stops the timer: the wake-ups that follow are not
// grid points, and their cycles count as run without period or lateness.
void timer_stopped();

// PLC thread, first thing after its wait: the cycle starts at woke_ns. An
// expiry is a completed timer wait; the final cycle after a failed wait
// is not one.
void cycle_begins(int64_t woke_ns, bool expiry);

// PLC thread, when the cycle's work is done; the thread then waits again.
void cycle_ends(int64_t ended_ns);

} // namespace korvel1::cycle_stats
