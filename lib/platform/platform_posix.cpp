// POSIX backend of the platform layer (Linux): semaphores and auto-reset
// periodic timers on futexes over CLOCK_MONOTONIC, thread handles on pthread
// mutexes and condition variables.
//
// Sections: error reporting; the object table; futexes; timers, threads and
// waiting inside the layer; the public operations (semaphores, timers,
// threads, waits); locks; time; the working directory's claim.
//
// Objects live in a fixed table of slots. A handle is (generation << 8 |
// slot): closing a slot bumps its generation and wakes every thread blocked
// on it, so a blocked wait fails promptly and a stale handle never reaches
// the object that later reuses the slot. Slot memory is never freed, and a
// slot is reused only once every thread that waited on it has left.
//
// The PLC thread's operations never take a lock that a host thread takes:
// it tries and releases semaphores and waits on its timer, while host
// threads block on semaphores and arm and close the timer. So semaphores and
// timers work on atomic words and futexes only; the slot's mutex serialises
// creation, closing and arming among host threads. A wake-up is one
// FUTEX_WAKE, made only when a thread is blocked, and never under a lock.
//
// A semaphore's count, the counts handed to blocked waiters, the number of
// registered waiters, its generation and whether it is open sit in one
// atomic word. A release that finds more waiters registered than counts
// handed hands the count to one of them, as Win32 does: a later try cannot
// take it back (a script thread would starve), and a release followed at
// once by a close (the stop waking a host waiting for debug data) still
// reaches the waiter. A waiter registers in the word before its last look
// at it, and reads the slot's wake sequence before that look, so a release
// that lands in between either shows in the look or changes the sequence
// the waiter sleeps on: no wake-up is lost.
//
// A timer's setting (due time and period) is published by its arming under
// a sequence word, which is also the futex its waiter sleeps on: re-arming
// or closing changes it and wakes the waiter. What a waiter has consumed of
// a setting is the waiters' own state, so arming never waits for a waiter.
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/fault_injection.h"
#include "platform/platform.h"

namespace korvel1::platform {

namespace {

// ---- Error reporting -----------------------------------------------------------

thread_local uint32_t thread_last_error = 0;

void fail_with(int code) { thread_last_error = static_cast<uint32_t>(code); }

// ---- The object table ---------------------------------------------------------

enum class Kind : uint8_t { Semaphore, Timer, Thread };

constexpr uint32_t kSlotCount = 256;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;
constexpr int64_t kNoLimit = INT64_MAX;

// ---- The semaphore word -----------------------------------------------------------
// bits 0..11 count, 12..23 handed (released to registered waiters, not yet
// taken), 24..38 registered waiters, 39 open, 40..63 generation. It changes
// by compare-exchange only, each of which checks the open generation, so
// that a take or give never lands on a closed or reused slot. count + handed
// never exceeds the maximum, handed never exceeds the waiters.
using SemaphoreWord = uint64_t;
constexpr SemaphoreWord kCountMask = (SemaphoreWord{1} << 12) - 1;
constexpr int kHandedShift = 12;
constexpr SemaphoreWord kHandedMask = kCountMask << kHandedShift;
constexpr SemaphoreWord kHandedOne = SemaphoreWord{1} << kHandedShift;
constexpr int kWaitersShift = 24;
constexpr SemaphoreWord kWaitersMask = ((SemaphoreWord{1} << 15) - 1) << kWaitersShift;
constexpr SemaphoreWord kWaiterOne = SemaphoreWord{1} << kWaitersShift;
constexpr SemaphoreWord kOpenBit = SemaphoreWord{1} << 39;
constexpr int kGenerationShift = 40;
constexpr int32_t kMaximumSemaphoreCount = static_cast<int32_t>(kCountMask);

constexpr SemaphoreWord open_semaphore_word(uint32_t generation, int32_t count) {
    return SemaphoreWord{generation} << kGenerationShift | kOpenBit |
           static_cast<SemaphoreWord>(count);
}
constexpr uint32_t word_count(SemaphoreWord word) {
    return static_cast<uint32_t>(word & kCountMask);
}
constexpr uint32_t word_handed(SemaphoreWord word) {
    return static_cast<uint32_t>((word & kHandedMask) >> kHandedShift);
}
constexpr uint32_t word_waiters(SemaphoreWord word) {
    return static_cast<uint32_t>((word & kWaitersMask) >> kWaitersShift);
}

struct Slot {
    pthread_mutex_t mutex;  // creation, closing, arming; a thread's end
    pthread_cond_t changed; // thread slots: broadcast on the thread's end and close
    uint32_t generation;    // part of every handle to this slot; bumped on close
    bool open;
    Kind kind;
    // Semaphore: its word, and the futex its waiters sleep on, bumped by a
    // release to a waiter and by the close (a late bump after the slot was
    // reused only wakes a waiter for nothing).
    std::atomic<SemaphoreWord> word;
    std::atomic<uint32_t> wake_sequence;
    std::atomic<int32_t> maximum;
    // Timer: the setting, written under the mutex inside its sequence (odd
    // while an arming writes it; the futex its waiters sleep on); the open
    // generation (0 once closed); the threads inside a wait on it.
    std::atomic<uint32_t> setting_sequence;
    std::atomic<int64_t> due_ns; // kNoLimit: unarmed
    std::atomic<int64_t> period_ns;
    std::atomic<uint32_t> live_generation;
    std::atomic<uint32_t> timer_waiters;
    // What the waiters consumed of the setting with that sequence: the next
    // grid point not yet taken. Under consumer_mutex, which only waiters take.
    pthread_mutex_t consumer_mutex;
    uint32_t consumed_sequence;
    int64_t next_ns;
    // Thread.
    int32_t waiters; // threads blocked on the thread's end; under the mutex
    pthread_t thread;
    bool ended;
};

Slot slots[kSlotCount];
pthread_mutex_t table_mutex = PTHREAD_MUTEX_INITIALIZER; // guards slot allocation
pthread_once_t table_once = PTHREAD_ONCE_INIT;

void init_table() {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    for (Slot &slot : slots) {
        pthread_mutex_init(&slot.mutex, nullptr);
        pthread_mutex_init(&slot.consumer_mutex, nullptr);
        pthread_cond_init(&slot.changed, &attributes);
        slot.generation = 1;
        slot.open = false;
    }
    pthread_condattr_destroy(&attributes);
}

Handle make_handle(uint32_t index, uint32_t generation) {
    return reinterpret_cast<Handle>(static_cast<uintptr_t>(generation) << 8 | index);
}

uint32_t handle_generation(Handle handle) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle) >> 8);
}

