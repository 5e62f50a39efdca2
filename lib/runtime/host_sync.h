// The host synchronisation's internal interface: the cycle's way into the
// debug section and the Python lock, and a pause that tests put into TryEnterDebugSection. The
// operations themselves are exports (korvel1.h).
#pragma once

namespace korvel1 {
// The cycle's TryEnterDebugSection and LeaveDebugSection, for the thread
// that runs cycles: the same section and answers, without a semaphore
// operation. true means debugging is on while the section is held.
bool cycle_enters_debug_section();
void cycle_leaves_debug_section();
// The same for TryLockPython and UnLockPython: true when the cycle holds
// the Python lock.
bool cycle_tries_python_lock();
void cycle_leaves_python_lock();
// With a run's new semaphores, before any thread can use them: no hold of
// an earlier run's objects carries over.
void forget_holds();
} // namespace korvel1

namespace korvel1::testing {
// Called inside TryEnterDebugSection and cycle_enters_debug_section once
// they have found debugging on and before they try the section, where a
// host switching debugging off races them; null to remove.
void set_debug_section_pause(void (*pause)());
} // namespace korvel1::testing
