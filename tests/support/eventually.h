// Waiting on what a test can observe: a condition polled until it holds or
// a generous time runs out, so that a slow machine only waits longer and a
// fault fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace korvel1::test {

// Milliseconds since a point of the steady clock.
inline int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

// Polls condition() every poll until it answers true (then true) or timeout
// has passed (then false). The condition is checked once more at the end,
// so a state reached during the last pause still counts.
template <typename Condition>
bool eventually(Condition &&condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(poll);
    }
    return static_cast<bool>(condition());
}

} // namespace korvel1::test
