// Win32 backend of the platform layer: thin calls into the Windows kernel,
// the multimedia timer service and msvcrt.
//
// Three places go beyond a plain call:
// - timer_create: the timer bears the name "WaitableTimer", but a name that
//   already exists (another PLC process, or another test run at the same
//   time) would share one auto-reset timer between two PLCs, each stealing
//   the other's expiries; then the timer is created unnamed.
// - periods: a periodic Win32 timer catches up after an overrun, expiring
//   again at once for every period missed. The backend therefore arms every
//   expiry as a one-shot and, each time a wait consumes one, re-arms the
//   next point of an absolute grid: at most one pending expiry, no burst, no
//   drift. A thread that was already waiting when an expiry fell due took
//   that expiry, however late it got to run; a grid point that passed while
//   it was on its way is the one pending expiry.
//   Anyone may wait on the exported timer handle, though, and an expiry that
//   another waiter consumes never reaches the grid. The backend's own waits
//   on a timer are therefore bounded: when an armed expiry has been due for
//   a few periods and no wait of ours saw it, the wait takes it as its own
//   and moves the grid on, so the PLC loses that expiry's lateness at most,
//   never its cycling.
// - timer_close: a wait that is already blocked on a timer is not released
//   by CloseHandle (it would return only at the next expiry, or never), so
//   the timer is first set to expire at once, which ends that wait.
// windows.h first: mmsystem.h needs its types.
#include <windows.h>

#include <mmsystem.h>
#include <sys/timeb.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/fault_injection.h"
#include "platform/platform.h"

