// Windows yardstick: one periodic auto-reset waitable timer, at the 1 ms
// system timer resolution the PLC asks for too.
#include <windows.h>
// After windows.h, which it needs.
#include <mmsystem.h>

#include <cstdio>
#include <thread>

#include "bare_timer_loop.h"
#include "platform/platform.h"

namespace korvel1::bench {

// Gives the same keys as the Linux version, with fixed values for slack and policy.
std::string thread_conditions() {
    char text[160];
    std::snprintf(text, sizeof text, "slack_ns=-1 policy=win32 priority=%d cpu=%lu",
                  GetThreadPriority(GetCurrentThread()),
                  static_cast<unsigned long>(GetCurrentProcessorNumber()));
    return text;
}

int64_t run_bare_timer_loop(int64_t period_ns, std::vector<int64_t> &wake_ns,
                            std::string &conditions) {
    int64_t origin = 0;
    timeBeginPeriod(1);
    std::thread waiter([&] {
        platform::thread_tune_for_cyclic_task();
        conditions = thread_conditions();
        // FALSE makes it auto-reset: a wait that succeeds clears the signal, so expiries that pass
        // during a late wake merge into one.
        HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
        if (timer == nullptr) return;
        LARGE_INTEGER due;
        // A negative due time is relative, in units of 100 ns: a period of 1000000 ns gives
        // -10000.
        due.QuadPart = -period_ns / 100;
        origin = platform::monotonic_ns();
        // The repeat period is in whole milliseconds, so period_ns must be a multiple of 1000000
        // to stay on the grid; below that it becomes 0 and the timer fires only once.
        SetWaitableTimer(timer, &due, static_cast<LONG>(period_ns / 1000000), nullptr, nullptr,
                         FALSE);
        for (int64_t &wake : wake_ns) {
            WaitForSingleObject(timer, INFINITE);
            wake = platform::monotonic_ns();
        }
        CloseHandle(timer);
    });
    waiter.join();
    timeEndPeriod(1);
    return origin;
}

} // namespace korvel1::bench
