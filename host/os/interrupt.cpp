#include "os/interrupt.h"

#include <atomic>

namespace korvel1::host {

namespace {
// Written by the handler (a signal handler or the console's handler
// thread), read by the main loop.
std::atomic<bool> interrupt_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free);
} // namespace

void raise_interrupt_flag() { interrupt_flag.store(true, std::memory_order_relaxed); }

bool interrupted() { return interrupt_flag.load(std::memory_order_relaxed); }

} // namespace korvel1::host
