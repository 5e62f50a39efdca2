// The Python request queue between the Python blocks, which run on the PLC
// thread, and the host's script thread, which calls PythonIterator in a loop.
//
// Sections: queue state; the helpers of the PLC side and of the host side;
// PLC side (cycle hooks and the block step); host side (PythonIterator);
// start and stop.
//
// The PLC thread never waits here: it tries the Python lock once per cycle
// and the blocks touch the queue only in cycles in which it got it. The
// script thread takes the lock for short stretches only, never while it
// waits for a request and never while the host evaluates code. The lock
// orders every access to the slots, the host index and the REQ_STATE and
// EXCHANGE of a queued block; the atomics below only keep the accesses that
// start and stop make without the lock defined.
#include "python/request_queue.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "iec/cells.h"
#include "korvel1.h"
#include "runtime/cycle_state.h"
#include "runtime/host_sync.h"

namespace {

using korvel1::iec::assign;
using korvel1::iec::is_forced;
using korvel1::iec::truth;
using namespace korvel1::python;

constexpr uint32_t kMaxStringLength = sizeof(IEC_STRING::body);

// ---- Queue state -------------------------------------------------------------

// PythonState bits.
constexpr uint32_t kPlcHoldsLock = 1;  // the PLC thread holds the lock in this cycle
constexpr uint32_t kRequestQueued = 2; // a block queued a request in this cycle
constexpr uint32_t kShutDown = 4;      // PythonIterator answers null at once

// Written by the PLC thread only (plain stores of what it read), and by
// start and stop while no PLC thread runs; the script thread reads
// kShutDown without the lock. Start and stop store
// with release so that a script thread that sees their value (acquire) also
// sees the slots as they left them.
std::atomic<uint32_t> PythonState{0};

// Each slot is null or the record of a queued block. Filled by the PLC thread
// and emptied by the script thread, both holding the lock; cleared by start.
std::atomic<PYTHON_EVAL *> EvalFBs[kRequestSlots];

// The slot the PLC side fills next. PLC thread only (start sets it before
// the PLC thread exists).
uint32_t Current_PLC_EvalFB = 0;

// The slot the host side serves next. Script thread under the lock; reset by
// start, which does not take the lock, hence the atomic.
std::atomic<uint32_t> Current_Python_EvalFB{0};

// A NUL-terminated copy of the code text handed out, for the texts that
// cannot be terminated inside EXCHANGE: a full 126 characters (the byte after
// them is EXCHANGE's flags byte) or a forced EXCHANGE (which must not change).
// The script thread only (there is one); valid until its next call, like
// any handed-out text.
char handed_out_copy[kMaxStringLength + 1];

uint32_t next_slot(uint32_t index) { return index + 1 < kRequestSlots ? index + 1 : 0; }

bool shut_down() { return (PythonState.load(std::memory_order_acquire) & kShutDown) != 0; }

// ---- PLC side: helpers --------------------------------------------------------------

bool plc_holds_lock() { return (PythonState.load(std::memory_order_relaxed) & kPlcHoldsLock) != 0; }

void latch_request(bool poll, PYTHON_EVAL &block) {
    if (!truth(block.REQ)) assign(block.DONE, false);
    const bool asks = truth(block.REQ) && (poll || !truth(block.REQ_PREV));
    if (!truth(block.PENDING) && asks) {
        assign(block.PENDING, true);
        assign(block.LATCHED_SCRIPT, block.SCRIPT.value);
    }
    assign(block.REQ_PREV, block.REQ.value);
}

void collect_answer(bool poll, PYTHON_EVAL &block) {
    if (request_state(block) == kAnswered) {
        assign(block.ANSWER, block.EXCHANGE.value);
        assign(block.DONE, true);
        set_request_state(block, kIdle);
        if (!poll) assign(block.PENDING, false);
    } else if (poll) {
        assign(block.DONE, false);
    }
}

void queue_latched_request(bool poll, PYTHON_EVAL &block) {
    if (!truth(block.PENDING) || request_state(block) != kIdle) return;
    std::atomic<PYTHON_EVAL *> &slot = EvalFBs[Current_PLC_EvalFB];
    // More blocks than slots: wait for the host to free this slot rather than
    // overwrite a request that is still in it.
    if (slot.load(std::memory_order_relaxed) != nullptr) return;
    slot.store(&block, std::memory_order_relaxed);
    assign(block.EXCHANGE, block.LATCHED_SCRIPT.value);
    if (poll) {
        assign(block.PENDING, false);
    } else {
        assign(block.DONE, false);
    }
    set_request_state(block, kQueued);
    PythonState.store(PythonState.load(std::memory_order_relaxed) | kRequestQueued,
                      std::memory_order_relaxed);
    Current_PLC_EvalFB = next_slot(Current_PLC_EvalFB);
}

// ---- Host side: helpers -------------------------------------------------------------

// Bounded: the host's text may be longer than a STRING holds.
uint32_t bounded_length(const char *text) {
    uint32_t length = 0;
    while (length < kMaxStringLength && text[length] != '\0')
        ++length;
    return length;
}

void store_result(IEC_STRING_CELL &exchange, const char *result) {
    if (is_forced(exchange)) return;
    const uint32_t length = result != nullptr ? bounded_length(result) : 0;
    // memmove: a host may hand back the very text it was given.
    std::memmove(exchange.value.body, result != nullptr ? result : "", length);
    exchange.value.len = static_cast<uint8_t>(length);
}

// Gives the request that the previous call handed out its result and answers
// the block in the slot served next; a result with no such request is dropped.
PYTHON_EVAL *deliver_result(const char *result) {
    const uint32_t index = Current_Python_EvalFB.load(std::memory_order_relaxed);
    PYTHON_EVAL *block = EvalFBs[index].load(std::memory_order_relaxed);
    if (block == nullptr || request_state(*block) != kBeingEvaluated) return block;
    store_result(block->EXCHANGE, result);
    EvalFBs[index].store(nullptr, std::memory_order_relaxed);
    set_request_state(*block, kAnswered);
    const uint32_t next = next_slot(index);
    Current_Python_EvalFB.store(next, std::memory_order_relaxed);
    return EvalFBs[next].load(std::memory_order_relaxed);
}

// The code text as a NUL-terminated string. The NUL goes right behind the
// text inside EXCHANGE where that byte belongs to the string; otherwise the
// text is copied. A length byte above 126 (a host may force any byte into
// SCRIPT) counts as 126, so nothing behind the cell is read or written.
char *terminated_code(IEC_STRING_CELL &exchange) {
    uint32_t length = exchange.value.len;
    if (length > kMaxStringLength) length = kMaxStringLength;
    if (length < kMaxStringLength && !is_forced(exchange)) {
        exchange.value.body[length] = '\0';
        return reinterpret_cast<char *>(exchange.value.body);
    }
    std::memcpy(handed_out_copy, exchange.value.body, length);
    handed_out_copy[length] = '\0';
    return handed_out_copy;
}

// Takes the lock unless the bridge has been shut down meanwhile; after a stop
// the lock may no longer exist, and nothing is to be handed out anyway.
bool lock_unless_shut_down() {
    LockPython();
    if (!shut_down()) return true;
    UnLockPython();
    return false;
}

} // namespace

