// The platform layer: the few kernel and runtime services the PLC needs.
//
// One contract, two backends chosen at build time: platform_win32.cpp calls
// the Win32 kernel, winmm and msvcrt for real; platform_posix.cpp provides
// the same behaviour on Linux with POSIX threads and clocks. Portable modules
// include only this header and never test the platform themselves.
//
// Handles are opaque and null when absent. An operation on a null or closed
// handle fails at once without effect. On the POSIX backend a closed handle
// never reaches another object (handles carry a generation); Win32 hands a
// closed value to the next object created, so the runtime clears each
// exported handle variable before it closes the object, and closes an object
// only once no thread of its own can still be using the old value.
#pragma once

#include <cstdint>
#include <cstdio>

namespace korvel1::platform {

using Handle = void *;

// Wait results: 0 means the object was taken (a semaphore count, a timer
// expiry, a thread's end). Anything else is a time-out or a failure.
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
constexpr uint32_t kWaitTimeout = 258; // the Win32 time-out result

// The error code of the calling thread's last failed platform call
// (GetLastError on Windows, an errno-style code on POSIX).
uint32_t last_error();

// ---- Semaphores ----------------------------------------------------------
// Unnamed counting semaphore; null on failure.
Handle semaphore_create(int32_t initial_count, int32_t maximum_count);
// Adds one count. Fails without effect (false) when the count is already at
// its maximum or the handle is null or closed.
bool semaphore_release(Handle semaphore);

// ---- Waiting -------------------------------------------------------------
// Waits on a semaphore (takes one count), a timer (consumes its pending
// expiry) or a thread (returns once it has ended). timeout_ms 0 is a try,
// kWaitForever waits without limit. A null or closed handle fails at once.
uint32_t wait_for(Handle object, uint32_t timeout_ms);

// ---- Auto-reset periodic timer --------------------------------------------
// Creates an unarmed auto-reset timer bearing name; null on failure.
Handle timer_create(const char *name);
// Arms the timer. due_100ns < 0: relative to now, in units of 100 ns;
// 0 or small positive values lie in the past and expire at once.
// period_ms > 0: later expiries follow on an absolute grid every period_ms;
// 0: one expiry only. Re-arming replaces due time and period and drops a
// pending expiry. At most one expiry is ever pending. false on failure.
bool timer_set(Handle timer, int64_t due_100ns, int32_t period_ms);
// Closes the timer and makes sure that a thread blocked in wait_for on it
// returns promptly, whatever the due time: either with one last expiry or
// with a failure. Later waits on the handle fail.
bool timer_close(Handle timer);
// Asks the system for a 1 ms timer resolution; the result is ignored.
void request_timer_resolution_1ms();

// ---- Threads ---------------------------------------------------------------
// Starts body on a new thread at once; null on failure.
Handle thread_create(void (*body)());
// Gives the calling thread the timer behaviour a cyclic task wants (for
// example minimal timer slack). Best effort; never fails visibly.
void thread_tune_for_cyclic_task();
// On the calling thread, a release that must wake a blocked waiter leaves
// the wake-up to the thread's next flush_wake_ups: the count is released at
// once (a try or a waiter already awake takes it), only the system call
// waits. A cyclic thread flushes once its cycle is done, so the thread it
// wakes cannot preempt the cycle. Off by default; Windows wakes at once.
void defer_wake_ups(bool on);
// Makes the wake-ups deferred on the calling thread since its last flush.
void flush_wake_ups();
// Names the calling thread, so that tools (ps, top, gdb) show which thread
// does what. Linux keeps 15 characters; elsewhere nothing happens.
void thread_set_name(const char *name);
// The system's own handle of a thread that has not ended (pthread_t, or the
// Win32 HANDLE itself) as a number; 0 for a null, closed or ended thread.
uint64_t thread_native(Handle thread);

// ---- Handles ---------------------------------------------------------------
// Closes a semaphore or a thread handle (a thread keeps running). false when
// the handle is null or already closed.
bool handle_close(Handle object);

// ---- Mutual exclusion --------------------------------------------------------
// A process-local lock; never taken twice by one caller.
struct CriticalSection {
    alignas(8) unsigned char storage[64];
};
void critical_section_init(CriticalSection *cs);
void critical_section_enter(CriticalSection *cs);
void critical_section_leave(CriticalSection *cs);
void critical_section_delete(CriticalSection *cs);

// Atomic compare-exchange of a 32-bit word with a full barrier; answers the
// previous value (InterlockedCompareExchange argument order).
int32_t interlocked_compare_exchange(int32_t volatile *target, int32_t desired, int32_t expected);

// ---- Time of day -------------------------------------------------------------
// The runtime library's time-of-day record, millisecond resolution.
struct TimeOfDay {
    int32_t time;     // seconds since 1970-01-01 00:00 UTC
    uint16_t millitm; // milliseconds 0..999
    int16_t timezone; // minutes west of UTC
    int16_t dstflag;  // daylight-saving time in effect
};
void time_of_day(TimeOfDay *out);

// Monotonic clock in nanoseconds, for measurements only.
int64_t monotonic_ns();

// ---- Files ---------------------------------------------------------------------
// fopen for the retain store, limited to regular files: mode "rb" opens an
// existing regular file (a link to one is followed); "wb+" creates or empties
// a regular file and never follows a link or opens a FIFO, a device or a
// directory, so it can neither block nor write anywhere else. Null with
// errno set on refusal or failure.
FILE *open_regular_file(const char *path, const char *mode);
// Removes a file or a link; never a directory. 0 on success, -1 with errno.
int remove_file(const char *path);
// Renames from to to, replacing a file at to in one step (never a
// directory); -1 with errno, ENOENT when from does not exist, and then to
// is untouched.
int replace_file(const char *from, const char *to);
// Forces what was written to the stream onto the disk: fflush, then
// fdatasync (POSIX) or _commit (msvcrt). 0, or -1 with errno.
int sync_file(FILE *stream);
// Forces the names in the directory (creations, renames) onto the disk:
// fsync of the directory on POSIX; Windows journals them with the file and
// has nothing to do. 0, or -1 with errno.
int sync_directory(const char *path);

// ---- Locale --------------------------------------------------------------------
// From now on the whole process formats and parses numbers in the "C" locale.
void set_numeric_locale_c();

// ---- The working directory's claim -----------------------------------------------
// One PLC per working directory, whose retain files are there: an OS lock on
// lock_file (created when missing) that the system drops when the process
// ends, however it ends, so a crash never leaves a stale claim. The file
// holds the holder's process id as text. true when the claim is this
// process's (also when it already was, and when the file cannot be made at
// all: then no PLC can write there); false when another process holds it,
// with its id in *holder (0 when unknown). Control thread only.
bool directory_claim(const char *lock_file, long *holder);
// Gives the claim up; nothing when none is held.
void directory_release();

// ---- Fault injection for tests -------------------------------------------------
// The nth object creation from now (1 = the next semaphore_create,
// timer_create or thread_create) fails with error_code. 0 disarms.
void inject_creation_failure(uint32_t nth, uint32_t error_code);
// The next timer_set calls fail with error_code while count > 0.
void inject_timer_set_failure(uint32_t count, uint32_t error_code);
// The next semaphore wait that has to block calls pause once, on its own
// thread, after its try found no count and before it registers as a waiter
// (where a release from another thread would otherwise race it). null
// disarms. The Windows backend's waits are the kernel's and never pause.
void inject_wait_pause(void (*pause)());

} // namespace korvel1::platform
