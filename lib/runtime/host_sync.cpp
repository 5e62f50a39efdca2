// Host synchronisation: the debug section, the debug-data signal, the Python
// lock and signal, and the compare-exchange operations.
//
// The rule that shapes all of it: the PLC thread only ever tries the debug
// section and the Python lock (time limit 0) and only ever raises signals;
// host threads are the ones that block. Every semaphore has a maximum count
// of 1, so raises coalesce and a release of a free section has no effect.
// The cycle holds the section and the lock by a mark of its own beside the
// semaphore (CycleMark), so that its hold costs no semaphore operation.
#include "runtime/host_sync.h"

#include "runtime/handles.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "korvel1.h"
#include "platform/platform.h"
#include "runtime/cycle_state.h"

namespace plat = korvel1::platform;

struct korvel1_critical_section {
    plat::CriticalSection lock;
};

extern "C" {
// Created by startPLC, closed and cleared by stopPLC. Written by the control
// thread only; every other thread reads them through load_handle.
KORVEL1_API korvel1_handle debug_sem;
KORVEL1_API korvel1_handle debug_wait_sem;
KORVEL1_API korvel1_handle python_sem;
KORVEL1_API korvel1_handle python_wait_sem;

// Written by suspendDebug/resumeDebug on host threads while they hold the
// debug section. Read by the PLC thread as it enters the section twice: once
// before it tries the section, so that a cycle with debugging off touches
// no semaphore, and once after taking it, where the section orders the read
// after a suspendDebug(1). Relaxed atomics: the first read may be stale by
// one cycle, which only delays or skips one fill, and resumeDebug without a
// suspend is allowed to race.
KORVEL1_API uint8_t __DEBUG;

// Lives from load to unload; serialises every AtomicCompareExchange64.
KORVEL1_API korvel1_critical_section Atomic64CS;
}

namespace {

// __tick as of the last InitiateDebugTransfer. Written before the signal is
// raised and read by the woken thread after it took the signal; the
// semaphore orders the pair, relaxed atomics keep other overlaps defined.
uint32_t debug_tick;

// Tests only; null in production.
std::atomic<void (*)()> debug_section_pause{nullptr};

// Who holds the debug section or the Python lock. A host thread takes the
// object's semaphore first (so host threads queue on the semaphore and
// block there) and then sets its mark here; the thread that runs cycles
// only sets its own mark, so that its cycle costs one compare-exchange on
// entry and one store on leaving instead of two semaphore operations. Each
// mark is set only while the other is clear, so the two exclude each other;
// a host waits out the cycle's hold, which is short, and the PLC thread
// never waits.
class CycleMark {
  public:
    bool cycle_tries() {
        uint32_t free = 0;
        return holders_.compare_exchange_strong(free, kCycleHolds, std::memory_order_acquire,
                                                std::memory_order_relaxed);
    }
    // A plain store does: while the cycle's mark is set nobody else sets a
    // mark, and clearing the host's mark then changes nothing.
    void cycle_leaves() { holders_.store(0, std::memory_order_release); }

    bool host_tries() {
        uint32_t seen = holders_.load(std::memory_order_relaxed);
        while ((seen & kCycleHolds) == 0) {
            if (holders_.compare_exchange_weak(seen, seen | kHostHolds, std::memory_order_acquire,
                                               std::memory_order_relaxed))
                return true;
        }
        return false;
    }
    // A host's mark belongs to the semaphore it took; a new run's
    // semaphores come free, and so does the object. The cycle's own mark
    // is the cycle's to clear.
    void forget_host() { holders_.fetch_and(~kHostHolds, std::memory_order_relaxed); }