bool plausible(Handle handle) {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    return value != 0 && (value >> 8) <= 0xFFFFFFu;
}

Slot &slot_of(Handle handle) { return slots[reinterpret_cast<uintptr_t>(handle) & 0xFF]; }

// Locks and answers the slot of an open object of the given kind (any kind
// when kind is null), or null with the error set when the handle names none.
Slot *lock_open(Handle handle, const Kind *kind) {
    if (!plausible(handle)) {
        fail_with(EBADF);
        return nullptr;
    }
    pthread_once(&table_once, init_table);
    Slot &slot = slot_of(handle);
    pthread_mutex_lock(&slot.mutex);
    if (!slot.open || slot.generation != handle_generation(handle) ||
        (kind != nullptr && slot.kind != *kind)) {
        pthread_mutex_unlock(&slot.mutex);
        fail_with(EBADF);
        return nullptr;
    }
    return &slot;
}

Slot *lock_open(Handle handle, Kind kind) { return lock_open(handle, &kind); }

Slot *lock_open_any(Handle handle) { return lock_open(handle, nullptr); }

bool still_open(const Slot &slot, Handle handle) {
    return slot.open && slot.generation == handle_generation(handle);
}

// A slot may be reused once it is closed and no thread waits on it.
bool idle(const Slot &slot) {
    return !slot.open && slot.waiters == 0 &&
           word_waiters(slot.word.load(std::memory_order_acquire)) == 0 &&
           slot.timer_waiters.load(std::memory_order_acquire) == 0;
}

// ---- Futexes -----------------------------------------------------------------------

uint32_t *futex_address(std::atomic<uint32_t> &word) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return reinterpret_cast<uint32_t *>(&word);
}

