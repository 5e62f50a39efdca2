// POSIX backend of the platform layer (Linux): semaphores, auto-reset
// periodic timers and thread handles built on pthread mutexes and
// condition variables over CLOCK_MONOTONIC.
//
// Sections: error reporting; the object table; timers, threads and waiting
// inside the layer; the public operations (semaphores, timers, threads,
// waits); locks; time.
//
// Objects live in a fixed table of slots. A handle is (generation << 8 |
// slot): closing a slot bumps its generation and wakes every thread blocked
// on it, so a blocked wait fails promptly and a stale handle never reaches
// the object that later reuses the slot. Slot memory is never freed, and a
// slot is reused only once every thread that waited on it has left.
//
// A semaphore released while threads are blocked on it hands the count to
// one of them at once, as Win32 does: a release followed at once by a close
// (the stop waking a host waiting for debug data) still reaches the waiter.
//
// A semaphore's count, its blocked waiters, its generation and whether it is
// open also sit in one atomic word, so that a try (time limit 0) and a
// release that find nobody blocked take neither the slot's lock nor the
// clock: those are the PLC thread's operations in every cycle. A thread
// about to block registers in the word first, under the slot's lock, so a
// release that sees a waiter takes the slow path and the lock, and no
// wake-up is lost.
#include <ctime>
#include <pthread.h>
#include <sys/prctl.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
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

// ---- The semaphore word -----------------------------------------------------------
// bits 0..23 count, 24..38 blocked waiters, 39 open, 40..63 generation.
// The count changes by compare-exchange only (acquire on a take, release on
// a give), so that a take or give never lands on a closed or reused slot.
// Waiters are added and removed under the slot's lock; creation stores the
// whole word under it, and close clears everything but the waiters.
using SemaphoreWord = uint64_t;
constexpr SemaphoreWord kCountMask = (SemaphoreWord{1} << 24) - 1;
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
constexpr bool word_has_waiters(SemaphoreWord word) { return (word & kWaitersMask) != 0; }