extern "C" {

// ---- PLC side: cycle hooks and the block step ------------------------------------

// A simulated cycle waits for the lock, which the script thread holds only
// for short stretches: its blocks then meet the queue in every cycle, as a
// real cycle does whenever it finds the lock free, and the outcome does not
// depend on where the script thread happens to be.
KORVEL1_API int __retrieve_py_ext(void) {
    bool locked = true;
    if (korvel1::run_kind() == korvel1::RunKind::Simulated)
        LockPython();
    else
        locked = korvel1::cycle_tries_python_lock();
    const uint32_t state = locked ? kPlcHoldsLock : 0;
    PythonState.store(state, std::memory_order_relaxed);
    return static_cast<int>(state);
}

// Also clears both cycle bits: from here on the PLC thread no longer holds the
// lock, so a block step outside the cycle must only latch.
KORVEL1_API void __publish_py_ext(void) {
    const uint32_t state = PythonState.load(std::memory_order_relaxed);
    if ((state & kPlcHoldsLock) == 0) return;
    if ((state & kRequestQueued) != 0) UnBlockPythonCommands();
    PythonState.store(state & ~(kPlcHoldsLock | kRequestQueued), std::memory_order_relaxed);
    if (korvel1::run_kind() == korvel1::RunKind::Simulated)
        UnLockPython();
    else
        korvel1::cycle_leaves_python_lock();
}

KORVEL1_API void __PythonEvalFB(int poll, PYTHON_EVAL *data) {
    const bool polling = poll != 0;
    latch_request(polling, *data);
    if (!plc_holds_lock()) return;
    collect_answer(polling, *data);
    queue_latched_request(polling, *data);
}

// ---- Host side ---------------------------------------------------------------------

KORVEL1_API char *PythonIterator(char *result, void **identity) {
    if (shut_down() || !lock_unless_shut_down()) return nullptr;
    PYTHON_EVAL *block = deliver_result(result);
    while (block == nullptr || request_state(*block) != kQueued) {
        UnLockPython();
        if (WaitPythonCommands() != 0 || shut_down()) return nullptr;
        if (!lock_unless_shut_down()) return nullptr;
        block = EvalFBs[Current_Python_EvalFB.load(std::memory_order_relaxed)].load(
            std::memory_order_relaxed);
    }
    set_request_state(*block, kBeingEvaluated);
    char *code = terminated_code(block->EXCHANGE);
    if (identity != nullptr) *identity = block;
    UnLockPython();
    return code;
}

// Relaxed loads: the thread that ran the cycle that queued a request sees
// its own store; an answer is seen as soon as the script thread's store of
// the empty slot reaches this thread, which it does by the lock's release.
KORVEL1_API uint32_t korvel1_python_pending(void) {
    uint32_t pending = 0;
    for (const std::atomic<PYTHON_EVAL *> &slot : EvalFBs)
        pending += slot.load(std::memory_order_relaxed) != nullptr ? 1 : 0;
    return pending;
}

// ---- Start and stop ------------------------------------------------------------------

KORVEL1_API int __init_py_ext(int, char **) {
    for (std::atomic<PYTHON_EVAL *> &slot : EvalFBs)
        slot.store(nullptr, std::memory_order_relaxed);
    Current_PLC_EvalFB = 0;
    Current_Python_EvalFB.store(0, std::memory_order_relaxed);
    PythonState.store(0, std::memory_order_release);
    return 0;
}

// Runs after the PLC thread has ended. The signal wakes a script thread that
// waits for a request; one that is about to wait finds it pending.
KORVEL1_API void __cleanup_py_ext(void) {
    PythonState.store(kShutDown, std::memory_order_release);
    UnBlockPythonCommands();
}

} // extern "C"