// Sleeps while word holds seen, until woken or (unless deadline is
// kNoLimit) until the monotonic deadline. Spurious returns are fine: every
// caller looks again.
void futex_wait_until(std::atomic<uint32_t> &word, uint32_t seen, int64_t deadline_ns) {
    if (deadline_ns == kNoLimit) {
        syscall(SYS_futex, futex_address(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
        return;
    }
    timespec at;
    at.tv_sec = static_cast<time_t>(deadline_ns / 1000000000);
    at.tv_nsec = static_cast<long>(deadline_ns % 1000000000);
    syscall(SYS_futex, futex_address(word), FUTEX_WAIT_BITSET_PRIVATE, seen, &at, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

void futex_wake(std::atomic<uint32_t> &word, int count) {
    syscall(SYS_futex, futex_address(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// ---- Timers ---------------------------------------------------------------------

int64_t now_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Publishes a setting; caller holds the slot's mutex, and wakes the waiters
// once it has let go of it.
void publish_setting(Slot &slot, int64_t due_ns, int64_t period_ns) {
    const uint32_t writing = slot.setting_sequence.load(std::memory_order_relaxed) + 1;
    slot.setting_sequence.store(writing, std::memory_order_relaxed);
    // Release stores: a reader that sees either value sees the odd sequence.
    slot.due_ns.store(due_ns, std::memory_order_release);
    slot.period_ns.store(period_ns, std::memory_order_release);
    slot.setting_sequence.store(writing + 1, std::memory_order_release);
}

struct Setting {
    uint32_t sequence;
    int64_t due_ns;
    int64_t period_ns;
};

// The setting as one arming left it; an arming under way is a few stores.
Setting read_setting(const Slot &slot) {
    for (;;) {
        const uint32_t before = slot.setting_sequence.load(std::memory_order_acquire);
        if ((before & 1) != 0) {
            __builtin_ia32_pause();
            continue;
        }
        const Setting setting{before, slot.due_ns.load(std::memory_order_acquire),
                              slot.period_ns.load(std::memory_order_acquire)};
        if (slot.setting_sequence.load(std::memory_order_relaxed) == before) return setting;
    }
}

// The grid point after the one taken at now. A wait that was under way when
// the point fell due took that expiry, however late its thread got to run
// (as a Win32 wait is satisfied when the timer fires); a later point that
// has passed since is then the one pending expiry, so a thread scheduled
// late loses no cycle. An expiry that was pending before the wait began
// stands for every point passed: the next one is the first after now, so
// missed periods give no burst and no drift.
int64_t next_after_expiry(int64_t taken, int64_t period, int64_t wait_started, int64_t now) {
    if (period == 0) return kNoLimit;
    if (wait_started < taken) return taken + period;
    return taken + ((now - taken) / period + 1) * period;
}

// ---- Threads ----------------------------------------------------------------------

struct ThreadStart {
    void (*body)();
    Handle handle;
};

void *thread_trampoline(void *argument) {
    ThreadStart start = *static_cast<ThreadStart *>(argument);
    delete static_cast<ThreadStart *>(argument);
    start.body();
    // The handle may have been closed (and its slot reused) while the body
    // ran; then nobody waits for this thread and it is detached.
    if (Slot *slot = lock_open(start.handle, Kind::Thread)) {
        slot->ended = true;
        pthread_cond_broadcast(&slot->changed);
        pthread_mutex_unlock(&slot->mutex);
    }
    return nullptr;
}

// ---- Semaphores -------------------------------------------------------------------

// Wake-ups a thread that defers them still owes (see defer_wake_ups). A
// slot woken late after its reuse only wakes a waiter for nothing.
struct DeferredWakeUps {
    bool on = false;
    uint32_t count = 0;
    Slot *slots[4] = {};
};
thread_local DeferredWakeUps deferred;

void wake_one_waiter(Slot &slot) {
    if (deferred.on) {
        for (uint32_t i = 0; i < deferred.count; ++i)
            if (deferred.slots[i] == &slot) return; // one wake-up per slot and flush
        if (deferred.count < 4) {
            deferred.slots[deferred.count++] = &slot;
            return;
        }
    }
    futex_wake(slot.wake_sequence, 1);
}

enum class Fast { Done, Refused, Slow };

// The part of the word that names an open semaphore of the handle's
// generation; 0 for a value that cannot be a handle.
SemaphoreWord identity_of(Handle handle) {
    if (!plausible(handle)) return 0;
    return open_semaphore_word(handle_generation(handle), 0);
}

bool names(SemaphoreWord word, SemaphoreWord identity) {
    return (word & ~(kCountMask | kHandedMask | kWaitersMask)) == identity;
}

// A try: takes a free count, never one handed to a waiter. A closed or
// stale handle, or another kind of object, answers Slow.
Fast try_take_semaphore(Handle handle) {
    const SemaphoreWord identity = identity_of(handle);
    if (identity == 0) return Fast::Slow;
    std::atomic<SemaphoreWord> &semaphore = slot_of(handle).word;
    SemaphoreWord word = semaphore.load(std::memory_order_relaxed);
    for (;;) {
        if (!names(word, identity)) return Fast::Slow;
        if (word_count(word) == 0) return Fast::Refused;
        if (semaphore.compare_exchange_weak(word, word - 1, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            return Fast::Done;
    }
}

// Adds one count, or hands it to a registered waiter and wakes one.
[[gnu::noinline]] bool release_semaphore(Handle handle) {
    const SemaphoreWord identity = identity_of(handle);
    if (identity == 0) {
        fail_with(EBADF);
        return false;
    }
    Slot &slot = slot_of(handle);
    SemaphoreWord word = slot.word.load(std::memory_order_acquire);
    for (;;) {
        if (!names(word, identity)) {
            fail_with(EBADF);
            return false;
        }
        // maximum is written before the word is published open (release) and
        // stays while the object is open; the acquire load orders the read.
        const uint32_t maximum =
            static_cast<uint32_t>(slot.maximum.load(std::memory_order_relaxed));
        if (word_count(word) + word_handed(word) >= maximum) {
            // Refused, but as an exchange of the word with itself: the
            // caller's writes before this call then reach whoever takes the
            // pending count (without it a flag set before a refused release
            // could stay unseen by that taker, which waits on for a wake-up
            // nobody sends). A word changed meanwhile is looked at again.
            if (!slot.word.compare_exchange_weak(word, word, std::memory_order_acq_rel,
                                                 std::memory_order_acquire))
                continue;
            fail_with(EOVERFLOW);
            return false;
        }
        const bool hand = word_waiters(word) > word_handed(word);
        if (slot.word.compare_exchange_weak(word, word + (hand ? kHandedOne : 1),
                                            std::memory_order_acq_rel, std::memory_order_acquire)) {
            if (hand) {
                slot.wake_sequence.fetch_add(1, std::memory_order_release);
                wake_one_waiter(slot);
            }
            return true;
        }
    }
}

enum class Look { Taken, Closed, Block };

// A registered waiter's look at the word: takes a handed count (open or
// closed since: a release right before a close still arrives) or a free
// one, unregistering in the same step.
Look look_as_waiter(std::atomic<SemaphoreWord> &semaphore, SemaphoreWord identity) {
    SemaphoreWord word = semaphore.load(std::memory_order_acquire);
    for (;;) {
        SemaphoreWord desired;
        if (word_handed(word) > 0)
            desired = word - kHandedOne - kWaiterOne;
        else if (!names(word, identity))
            desired = word - kWaiterOne;
        else if (word_count(word) > 0)
            desired = word - 1 - kWaiterOne;
        else
            return Look::Block;
        const bool took = word_handed(word) > 0 || names(word, identity);
        if (semaphore.compare_exchange_weak(word, desired, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
            return took ? Look::Taken : Look::Closed;
    }
}

// Leaves the waiters at a time-out; a count handed meanwhile is taken, since
// handed never exceeds the waiters left.
bool leave_as_waiter(std::atomic<SemaphoreWord> &semaphore) {
    SemaphoreWord word = semaphore.load(std::memory_order_acquire);
    for (;;) {
        const bool take = word_handed(word) > 0;
        if (semaphore.compare_exchange_weak(word, word - kWaiterOne - (take ? kHandedOne : 0),
                                            std::memory_order_acq_rel, std::memory_order_acquire))
            return take;
    }
}

// Registers as a waiter while the semaphore is open.
bool register_waiter(std::atomic<SemaphoreWord> &semaphore, SemaphoreWord identity) {
    SemaphoreWord word = semaphore.load(std::memory_order_relaxed);
    for (;;) {
        if (!names(word, identity)) return false;
        if (semaphore.compare_exchange_weak(word, word + kWaiterOne, std::memory_order_acq_rel,
                                            std::memory_order_relaxed))
            return true;
    }
}

uint32_t wait_semaphore(Handle handle, uint32_t timeout_ms) {
    const SemaphoreWord identity = identity_of(handle);
    Slot &slot = slot_of(handle);
    const int64_t limit = timeout_ms == kWaitForever
                              ? kNoLimit
                              : now_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    run_wait_pause();
    if (!register_waiter(slot.word, identity)) {
        fail_with(EBADF);
        return kWaitFailed;
    }
    for (;;) {
        // The sequence before the look: a release after it changes it.
        const uint32_t seen = slot.wake_sequence.load(std::memory_order_acquire);
        switch (look_as_waiter(slot.word, identity)) {
        case Look::Taken:
            return kWaitObject0;
        case Look::Closed:
            fail_with(EBADF);
            return kWaitFailed;
        case Look::Block:
            break;
        }
        if (limit != kNoLimit && now_ns() >= limit)
            return leave_as_waiter(slot.word) ? kWaitObject0 : kWaitTimeout;
        futex_wait_until(slot.wake_sequence, seen, limit);
    }
}

// ---- Timer waits --------------------------------------------------------------------

// Only a second thread waiting on the same timer ever finds the lock held
// (the runtime's timer has one waiter, the PLC thread); a timed wait then
// polls for it until its limit.
bool lock_consumers(Slot &slot, uint32_t timeout_ms, int64_t limit) {
    if (timeout_ms == kWaitForever) return pthread_mutex_lock(&slot.consumer_mutex) == 0;
    while (pthread_mutex_trylock(&slot.consumer_mutex) != 0) {
        if (now_ns() >= limit) return false;
        const timespec pause{0, 100000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

uint32_t consume_expiry(Slot &slot, Handle handle, int64_t started, int64_t limit) {
    for (;;) {
        const Setting setting = read_setting(slot);
        if (slot.live_generation.load(std::memory_order_acquire) != handle_generation(handle)) {
            fail_with(EBADF);
            return kWaitFailed;
        }
        if (setting.sequence != slot.consumed_sequence) { // armed again: its own grid
            slot.consumed_sequence = setting.sequence;
            slot.next_ns = setting.due_ns;
        }
        const int64_t now = now_ns();
        if (slot.next_ns <= now) {
            slot.next_ns = next_after_expiry(slot.next_ns, setting.period_ns, started, now);
            return kWaitObject0;
        }
        if (limit != kNoLimit && now >= limit) return kWaitTimeout;
        futex_wait_until(slot.setting_sequence, setting.sequence,
                         slot.next_ns < limit ? slot.next_ns : limit);
    }
}

uint32_t wait_timer(Handle handle, uint32_t timeout_ms) {
    Slot &slot = slot_of(handle);
    slot.timer_waiters.fetch_add(1, std::memory_order_seq_cst);
    uint32_t result = kWaitFailed;
    if (slot.live_generation.load(std::memory_order_seq_cst) != handle_generation(handle)) {
        fail_with(EBADF);
    } else {
        const int64_t started = now_ns();
        const int64_t limit = timeout_ms == kWaitForever
                                  ? kNoLimit
                                  : started + static_cast<int64_t>(timeout_ms) * 1000000;
        if (!lock_consumers(slot, timeout_ms, limit)) {
            result = kWaitTimeout;
        } else {
            result = consume_expiry(slot, handle, started, limit);
            pthread_mutex_unlock(&slot.consumer_mutex);
        }
    }
    slot.timer_waiters.fetch_sub(1, std::memory_order_release);
    return result;
}

// ---- Thread waits -------------------------------------------------------------------

uint32_t wait_thread(Handle object, uint32_t timeout_ms) {
    Slot *slot = lock_open(object, Kind::Thread);
    if (slot == nullptr) return kWaitFailed;
    const int64_t limit = timeout_ms == kWaitForever
                              ? kNoLimit
                              : now_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    uint32_t result = kWaitTimeout;
    for (;;) {
        if (!still_open(*slot, object)) {
            fail_with(EBADF);
            result = kWaitFailed;
            break;
        }
        if (slot->ended) {
            result = kWaitObject0;
            break;
        }
        if (limit != kNoLimit && now_ns() >= limit) break;
        ++slot->waiters;
        if (limit == kNoLimit) {
            pthread_cond_wait(&slot->changed, &slot->mutex);
        } else {
            timespec at;
            at.tv_sec = static_cast<time_t>(limit / 1000000000);
            at.tv_nsec = static_cast<long>(limit % 1000000000);
            pthread_cond_timedwait(&slot->changed, &slot->mutex, &at);
        }
        --slot->waiters;
    }
    pthread_mutex_unlock(&slot->mutex);
    return result;
}

// Answers a locked, freshly opened slot of the given kind, or null.
Slot *allocate(Kind kind, Handle *handle) {
    uint32_t injected = 0;
    if (take_creation_failure(&injected)) {
        fail_with(static_cast<int>(injected));
        return nullptr;
    }
    pthread_once(&table_once, init_table);
    pthread_mutex_lock(&table_mutex);
    for (uint32_t index = 0; index < kSlotCount; ++index) {
        Slot &slot = slots[index];
        pthread_mutex_lock(&slot.mutex);
        if (idle(slot)) {
            slot.open = true;
            slot.kind = kind;
            slot.ended = false;
            pthread_mutex_unlock(&table_mutex);
            *handle = make_handle(index, slot.generation);
            return &slot;
        }
        pthread_mutex_unlock(&slot.mutex);
    }
    pthread_mutex_unlock(&table_mutex);
    fail_with(EMFILE);
    return nullptr;
}

// Caller holds the slot's mutex and calls wake_after_close once it has let
// go of it. Every waiter then fails (a semaphore's handed counts excepted).
void close_locked(Slot &slot) {
    slot.open = false;
    slot.generation = slot.generation % 0xFFFFFFu + 1;
    switch (slot.kind) {
    case Kind::Semaphore: {
        // Waiters stay registered until they leave, handed counts with them.
        SemaphoreWord word = slot.word.load(std::memory_order_relaxed);
        while (!slot.word.compare_exchange_weak(word, word & (kWaitersMask | kHandedMask),
                                                std::memory_order_acq_rel)) {
        }
        slot.wake_sequence.fetch_add(2, std::memory_order_release);
        break;
    }
    case Kind::Timer:
        slot.live_generation.store(0, std::memory_order_seq_cst);
        publish_setting(slot, kNoLimit, 0);
        break;
    case Kind::Thread:
        pthread_cond_broadcast(&slot.changed);
        break;
    }
}

void wake_after_close(Slot &slot, Kind kind) {
    if (kind == Kind::Semaphore) futex_wake(slot.wake_sequence, INT_MAX);
    if (kind == Kind::Timer) futex_wake(slot.setting_sequence, INT_MAX);
}

} // namespace

// ---- Public operations ------------------------------------------------------------------

uint32_t last_error() { return thread_last_error; }

Handle semaphore_create(int32_t initial_count, int32_t maximum_count) {
    if (maximum_count <= 0 || maximum_count > kMaximumSemaphoreCount || initial_count < 0 ||
        initial_count > maximum_count) {
        fail_with(EINVAL);
        return nullptr;
    }
    Handle handle = nullptr;
    Slot *slot = allocate(Kind::Semaphore, &handle);
    if (slot == nullptr) return nullptr;
    slot->maximum.store(maximum_count, std::memory_order_relaxed);
    slot->word.store(open_semaphore_word(slot->generation, initial_count),
                     std::memory_order_release);
    pthread_mutex_unlock(&slot->mutex);
    return handle;
}

// The PLC thread releases on every cycle, so the two common cases stay a
// few instructions: a count added while nobody waits, and a raise refused
// because one is still pending. The word then names the semaphore with
// no waiter and no handed count; everything else takes the full path.
bool semaphore_release(Handle semaphore) {
    const SemaphoreWord identity = identity_of(semaphore);
    if (identity != 0) {
        Slot &slot = slot_of(semaphore);
        SemaphoreWord word = slot.word.load(std::memory_order_acquire);
        if ((word & ~kCountMask) == identity) {
            const bool full = word_count(word) >=
                              static_cast<uint32_t>(slot.maximum.load(std::memory_order_relaxed));
            // Refused as an exchange of the word with itself, as on the full
            // path, so that the pending count's taker sees the caller's writes.
            if (slot.word.compare_exchange_strong(word, full ? word : word + 1,
                                                  std::memory_order_acq_rel,
                                                  std::memory_order_acquire)) {
                if (!full) return true;
                fail_with(EOVERFLOW);
                return false;
            }
        }
    }
    return release_semaphore(semaphore);
}

namespace {

// A semaphore is recognised by its word, a timer by its live generation,
// both without a lock; anything else is a thread or nothing.
[[gnu::noinline]] uint32_t wait_for_any(Handle object, uint32_t timeout_ms) {
    switch (try_take_semaphore(object)) { // checks the handle's value first
    case Fast::Done:
        return kWaitObject0;
    case Fast::Refused:
        if (timeout_ms == 0) return kWaitTimeout;
        return wait_semaphore(object, timeout_ms);
    case Fast::Slow:
        break;
    }
    if (!plausible(object)) {
        fail_with(EBADF);
        return kWaitFailed;
    }
    if (slot_of(object).live_generation.load(std::memory_order_acquire) ==
        handle_generation(object))
        return wait_timer(object, timeout_ms);
    return wait_thread(object, timeout_ms);
}

} // namespace

// The PLC thread tries semaphores on every cycle: a try that finds a free
// count, or finds none, answers here; every other wait takes the full path.
uint32_t wait_for(Handle object, uint32_t timeout_ms) {
    const SemaphoreWord identity = identity_of(object);
    if (identity != 0) {
        std::atomic<SemaphoreWord> &semaphore = slot_of(object).word;
        SemaphoreWord word = semaphore.load(std::memory_order_relaxed);
        if (names(word, identity)) {
            if (word_count(word) == 0) {
                if (timeout_ms == 0) return kWaitTimeout;
            } else if (semaphore.compare_exchange_strong(word, word - 1, std::memory_order_acquire,
                                                         std::memory_order_relaxed)) {
                return kWaitObject0;
            }
        }
    }
    return wait_for_any(object, timeout_ms);
}

Handle timer_create(const char *name) {
    (void)name; // names only matter between processes, which this backend does not share
    Handle handle = nullptr;
    Slot *slot = allocate(Kind::Timer, &handle);
    if (slot == nullptr) return nullptr;
    publish_setting(*slot, kNoLimit, 0);
    slot->live_generation.store(slot->generation, std::memory_order_release);
    pthread_mutex_unlock(&slot->mutex);
    return handle;
}

// A non-negative due time is an absolute time on Windows; every such value
// the runtime produces lies in the past, so it expires at once here.
bool timer_set(Handle timer, int64_t due_100ns, int32_t period_ms) {
    uint32_t injected = 0;
    if (take_timer_set_failure(&injected)) {
        fail_with(static_cast<int>(injected));
        return false;
    }
    if (period_ms < 0) {
        fail_with(EINVAL);
        return false;
    }
    Slot *slot = lock_open(timer, Kind::Timer);
    if (slot == nullptr) return false;
    const int64_t now = now_ns();
    int64_t delay_ns = 0;
    if (due_100ns < 0) {
        const int64_t units = -(due_100ns + 1) + 1; // no overflow at INT64_MIN
        delay_ns = units > (INT64_MAX - 1 - now) / 100 ? INT64_MAX - 1 - now : units * 100;
    }
    publish_setting(*slot, now + delay_ns, static_cast<int64_t>(period_ms) * 1000000);
    pthread_mutex_unlock(&slot->mutex);
    futex_wake(slot->setting_sequence, INT_MAX);
    return true;
}

bool timer_close(Handle timer) {
    Slot *slot = lock_open(timer, Kind::Timer);
    if (slot == nullptr) return false;
    close_locked(*slot);
    pthread_mutex_unlock(&slot->mutex);
    wake_after_close(*slot, Kind::Timer);
    return true;
}

void request_timer_resolution_1ms() {}

Handle thread_create(void (*body)()) {
    Handle handle = nullptr;
    Slot *slot = allocate(Kind::Thread, &handle);
    if (slot == nullptr) return nullptr;
    auto *start = new (std::nothrow) ThreadStart{body, handle};
    const int error = start == nullptr
                          ? ENOMEM
                          : pthread_create(&slot->thread, nullptr, thread_trampoline, start);
    if (error != 0) {
        delete start;
        close_locked(*slot);
        pthread_mutex_unlock(&slot->mutex);
        fail_with(error);
        return nullptr;
    }
    pthread_mutex_unlock(&slot->mutex);
    return handle;
}

// A thread's timer slack (50 us by default) lets the kernel defer its
// wake-ups to batch them with others; for the PLC thread that is pure
// lateness, so ask for the minimum. Best effort: the call cannot hurt.
void thread_tune_for_cyclic_task() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

void defer_wake_ups(bool on) {
    if (!on) flush_wake_ups();
    deferred.on = on;
}

void flush_wake_ups() {
    for (uint32_t i = 0; i < deferred.count; ++i)
        futex_wake(deferred.slots[i]->wake_sequence, INT_MAX);
    deferred.count = 0;
}

void thread_set_name(const char *name) { pthread_setname_np(pthread_self(), name); }

uint64_t thread_native(Handle thread) {
    Slot *slot = lock_open(thread, Kind::Thread);
    if (slot == nullptr) return 0;
    static_assert(sizeof(pthread_t) <= sizeof(uint64_t));
    uint64_t native = 0;
    if (!slot->ended) std::memcpy(&native, &slot->thread, sizeof slot->thread);
    pthread_mutex_unlock(&slot->mutex);
    return native;
}

bool handle_close(Handle object) {
    Slot *slot = lock_open_any(object);
    if (slot == nullptr) return false;
    const Kind kind = slot->kind;
    const bool ended = slot->ended;
    const pthread_t thread = slot->thread;
    close_locked(*slot);
    pthread_mutex_unlock(&slot->mutex);
    wake_after_close(*slot, kind);
    // An ended thread is joined so nothing of it outlives the handle; a
    // running one goes on detached, as a closed Win32 thread handle does.
    if (kind == Kind::Thread) {
        if (ended)
            pthread_join(thread, nullptr);
        else
            pthread_detach(thread);
    }
    return true;
}

// ---- Locks ---------------------------------------------------------------------------

static_assert(sizeof(pthread_mutex_t) <= sizeof(CriticalSection::storage));

void critical_section_init(CriticalSection *cs) {
    pthread_mutex_init(new (cs->storage) pthread_mutex_t, nullptr);
}

void critical_section_enter(CriticalSection *cs) {
    pthread_mutex_lock(reinterpret_cast<pthread_mutex_t *>(cs->storage));
}

void critical_section_leave(CriticalSection *cs) {
    pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t *>(cs->storage));
}

void critical_section_delete(CriticalSection *cs) {
    pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t *>(cs->storage));
}

int32_t interlocked_compare_exchange(int32_t volatile *target, int32_t desired, int32_t expected) {
    __atomic_compare_exchange_n(target, &expected, desired, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return expected;
}

// ---- Time ------------------------------------------------------------------------------

namespace {
// The zone fields of the time-of-day record, taken once: the cycle reads the
// time every tick and must not take the C library's zone lock each time, so
// a change to or from daylight-saving time during a run does not show here.
// As in msvcrt, the offset is the standard one; daylight saving shows only
// in the flag.
struct ZoneFields {
    int16_t minutes_west;
    int16_t dst;
};

ZoneFields zone_fields() {
    static const ZoneFields fields = [] {
        tzset();
        const time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        return ZoneFields{static_cast<int16_t>(::timezone / 60),
                          static_cast<int16_t>(local.tm_isdst > 0 ? 1 : 0)};
    }();
    return fields;
}
} // namespace

void time_of_day(TimeOfDay *out) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const ZoneFields zone = zone_fields();
    out->time = static_cast<int32_t>(now.tv_sec);
    out->millitm = static_cast<uint16_t>(now.tv_nsec / 1000000);
    out->timezone = zone.minutes_west;
    out->dstflag = zone.dst;
}

int64_t monotonic_ns() { return now_ns(); }

// ---- The working directory's claim -----------------------------------------------
// A record lock (fcntl) over the whole file: F_GETLK names the holder from
// the kernel itself. Record locks belong to the process, and closing any
// descriptor of the file drops them, so nothing else opens this file.

namespace {
int claim_fd = -1; // the claimed lock file; control thread only

struct flock whole_file_lock(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}
} // namespace

bool directory_claim(const char *lock_file, long *holder) {
    *holder = 0;
    if (claim_fd >= 0) return true;
    const int fd = open(lock_file, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return true;
    // A holder that ends between the two calls leaves the lock free: again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct flock lock = whole_file_lock(F_WRLCK);
        if (fcntl(fd, F_SETLK, &lock) == 0) {
            claim_fd = fd;
            char text[24];
            const int length =
                std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
            if (ftruncate(fd, 0) == 0 && length > 0) {
                [[maybe_unused]] const ssize_t written =
                    pwrite(fd, text, static_cast<size_t>(length), 0);
            }
            return true;
        }
        if (errno != EACCES && errno != EAGAIN) break; // no locks here (ENOLCK): unguarded
        struct flock probe = whole_file_lock(F_WRLCK);
        if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
            *holder = static_cast<long>(probe.l_pid);
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

void directory_release() {
    if (claim_fd < 0) return;
    close(claim_fd);
    claim_fd = -1;
}

} // namespace korvel1::platform
