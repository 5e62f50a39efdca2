// The yardsticks of the timing benchmark: a bare periodic wait on the
// system's own timer (clock_nanosleep on an absolute grid on Linux, a
// periodic waitable timer on Windows), on a thread made the way the PLC
// thread is made and tuned the same way, with nothing else in its loop.
// One file per system, chosen in CMake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvel1::bench {

// Waits wake_ns.size() periods on a thread of its own and stores the
// monotonic time (platform::monotonic_ns) of each wake-up. Answers the grid
// origin: the first due time is origin + period_ns, the k-th origin + k x
// period_ns. A wake-up later than a whole period keeps one expiry pending and
// drops the ones before it, as the PLC's timer does. Fills conditions with
// those of the waiting thread (see thread_conditions).
int64_t run_bare_timer_loop(int64_t period_ns, std::vector<int64_t> &wake_ns,
                            std::string &conditions);

// The calling thread's timer slack, scheduling policy and priority, and the
// CPU it runs on, as key=value pairs for the results.
std::string thread_conditions();

} // namespace korvel1::bench
