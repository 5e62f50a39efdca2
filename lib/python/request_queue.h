// The Python request queue's internal interface: the slot count and the
// request-state word that the queue and the Python blocks share.
#pragma once

#include <atomic>
#include <cstdint>

#include "iec/cells.h"
#include "korvel1.h"

namespace korvel1::python {

// Request slots. A block has at most one request in the queue, so an
// application with at most this many Python block instances never finds the
// queue full. One with more stays correct: a block whose turn finds the next
// slot still taken keeps its request latched and queues it in a later locked
// cycle, so no slot is ever overwritten and no request lost.
inline constexpr uint32_t kRequestSlots = 16;
static_assert(kRequestSlots >= 1);

// REQ_STATE values.
enum RequestState : IEC_UDINT {
    kIdle = 0,           // no request of this block in the queue
    kQueued = 1,         // in a slot, EXCHANGE holds the code
    kBeingEvaluated = 2, // the host has taken the code
    kAnswered = 3,       // EXCHANGE holds the result
};

// REQ_STATE is read and written by the PLC thread and the script thread,
// each holding the Python lock, and stored by initialisation without it;
// a relaxed atomic keeps every overlap defined, the lock orders the rest.
static_assert(alignof(IEC_UDINT_CELL) >= std::atomic_ref<IEC_UDINT>::required_alignment);

inline IEC_UDINT request_state(const PYTHON_EVAL &block) {
    return std::atomic_ref<IEC_UDINT>(const_cast<IEC_UDINT &>(block.REQ_STATE.value))
        .load(std::memory_order_relaxed);
}

// The force-guarded assignment of REQ_STATE.
inline void set_request_state(PYTHON_EVAL &block, IEC_UDINT state) {
    if (iec::is_forced(block.REQ_STATE)) return;
    std::atomic_ref<IEC_UDINT>(block.REQ_STATE.value).store(state, std::memory_order_relaxed);
}

// The initialisation of REQ_STATE: idle whatever the flags say.
inline void init_request_state(PYTHON_EVAL &block, IEC_BOOL retain) {
    std::atomic_ref<IEC_UDINT>(block.REQ_STATE.value).store(kIdle, std::memory_order_relaxed);
    if (retain) iec::set_flags(block.REQ_STATE.flags, iec::RETAIN_FLAG);
}

} // namespace korvel1::python