struct Slot {
    pthread_mutex_t mutex;
    pthread_cond_t changed; // broadcast on release, arming, thread end and close
    uint32_t generation;    // part of every handle to this slot; bumped on close
    bool open;
    Kind kind;
    // Semaphore: count + handed never exceeds maximum. The count and the
    // blocked waiters live in the word; open and generation are mirrored
    // there (written together under the lock).
    std::atomic<SemaphoreWord> word;
    int32_t maximum;
    int32_t handed;  // counts released to blocked waiters, not yet taken; under the lock
    int32_t waiters; // threads blocked in wait_for on a timer or thread slot
    // Timer: at most one expiry pending; deadlines on an absolute grid.
    bool armed;
    bool pending;
    int64_t deadline_ns;
    int64_t period_ns;
    // Thread.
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

// Locks and answers the slot of an open object of the given kind (any kind
// when kind is null), or null with the error set when the handle names none.
Slot *lock_open(Handle handle, const Kind *kind) {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0 || (value >> 8) > 0xFFFFFFu) {
        fail_with(EBADF);
        return nullptr;
    }
    pthread_once(&table_once, init_table);
    Slot &slot = slots[value & 0xFF];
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
           !word_has_waiters(slot.word.load(std::memory_order_relaxed));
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
            slot.maximum = slot.handed = 0;
            slot.armed = slot.pending = false;
            slot.deadline_ns = slot.period_ns = 0;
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

// Caller holds the slot's mutex. Wakes every waiter, which then fails.
void close_locked(Slot &slot) {
    slot.open = false;
    slot.generation = slot.generation % 0xFFFFFFu + 1;
    if (slot.kind == Kind::Semaphore) {
        // Waiters stay registered until they leave; the count goes.
        SemaphoreWord word = slot.word.load(std::memory_order_relaxed);
        while (!slot.word.compare_exchange_weak(word, word & kWaitersMask,
                                                std::memory_order_acq_rel)) {
        }
    }
    pthread_cond_broadcast(&slot.changed);
}

// ---- Timers ---------------------------------------------------------------------

int64_t now_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Turns a passed deadline into the one pending expiry. Periods keep their
// absolute grid: after an overrun the next deadline is the first grid point
// after now, so missed periods give no burst and no drift.
void fire_due_expiry(Slot &slot, int64_t now) {
    if (!slot.armed || now < slot.deadline_ns) return;
    slot.pending = true;
    if (slot.period_ns == 0) {
        slot.armed = false;
        return;
    }
    const int64_t missed = (now - slot.deadline_ns) / slot.period_ns + 1;
    slot.deadline_ns += missed * slot.period_ns;
}

timespec to_timespec(int64_t ns) {
    timespec at;
    at.tv_sec = static_cast<time_t>(ns / 1000000000);
    at.tv_nsec = static_cast<long>(ns % 1000000000);
    return at;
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

// ---- Waiting ------------------------------------------------------------------------

// Takes one count if there is one; word is a recent value of the word.
bool take_count(std::atomic<SemaphoreWord> &semaphore, SemaphoreWord word) {
    while (word_count(word) > 0) {
        if (semaphore.compare_exchange_weak(word, word - 1, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            return true;
    }
    return false;
}

enum class Fast { Done, Refused, Slow };

// The part of the word that names an open semaphore of the handle's
// generation; 0 for a value that cannot be a handle.
SemaphoreWord identity_of(Handle handle) {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0 || (value >> 8) > 0xFFFFFFu) return 0;
    return open_semaphore_word(static_cast<uint32_t>(value >> 8), 0);
}

bool names(SemaphoreWord word, SemaphoreWord identity) {
    return (word & ~(kCountMask | kWaitersMask)) == identity;
}

Slot &slot_of(Handle handle) { return slots[reinterpret_cast<uintptr_t>(handle) & 0xFF]; }

// A try without the lock or the clock. The compare-exchange includes the
// generation, so a count is never taken from an object that reused the slot.
// A closed or stale handle, or another kind of object, takes the slow path.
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

// A release that finds nobody blocked; with a waiter it takes the slow path,
// which hands the count over under the lock.
Fast release_semaphore_fast(Handle handle) {
    const SemaphoreWord identity = identity_of(handle);
    if (identity == 0) return Fast::Slow;
    Slot &slot = slot_of(handle);
    SemaphoreWord word = slot.word.load(std::memory_order_acquire);
    for (;;) {
        if (!names(word, identity) || word_has_waiters(word)) return Fast::Slow;
        // maximum is written before the word is published open (release) and
        // stays while the object is open; the acquire load orders the read.
        if (word_count(word) >= static_cast<uint32_t>(slot.maximum)) return Fast::Refused;
        if (slot.word.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
            return Fast::Done;
    }
}

// A wait that was under way when the deadline fell due took that expiry,
// however late its thread got to run (as a Win32 wait is satisfied when the
// timer fires); a later grid point that has passed since is then the one
// pending expiry, so a thread scheduled late loses no cycle.
bool take_timer_locked(Slot &slot, int64_t wait_started) {
    const int64_t now = now_ns();
    if (slot.armed && !slot.pending && wait_started < slot.deadline_ns && slot.deadline_ns <= now) {
        if (slot.period_ns == 0) {
            slot.armed = false;
        } else {
            slot.deadline_ns += slot.period_ns;
            fire_due_expiry(slot, now);
        }
        return true;
    }
    fire_due_expiry(slot, now);
    if (!slot.pending) return false;
    slot.pending = false;
    return true;
}

// True when the object can be taken now; takes it.
bool take_locked(Slot &slot, int64_t wait_started) {
    switch (slot.kind) {
    case Kind::Semaphore:
        return take_count(slot.word, slot.word.load(std::memory_order_relaxed));
    case Kind::Timer:
        return take_timer_locked(slot, wait_started);
    case Kind::Thread:
        return slot.ended;
    }
    return false;
}

// The earliest moment at which the object's state may change by itself.
int64_t next_change_ns(const Slot &slot, int64_t limit_ns) {
    if (slot.kind == Kind::Timer && slot.armed && slot.deadline_ns < limit_ns)
        return slot.deadline_ns;
    return limit_ns;
}

constexpr int64_t kNoLimit = INT64_MAX;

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
    slot->maximum = maximum_count;
    slot->word.store(open_semaphore_word(slot->generation, initial_count),
                     std::memory_order_release);
    pthread_mutex_unlock(&slot->mutex);
    return handle;
}

namespace {

// Kept out of line, so that the fast paths stay short.
[[gnu::noinline]] bool release_under_lock(Handle semaphore) {
    Slot *slot = lock_open(semaphore, Kind::Semaphore);
    if (slot == nullptr) return false;
    // Waiters register and leave only under the lock, so their number holds
    // while it is held; the count may still drop (a try) or, once nobody
    // waits, rise (a fast release): hence the compare-exchange.
    bool released = false;
    SemaphoreWord word = slot->word.load(std::memory_order_relaxed);
    const int32_t waiters = static_cast<int32_t>((word & kWaitersMask) >> kWaitersShift);
    for (;;) {
        if (static_cast<int32_t>(word_count(word)) + slot->handed >= slot->maximum) break;
        if (waiters > slot->handed) {
            ++slot->handed;
            released = true;
            break;
        }
        if (slot->word.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
            released = true;
            break;
        }
    }
    if (released && waiters > 0) pthread_cond_broadcast(&slot->changed);
    pthread_mutex_unlock(&slot->mutex);
    if (!released) fail_with(EOVERFLOW);
    return released;
}

// Blocked waiters of a semaphore are counted in its word (where a release
// looks for them), those of other objects in the slot. Under the lock.
void register_waiter(Slot &slot) {
    if (slot.kind == Kind::Semaphore)
        slot.word.fetch_add(kWaiterOne, std::memory_order_acq_rel);
    else
        ++slot.waiters;
}

void unregister_waiter(Slot &slot) {
    if (slot.kind == Kind::Semaphore)
        slot.word.fetch_sub(kWaiterOne, std::memory_order_acq_rel);
    else
        --slot.waiters;
}

[[gnu::noinline]] uint32_t wait_under_lock(Handle object, uint32_t timeout_ms) {
    Slot *slot = lock_open_any(object);
    if (slot == nullptr) return kWaitFailed;
    // The clock only where it matters: a timer's take and a finite limit.
    const bool timed = slot->kind == Kind::Timer || timeout_ms != kWaitForever;
    const int64_t started = timed ? now_ns() : 0;
    const int64_t limit = timeout_ms == kWaitForever
                              ? kNoLimit
                              : started + static_cast<int64_t>(timeout_ms) * 1000000;
    uint32_t result = kWaitTimeout;
    bool waited = false; // only a thread that was blocked may take a handed count
    for (;;) {
        if (waited && slot->handed > 0) { // released to a waiter, closed or not since
            --slot->handed;
            result = kWaitObject0;
            break;
        }
        if (!still_open(*slot, object)) {
            fail_with(EBADF);
            result = kWaitFailed;
            break;
        }
        if (take_locked(*slot, started)) {
            result = kWaitObject0;
            break;
        }
        const int64_t wake = next_change_ns(*slot, limit);
        if (wake != kNoLimit && now_ns() >= limit) break; // time-out
        register_waiter(*slot);
        // A fast release between the take above and the registration saw no
        // waiter and left its count in the word: take it here.
        if (slot->kind == Kind::Semaphore && take_locked(*slot, started)) {
            unregister_waiter(*slot);
            result = kWaitObject0;
            break;
        }
        if (wake == kNoLimit) {
            pthread_cond_wait(&slot->changed, &slot->mutex);
        } else {
            const timespec at = to_timespec(wake);
            pthread_cond_timedwait(&slot->changed, &slot->mutex, &at);
        }
        // Every leaving waiter looks at handed first, so handed never
        // exceeds the waiters left and no handed count is stranded.
        unregister_waiter(*slot);
        waited = true;
    }
    pthread_mutex_unlock(&slot->mutex);
    return result;
}

} // namespace

bool semaphore_release(Handle semaphore) {
    switch (release_semaphore_fast(semaphore)) {
    case Fast::Done:
        return true;
    case Fast::Refused:
        fail_with(EOVERFLOW);
        return false;
    case Fast::Slow:
        break;
    }
    return release_under_lock(semaphore);
}

uint32_t wait_for(Handle object, uint32_t timeout_ms) {
    if (timeout_ms == 0) {
        switch (try_take_semaphore(object)) {
        case Fast::Done:
            return kWaitObject0;
        case Fast::Refused:
            return kWaitTimeout;
        case Fast::Slow:
            break;
        }
    }
    return wait_under_lock(object, timeout_ms);
}

Handle timer_create(const char *name) {
    (void)name; // names only matter between processes, which this backend does not share
    Handle handle = nullptr;
    Slot *slot = allocate(Kind::Timer, &handle);
    if (slot == nullptr) return nullptr;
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
        delay_ns = units > (INT64_MAX - now) / 100 ? INT64_MAX - now : units * 100;
    }
    slot->deadline_ns = now + delay_ns;
    slot->period_ns = static_cast<int64_t>(period_ms) * 1000000;
    slot->armed = true;
    slot->pending = false;
    pthread_cond_broadcast(&slot->changed);
    pthread_mutex_unlock(&slot->mutex);
    return true;
}

bool timer_close(Handle timer) {
    Slot *slot = lock_open(timer, Kind::Timer);
    if (slot == nullptr) return false;
    close_locked(*slot);
    pthread_mutex_unlock(&slot->mutex);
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
    const bool is_thread = slot->kind == Kind::Thread;
    const bool ended = slot->ended;
    const pthread_t thread = slot->thread;
    close_locked(*slot);
    pthread_mutex_unlock(&slot->mutex);
    // An ended thread is joined so nothing of it outlives the handle; a
    // running one goes on detached, as a closed Win32 thread handle does.
    if (is_thread) {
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

} // namespace korvel1::platform
