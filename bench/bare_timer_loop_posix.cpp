// Linux yardstick: clock_nanosleep(TIMER_ABSTIME) on CLOCK_MONOTONIC.
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "bare_timer_loop.h"
#include "platform/platform.h"

namespace korvel1::bench {

namespace {

// Splits at whole seconds, so 2500000000 becomes 2 s and 500000000 ns. ns must not be negative, as
// the remainder would then be a nanosecond field the kernel rejects.
timespec to_timespec(int64_t ns) {
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

void sleep_until(int64_t due_ns) {
    const timespec at = to_timespec(due_ns);
    // The call returns its error number instead of setting errno. The due time is absolute, so
    // going back to sleep after a signal aims at the same instant and adds no drift.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

const char *policy_name(int policy) {
    switch (policy) {
    case SCHED_OTHER:
        return "SCHED_OTHER";
    case SCHED_FIFO:
        return "SCHED_FIFO";
    case SCHED_RR:
        return "SCHED_RR";
    case SCHED_BATCH:
        return "SCHED_BATCH";
    case SCHED_IDLE:
        return "SCHED_IDLE";
    default:
        return "other";
    }
}

} // namespace

std::string thread_conditions() {
    int policy = 0;
    sched_param parameters{};
    pthread_getschedparam(pthread_self(), &policy, &parameters);
    char text[160];
    std::snprintf(text, sizeof text, "slack_ns=%d policy=%s priority=%d cpu=%d",
                  prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), policy_name(policy),
                  parameters.sched_priority, sched_getcpu());
    return text;
}

int64_t run_bare_timer_loop(int64_t period_ns, std::vector<int64_t> &wake_ns,
                            std::string &conditions) {
    int64_t origin = 0;
    std::thread waiter([&] {
        platform::thread_tune_for_cyclic_task(); // the PLC thread's slack
        // Read after the tuning, so it shows the tuned values, and before origin, so its cost
        // stays out of the first period.
        conditions = thread_conditions();
        origin = platform::monotonic_ns();
        int64_t due = origin + period_ns;
        for (int64_t &wake : wake_ns) {
            sleep_until(due);
            wake = platform::monotonic_ns();
            // With origin 0, period 1000 and due 1000, a wake at 2500 keeps next at 2000, while
            // one at 3500 moves it to 3000 and drops 2000. Either point has passed, so the next
            // sleep returns at once.
            int64_t next = due + period_ns;
            // At most one expiry pending: the latest grid point passed.
            if (next + period_ns <= wake) next = origin + (wake - origin) / period_ns * period_ns;
            due = next;
        }
    });
    waiter.join();
    return origin;
}

} // namespace korvel1::bench