    // With the semaphore taken: at most the cycle's hold is ahead.
    void host_waits() {
        for (uint32_t attempt = 1; !host_tries(); ++attempt) {
            if (attempt < 64)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    // Also for a release without a hold: the object is then free, as a
    // release of the semaphore alone would have left it.
    void host_leaves(korvel1_handle *semaphore) {
        holders_.fetch_and(~kHostHolds, std::memory_order_release);
        plat::semaphore_release(korvel1::load_handle(semaphore));
    }

  private:
    static constexpr uint32_t kCycleHolds = 1;
    static constexpr uint32_t kHostHolds = 2;
    std::atomic<uint32_t> holders_{0};
};

constinit CycleMark debug_section;
constinit CycleMark python_lock;

uint8_t debug_enabled() {
    return std::atomic_ref<uint8_t>(__DEBUG).load(std::memory_order_relaxed);
}

void set_debug_enabled(uint8_t on) {
    std::atomic_ref<uint8_t>(__DEBUG).store(on, std::memory_order_relaxed);
}

bool try_take(korvel1_handle *semaphore) {
    return plat::wait_for(korvel1::load_handle(semaphore), 0) == plat::kWaitObject0;
}

uint32_t wait_forever(korvel1_handle *semaphore) {
    return plat::wait_for(korvel1::load_handle(semaphore), plat::kWaitForever);
}

void release(korvel1_handle *semaphore) {
    plat::semaphore_release(korvel1::load_handle(semaphore));
}

// Load and unload hooks: nothing else runs when the library is loaded.
__attribute__((constructor)) void velmora_dll_init() {
    plat::critical_section_init(&Atomic64CS.lock);
}

__attribute__((destructor)) void velmora_dll_destroy() {
    plat::critical_section_delete(&Atomic64CS.lock);
}

} // namespace

extern "C" {

KORVEL1_API int32_t AtomicCompareExchange(int32_t *target, int32_t expected, int32_t desired) {
    return plat::interlocked_compare_exchange(target, desired, expected);
}

// Atomic only against other calls of this function. The word is stored as
// one 64-bit atomic, so readers that load it whole and atomically without
// the lock (the log readers) never see half of an update.
KORVEL1_API int64_t AtomicCompareExchange64(int64_t *target, int64_t expected, int64_t desired) {
    plat::critical_section_enter(&Atomic64CS.lock);
    std::atomic_ref<int64_t> word(*target);
    const int64_t previous = word.load(std::memory_order_relaxed);
    if (previous == expected) word.store(desired, std::memory_order_relaxed);
    plat::critical_section_leave(&Atomic64CS.lock);
    return previous;
}

// With debugging off the answer is 0 whoever holds the section, so the
// section is not touched: two semaphore operations saved on every cycle.
// A caller of the export enters as a host thread does, without waiting for
// a fill under way.
KORVEL1_API int TryEnterDebugSection(void) {
    if (!debug_enabled()) return 0;
    if (auto pause = debug_section_pause.load(std::memory_order_relaxed)) pause();
    if (!try_take(&debug_sem)) return 0;
    if (!debug_section.host_tries()) {
        release(&debug_sem);
        return 0;
    }
    if (debug_enabled()) return 1;
    debug_section.host_leaves(&debug_sem);
    return 0;
}

KORVEL1_API void LeaveDebugSection(void) { debug_section.host_leaves(&debug_sem); }

KORVEL1_API void InitiateDebugTransfer(void) {
    std::atomic_ref<uint32_t>(debug_tick).store(korvel1::current_tick(), std::memory_order_relaxed);
    release(&debug_wait_sem);
}

KORVEL1_API int WaitDebugData(uint32_t *tick) {
    const uint32_t status = wait_forever(&debug_wait_sem);
    *tick = std::atomic_ref<uint32_t>(debug_tick).load(std::memory_order_relaxed);
    return status == plat::kWaitObject0 ? 0 : 1;
}

// A wait that failed (no run) took nothing, and leaves no mark either.
KORVEL1_API int suspendDebug(int disable) {
    if (wait_forever(&debug_sem) == plat::kWaitObject0) debug_section.host_waits();
    set_debug_enabled(disable == 0 ? 1 : 0);
    if (disable != 0) debug_section.host_leaves(&debug_sem);
    return 0;
}

KORVEL1_API void resumeDebug(void) {
    set_debug_enabled(1);
    debug_section.host_leaves(&debug_sem);
}

// A caller of the export takes the lock as a host thread does, without
// waiting for a cycle that holds it.
KORVEL1_API int TryLockPython(void) {
    if (!try_take(&python_sem)) return 0;
    if (python_lock.host_tries()) return 1;
    release(&python_sem);
    return 0;
}

KORVEL1_API void LockPython(void) {
    if (wait_forever(&python_sem) == plat::kWaitObject0) python_lock.host_waits();
}

KORVEL1_API void UnLockPython(void) { python_lock.host_leaves(&python_sem); }

KORVEL1_API void UnBlockPythonCommands(void) { release(&python_wait_sem); }

KORVEL1_API int WaitPythonCommands(void) {
    return static_cast<int>(wait_forever(&python_wait_sem));
}

} // extern "C"

// The same answers as TryEnterDebugSection, with the same two looks at
// debugging; the section is the same one, held by the cycle's mark. No
// semaphore is there to take once stopPLC has closed them, and then no fill
// either.
bool korvel1::cycle_enters_debug_section() {
    if (!debug_enabled()) return false;
    if (auto pause = debug_section_pause.load(std::memory_order_relaxed)) pause();
    if (korvel1::load_handle(&debug_sem) == nullptr) return false;
    if (!debug_section.cycle_tries()) return false;
    if (debug_enabled()) return true;
    debug_section.cycle_leaves();
    return false;
}

void korvel1::cycle_leaves_debug_section() { debug_section.cycle_leaves(); }

// As TryLockPython; no lock is there to take once stopPLC has closed it.
bool korvel1::cycle_tries_python_lock() {
    return korvel1::load_handle(&python_sem) != nullptr && python_lock.cycle_tries();
}

void korvel1::cycle_leaves_python_lock() { python_lock.cycle_leaves(); }

void korvel1::forget_holds() {
    debug_section.forget_host();
    python_lock.forget_host();
}

void korvel1::testing::set_debug_section_pause(void (*pause)()) {
    debug_section_pause.store(pause, std::memory_order_relaxed);
}
