// Win32 backend of the platform layer: thin calls into the Windows kernel,
// the multimedia timer service and msvcrt.
//
// Two places go beyond a plain call:
// - timer_create: the timer bears the name "WaitableTimer", but a name that
//   already exists (another PLC process, or another test in the same
//   session) would share one auto-reset timer between two PLCs, each
//   stealing the other's expiries; then the timer is created unnamed.
// - timer_close: a wait that is already blocked on a timer is not released
//   by CloseHandle (it would return only at the next expiry, or never), so
//   the timer is first set to expire at once, which ends that wait.
#include <windows.h>
#include <mmsystem.h>
#include <sys/timeb.h>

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

} // namespace

uint32_t last_error() { return GetLastError(); }

Handle semaphore_create(int32_t initial_count, int32_t maximum_count) {
    if (injected_creation_failure()) return nullptr;
    return CreateSemaphoreA(nullptr, initial_count, maximum_count, nullptr);
}

bool semaphore_release(Handle semaphore) { return ReleaseSemaphore(semaphore, 1, nullptr) != 0; }

uint32_t wait_for(Handle object, uint32_t timeout_ms) {
    return WaitForSingleObject(object, timeout_ms);
}

Handle timer_create(const char *name) {
    if (injected_creation_failure()) return nullptr;
    HANDLE timer = CreateWaitableTimerA(nullptr, FALSE, name);
    if (timer != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(timer);
        timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
    }
    return timer;
}

bool timer_set(Handle timer, int64_t due_100ns, int32_t period_ms) {
    uint32_t code = 0;
    if (take_timer_set_failure(&code)) {
        SetLastError(code);
        return false;
    }
    LARGE_INTEGER due;
    due.QuadPart = due_100ns;
    return SetWaitableTimer(timer, &due, period_ms, nullptr, nullptr, FALSE) != 0;
}

bool timer_close(Handle timer) {
    if (timer == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    LARGE_INTEGER now;
    now.QuadPart = 0;
    SetWaitableTimer(timer, &now, 0, nullptr, nullptr, FALSE);
    return CloseHandle(timer) != 0;
}

void request_timer_resolution_1ms() { timeBeginPeriod(1); }

Handle thread_create(void (*body)()) {
    if (injected_creation_failure()) return nullptr;
    return CreateThread(nullptr, 0, thread_trampoline, reinterpret_cast<LPVOID>(body), 0, nullptr);
}

void thread_tune_for_cyclic_task() {}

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

void sleep_ms(uint32_t ms) { Sleep(ms); }

} // namespace korvel1::platform
