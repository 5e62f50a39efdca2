// Runs a function on a thread of its own and fails the test when it does
// not return in time: for calls that must never block for good.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "support/eventually.h"

namespace korvel1::test {

// Runs fn on a thread and answers how long it took; fails the test when it
// does not return within limit_ms, and then still joins the thread, so that
// nothing of the test outlives it (a call blocked for good is ended by the
// test's own timeout).
template <typename Fn> int64_t returns_within(int64_t limit_ms, Fn fn) {
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread worker([&] {
        fn();
        done = true;
    });
    eventually([&] { return done.load(); }, std::chrono::milliseconds(limit_ms));
    const int64_t took = elapsed_ms(start);
    EXPECT_TRUE(done) << "still blocked after " << limit_ms << " ms";
    worker.join();
    return took;
}

} // namespace korvel1::test
