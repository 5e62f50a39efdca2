// Access to the exported handle variables. The control thread writes them in
// startPLC and clears them in stopPLC while other threads may read them, so
// every access is atomic: release stores and acquire loads, so that a thread
// that finds a handle also finds the object it names created.
#pragma once

#include <atomic>

#include "korvel1.h"
#include "platform/platform.h"

namespace korvel1 {

inline platform::Handle load_handle(korvel1_handle *variable) {
    return std::atomic_ref<korvel1_handle>(*variable).load(std::memory_order_acquire);
}

inline void store_handle(korvel1_handle *variable, platform::Handle value) {
    std::atomic_ref<korvel1_handle>(*variable).store(value, std::memory_order_release);
}

// Clears the variable first, then closes the object it held: a thread that
// reads the variable afterwards gets null and fails at once, instead of a
// stale value that the platform may already have handed to a new object.
inline void close_and_clear(korvel1_handle *variable) {
    platform::Handle object =
        std::atomic_ref<korvel1_handle>(*variable).exchange(nullptr, std::memory_order_acq_rel);
    platform::handle_close(object);
}

} // namespace korvel1