namespace korvel1::platform {

namespace {

bool injected_creation_failure() {
    uint32_t code = 0;
    if (!take_creation_failure(&code)) return false;
    SetLastError(code);
    return true;
}

DWORD WINAPI thread_trampoline(LPVOID body) {
    reinterpret_cast<void (*)()>(body)();
    return 0;
}

CRITICAL_SECTION *as_win32(CriticalSection *cs) {
    return reinterpret_cast<CRITICAL_SECTION *>(cs->storage);
}

// ---- The grid of periodic timers ---------------------------------------------------

int64_t now_100ns() { return monotonic_ns() / 100; }

struct TimerGrid {
    HANDLE timer;         // null: free entry
    int64_t period_100ns; // 0: one-shot
    int64_t next_due;     // monotonic 100 ns: the expiry armed or pending
    int64_t armed_at;     // monotonic 100 ns of the last timer_set
    bool pending;         // armed at once: next_due has passed and stands pending
    bool outstanding;     // next_due is armed and no wait of ours has taken it yet
};

// How long an armed expiry may stay unseen past its due time before our wait
// takes it as consumed by another waiter. Generous enough that an expiry
// merely delivered late is nearly always seen first; either way one cycle
// runs for it.
constexpr int64_t kStallMinimum100ns = 100000; // 10 ms
constexpr int64_t stall_slack(const TimerGrid &grid) {
    return grid.period_100ns * 2 > kStallMinimum100ns ? grid.period_100ns * 2 : kStallMinimum100ns;
}

constexpr int kMaxTimers = 16;
TimerGrid grids[kMaxTimers];
SRWLOCK grid_lock = SRWLOCK_INIT; // guards grids; held only around a few calls

// Under grid_lock.
TimerGrid *find_grid(HANDLE timer) {
    for (TimerGrid &grid : grids)
        if (grid.timer == timer) return &grid;
    return nullptr;
}

// The timer field is also read without the lock, so that a wait on anything
// but a timer (every cycle's semaphore tries) never takes grid_lock.
void publish_grid_timer(TimerGrid &grid, HANDLE timer) {
    std::atomic_ref<HANDLE>(grid.timer).store(timer, std::memory_order_release);
}

bool is_tracked_timer(HANDLE object) {
    if (object == nullptr) return false;
    for (TimerGrid &grid : grids)
        if (std::atomic_ref<HANDLE>(grid.timer).load(std::memory_order_acquire) == object)
            return true;
    return false;
}

bool arm_one_shot(HANDLE timer, int64_t due_100ns) {
    LARGE_INTEGER due;
    due.QuadPart = due_100ns;
    return SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != 0;
}

void skip_to_first_point_after(TimerGrid &grid, int64_t now) {
    if (grid.next_due <= now)
        grid.next_due += ((now - grid.next_due) / grid.period_100ns + 1) * grid.period_100ns;
}

// Under grid_lock: arms next_due of a periodic timer, at once when it has
// already passed.
void arm_next_point(TimerGrid &grid, int64_t now) {
    grid.pending = grid.next_due <= now;
    grid.outstanding = true;
    arm_one_shot(grid.timer, grid.pending ? 0 : -(grid.next_due - now));
}

// After a wait that began at wait_started consumed an expiry of a periodic
// timer: arm the next one. An arming made after this wake belongs to its
// caller and is left alone.
void advance_grid(HANDLE timer, int64_t wait_started, int64_t woke_at) {
    AcquireSRWLockExclusive(&grid_lock);
    TimerGrid *grid = find_grid(timer);
    if (grid != nullptr && grid->period_100ns > 0 && grid->armed_at <= woke_at) {
        const int64_t now = now_100ns();
        if (!grid->pending && wait_started < grid->next_due) {
            // The wait was under way when next_due fell due: it took that one.
            grid->next_due += grid->period_100ns;
        } else {
            // It took the pending expiry: every later point up to now was
            // coalesced into it.
            skip_to_first_point_after(*grid, now);
        }
        arm_next_point(*grid, now);
    } else if (grid != nullptr && grid->armed_at <= woke_at) {
        grid->outstanding = false; // a one-shot has no next point
    }
    ReleaseSRWLockExclusive(&grid_lock);
}

// Under grid_lock: the time until our wait must look again, in whole
// milliseconds, or INFINITE when nothing of ours is outstanding.
DWORD stall_check_ms(HANDLE timer) {
    AcquireSRWLockShared(&grid_lock);
    const TimerGrid *grid = find_grid(timer);
    DWORD slice = INFINITE;
    if (grid != nullptr && grid->outstanding) {
        const int64_t left = grid->next_due + stall_slack(*grid) - now_100ns();
        slice = left <= 0 ? 0 : static_cast<DWORD>((left + 9999) / 10000);
    }
    ReleaseSRWLockShared(&grid_lock);
    return slice;
}

enum class Stall { none, taken, closed };

// After a bounded wait of ours timed out: when the armed expiry has been due
// for longer than the slack, someone else consumed it. Take it as ours and
// arm the next point (re-arming also drops an expiry that comes in now).
Stall take_stalled_expiry(HANDLE timer) {
    AcquireSRWLockExclusive(&grid_lock);
    TimerGrid *grid = find_grid(timer);
    Stall result = Stall::closed;
    if (grid != nullptr) {
        const int64_t now = now_100ns();
        result = Stall::none;
        if (grid->outstanding && grid->next_due + stall_slack(*grid) <= now) {
            result = Stall::taken;
            if (grid->period_100ns > 0) {
                skip_to_first_point_after(*grid, now);
                arm_next_point(*grid, now);
            } else {
                grid->outstanding = false;
                CancelWaitableTimer(timer);
            }
        }
    }
    ReleaseSRWLockExclusive(&grid_lock);
    return result;
}

// A wait on one of our timers, in slices that end when an expiry stalls.
DWORD wait_for_timer(HANDLE timer, uint32_t timeout_ms) {
    const int64_t started = now_100ns();
    for (;;) {
        DWORD remaining = INFINITE;
        if (timeout_ms != INFINITE) {
            const int64_t spent_ms = (now_100ns() - started) / 10000;
            remaining = spent_ms >= timeout_ms ? 0 : static_cast<DWORD>(timeout_ms - spent_ms);
        }
        const DWORD slice = stall_check_ms(timer);
        const bool caller_bound = remaining <= slice;
        const DWORD status = WaitForSingleObject(timer, caller_bound ? remaining : slice);
        if (status == WAIT_OBJECT_0) {
            advance_grid(timer, started, now_100ns());
            return status;
        }
        if (status != WAIT_TIMEOUT) return status;
        switch (take_stalled_expiry(timer)) {
        case Stall::taken:
            return WAIT_OBJECT_0;
        case Stall::closed:
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        case Stall::none:
            break;
        }
        if (caller_bound) return status;
    }
}

} // namespace

uint32_t last_error() { return GetLastError(); }

Handle semaphore_create(int32_t initial_count, int32_t maximum_count) {
    if (injected_creation_failure()) return nullptr;
    return CreateSemaphoreA(nullptr, initial_count, maximum_count, nullptr);
}

bool semaphore_release(Handle semaphore) { return ReleaseSemaphore(semaphore, 1, nullptr) != 0; }

uint32_t wait_for(Handle object, uint32_t timeout_ms) {
    if (is_tracked_timer(object)) return wait_for_timer(object, timeout_ms);
    return WaitForSingleObject(object, timeout_ms);
}

Handle timer_create(const char *name) {
    if (injected_creation_failure()) return nullptr;
    HANDLE timer = CreateWaitableTimerA(nullptr, FALSE, name);
    if (timer != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(timer);
        timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
    }
    if (timer == nullptr) return nullptr;
    AcquireSRWLockExclusive(&grid_lock);
    TimerGrid *grid = find_grid(nullptr);
    if (grid != nullptr) {
        *grid = TimerGrid{nullptr, 0, 0, 0, false, false};
        publish_grid_timer(*grid, timer);
    }
    ReleaseSRWLockExclusive(&grid_lock);
    if (grid == nullptr) { // more timers than the grid tracks: refuse rather than burst
        CloseHandle(timer);
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    return timer;
}

bool timer_set(Handle timer, int64_t due_100ns, int32_t period_ms) {
    uint32_t code = 0;
    if (take_timer_set_failure(&code)) {
        SetLastError(code);
        return false;
    }
    if (period_ms < 0 || timer == nullptr) {
        SetLastError(timer == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return false;
    }
    AcquireSRWLockExclusive(&grid_lock);
    TimerGrid *grid = find_grid(timer);
    bool armed = false;
    if (grid == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
    } else {
        const int64_t now = now_100ns();
        armed = arm_one_shot(timer, due_100ns);
        if (armed) {
            grid->period_100ns = static_cast<int64_t>(period_ms) * 10000;
            grid->next_due = due_100ns < 0 ? now - due_100ns : now;
            grid->armed_at = now;
            grid->pending = false;
            grid->outstanding = true;
        }
    }
    ReleaseSRWLockExclusive(&grid_lock);
    return armed;
}

bool timer_close(Handle timer) {
    if (timer == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    AcquireSRWLockExclusive(&grid_lock);
    if (TimerGrid *grid = find_grid(timer)) publish_grid_timer(*grid, nullptr);
    ReleaseSRWLockExclusive(&grid_lock);
    arm_one_shot(timer, 0);
    return CloseHandle(timer) != 0;
}

void request_timer_resolution_1ms() { timeBeginPeriod(1); }

Handle thread_create(void (*body)()) {
    if (injected_creation_failure()) return nullptr;
    return CreateThread(nullptr, 0, thread_trampoline, reinterpret_cast<LPVOID>(body), 0, nullptr);
}

void thread_tune_for_cyclic_task() {}

// SetThreadDescription is not in the kernel32 of every supported Windows.
// ReleaseSemaphore wakes in the kernel; there is nothing to defer.
void defer_wake_ups(bool) {}
void flush_wake_ups() {}

void thread_set_name(const char *) {}

uint64_t thread_native(Handle thread) {
    if (thread == nullptr || WaitForSingleObject(thread, 0) != WAIT_TIMEOUT) return 0;
    return reinterpret_cast<uintptr_t>(thread);
}

bool handle_close(Handle object) {
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return CloseHandle(object) != 0;
}

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(CriticalSection::storage));

void critical_section_init(CriticalSection *cs) { InitializeCriticalSection(as_win32(cs)); }
void critical_section_enter(CriticalSection *cs) { EnterCriticalSection(as_win32(cs)); }
void critical_section_leave(CriticalSection *cs) { LeaveCriticalSection(as_win32(cs)); }
void critical_section_delete(CriticalSection *cs) { DeleteCriticalSection(as_win32(cs)); }

int32_t interlocked_compare_exchange(int32_t volatile *target, int32_t desired, int32_t expected) {
    static_assert(sizeof(LONG) == sizeof(int32_t));
    return InterlockedCompareExchange(reinterpret_cast<LONG volatile *>(target), desired, expected);
}

void time_of_day(TimeOfDay *out) {
    static_assert(sizeof(__timeb32) == sizeof(TimeOfDay));
    __timeb32 raw;
    _ftime32(&raw);
    out->time = raw.time;
    out->millitm = raw.millitm;
    out->timezone = raw.timezone;
    out->dstflag = raw.dstflag;
}

int64_t monotonic_ns() {
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return static_cast<int64_t>(static_cast<long double>(counter.QuadPart) * 1e9L /
                                static_cast<long double>(frequency.QuadPart));
}

// ---- The working directory's claim -----------------------------------------------
// LockFileEx on one byte far beyond the file's text: Windows locks are
// mandatory, so the locked range must not cover the process id that another
// process reads to name the holder. The lock ends with the process.

namespace {
HANDLE claim_file = INVALID_HANDLE_VALUE; // the claimed lock file; control thread only
constexpr DWORD kClaimedByte = 1u << 30;

// The id in the file; a holder that has just taken the lock may not have
// written it yet, so it is given a short while.
long claim_holder(HANDLE file) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        char text[24] = {};
        DWORD read = 0;
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        if (ReadFile(file, text, sizeof text - 1, &read, nullptr) && read > 0) {
            const long id = std::strtol(text, nullptr, 10);
            if (id > 0) return id;
        }
        Sleep(20);
    }
    return 0;
}
} // namespace

bool directory_claim(const char *lock_file, long *holder) {
    *holder = 0;
    if (claim_file != INVALID_HANDLE_VALUE) return true;
    const HANDLE file = CreateFileA(lock_file, GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return true;
    OVERLAPPED where{};
    where.Offset = kClaimedByte;
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
        const DWORD code = GetLastError();
        if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
            CloseHandle(file);
            return true; // no locks on this file system: unguarded
        }
        *holder = claim_holder(file);
        CloseHandle(file);
        return false;
    }
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%lu\r\n", GetCurrentProcessId());
    DWORD written = 0;
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    SetEndOfFile(file);
    if (length > 0) WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr);
    claim_file = file;
    return true;
}

void directory_release() {
    if (claim_file == INVALID_HANDLE_VALUE) return;
    CloseHandle(claim_file);
    claim_file = INVALID_HANDLE_VALUE;
}

} // namespace korvel1::platform
