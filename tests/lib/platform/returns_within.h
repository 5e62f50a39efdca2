// Runs a function on a thread of its own and fails the test when it does
// not return in time: for calls that must never block for good.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "support/sleep.h"

namespace korvel1::test {

inline int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

// Runs fn on a thread and answers how long it took; fails the test when it
// does not return within limit_ms (the thread is then left to finish).
template <typename Fn> int64_t returns_within(int64_t limit_ms, Fn fn) {
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread worker([&] {
        fn();
        done = true;
    });
    while (!done && elapsed_ms(start) < limit_ms)
        korvel1::test::sleep_ms(1);
    const int64_t took = elapsed_ms(start);
    EXPECT_TRUE(done) << "still blocked after " << limit_ms << " ms";
    worker.join();
    return took;
}

} // namespace korvel1::test
