// The tests' pause: the library's platform layer has no sleep of its own,
// since nothing in the library waits except on its timer and semaphores.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace korvel1::test {

inline void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace korvel1::test
