// Cycle engine and lifecycle: startPLC, the PLC thread and its cycle, the
// time base, and stopPLC.
//
// Sections: exported state; time base; the cycle; the PLC thread; timer
// arming; start; stop.
//
// Who touches what: the control thread (startPLC/stopPLC) creates and clears
// the handles and runs __init/__cleanup while no PLC thread exists. The PLC
// thread alone writes __tick, __CURRENT_TIME and PLC_shutdown; host threads
// read them through relaxed atomics, so a host never sees a torn value.
#include "runtime/cycle.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "korvel1.h"
#include "platform/platform.h"
#include "runtime/handles.h"

namespace plat = korvel1::platform;

extern "C" {
KORVEL1_API uint32_t __tick;
// 8-byte aligned so that both fields are written and read as one word.
alignas(8) KORVEL1_API IecTime __CURRENT_TIME;
KORVEL1_API korvel1_handle PLC_timer;
KORVEL1_API korvel1_handle PLC_thread;
KORVEL1_API int32_t PLC_shutdown;
KORVEL1_API korvel1_timeb timetmp;
KORVEL1_API char *PLC_ID;
}

static_assert(sizeof(korvel1_timeb) == sizeof(plat::TimeOfDay));
static_assert(std::atomic_ref<IecTime>::required_alignment <= 8);
static_assert(std::atomic_ref<IecTime>::is_always_lock_free,
              "host threads must read __CURRENT_TIME without a lock");

namespace {

// 0 until __init has initialised the debugger; gates the Python clean-up.
// Control thread only.
int init_level;

// Tests watch cycles through this; null in production.
std::atomic<korvel1::testing::CycleObserver> cycle_observer{nullptr};

// Held by the one PLC_GetTime call that is copying its reading into timetmp.
std::atomic_flag timetmp_busy = ATOMIC_FLAG_INIT;

// Odd from the moment a cycle stamps __CURRENT_TIME until it has advanced
// __tick, even otherwise: a reader that finds it even and unchanged around
// its reads saw both of one cycle. Written by the PLC thread only.
std::atomic<uint32_t> stamp_sequence{0};

void begin_stamp() {
    stamp_sequence.store(stamp_sequence.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
}

// The release stores of the time and the tick keep the odd value ahead of
// them; this release store keeps them ahead of the even one.
void end_stamp() {
    const uint32_t sequence = stamp_sequence.load(std::memory_order_relaxed);
    if ((sequence & 1) != 0) stamp_sequence.store(sequence + 1, std::memory_order_release);
}

// Overlapping callers never wait for each other here: a caller that finds
// timetmp busy leaves it to the other one, whose reading may be a little
// older (timetmp is the latest raw reading up to such an overlap).
void publish_raw_reading(const plat::TimeOfDay &raw) {
    if (timetmp_busy.test_and_set(std::memory_order_acquire)) return;
    timetmp.time = raw.time;
    timetmp.millitm = raw.millitm;
    timetmp.timezone = raw.timezone;
    timetmp.dstflag = raw.dstflag;
    timetmp_busy.clear(std::memory_order_release);
}

int32_t shutdown_flag() {
    return std::atomic_ref<int32_t>(PLC_shutdown).load(std::memory_order_relaxed);
}

void set_shutdown_flag(int32_t value) {
    std::atomic_ref<int32_t>(PLC_shutdown).store(value, std::memory_order_relaxed);
}

uint32_t next_tick() {
    uint32_t tick = __tick + 1; // wraps at 2^32
    const uint32_t wrap =
        std::atomic_ref<uint32_t>(greatest_tick_count__).load(std::memory_order_relaxed);
    if (wrap != 0) tick %= wrap;
    return tick;
}

void flush_message() { std::fflush(stdout); }

// Creates one of the four semaphores into its exported variable; prints the
// fixed message and answers false on failure.
bool create_semaphore(korvel1_handle *variable, int32_t initial, const char *name) {
    korvel1::store_handle(variable, plat::semaphore_create(initial, 1));
    if (korvel1::load_handle(variable) != nullptr) return true;
    std::printf("startPLC CreateSemaphore %s error: %d\n", name,
                static_cast<int>(plat::last_error()));
    flush_message();
    return false;
}

} // namespace

namespace korvel1 {

uint32_t current_tick() { return std::atomic_ref<uint32_t>(__tick).load(std::memory_order_relaxed); }

IecTime current_cycle_time() {
    return std::atomic_ref<IecTime>(__CURRENT_TIME).load(std::memory_order_relaxed);
}

// The acquire loads keep the second look at the sequence behind the reads.
// A reader retries only while the PLC thread is between its two stores.
CycleStamp current_cycle_stamp() {
    for (;;) {
        const uint32_t before = stamp_sequence.load(std::memory_order_acquire);
        const CycleStamp stamp{
            std::atomic_ref<uint32_t>(__tick).load(std::memory_order_acquire),
            std::atomic_ref<IecTime>(__CURRENT_TIME).load(std::memory_order_acquire)};
        if ((before & 1) == 0 && stamp_sequence.load(std::memory_order_acquire) == before)
            return stamp;
        std::this_thread::yield();
    }
}

// Relative due time in whole units of 100 ns; a next below 100 ns, or one
// that is negative as a signed count, gives a due time in the past. Periods
// are whole milliseconds, at least 1.
TimerSetting timer_setting(uint64_t next, uint64_t period) {
    return TimerSetting{static_cast<int64_t>(next) / -100,
                        period >= 1000000 ? static_cast<int32_t>(period / 1000000) : 1};
}

void testing::set_cycle_observer(CycleObserver observer) {
    cycle_observer.store(observer, std::memory_order_release);
}

} // namespace korvel1

extern "C" {

// ---- Time base ----------------------------------------------------------------

KORVEL1_API void PLC_GetTime(IecTime *now) {
    plat::TimeOfDay raw;
    plat::time_of_day(&raw);
    publish_raw_reading(raw);
    now->tv_sec = raw.time;
    now->tv_nsec = static_cast<int32_t>(raw.millitm) * 1000000;
}

KORVEL1_API int ForceSaveRetainReq(void) { return shutdown_flag(); }

// ---- The cycle ----------------------------------------------------------------

KORVEL1_API void __run(void) {
    std::atomic_ref<uint32_t>(__tick).store(next_tick(), std::memory_order_release);
    end_stamp();
    __retrieve_py_ext();
    config_run__(__tick);
    __publish_debug();
    __publish_py_ext();
    if (auto observer = cycle_observer.load(std::memory_order_acquire)) observer();
}

KORVEL1_API void PLC_timer_notify(void) {
    IecTime now;
    PLC_GetTime(&now);
    begin_stamp();
    std::atomic_ref<IecTime>(__CURRENT_TIME).store(now, std::memory_order_release);
    __run();
}

// ---- The PLC thread -------------------------------------------------------------

// One cycle per completed wait and exactly one more, the final one, after the
// first failed wait. stopPLC makes the wait fail by closing the timer.
KORVEL1_API void PlcLoop(void) {
    set_shutdown_flag(0);
    plat::thread_tune_for_cyclic_task();
    for (;;) {
        const uint32_t status =
            plat::wait_for(korvel1::load_handle(&PLC_timer), plat::kWaitForever);
        if (status != plat::kWaitObject0) set_shutdown_flag(1);
        PLC_timer_notify();
        if (shutdown_flag() != 0) return;
    }
}

// ---- Timer arming ---------------------------------------------------------------

KORVEL1_API void PLC_SetTimer(uint64_t next, uint64_t period) {
    const korvel1::TimerSetting setting = korvel1::timer_setting(next, period);
    if (!plat::timer_set(korvel1::load_handle(&PLC_timer), setting.due_100ns, setting.period_ms)) {
        std::printf("SetWaitableTimer failed (%d)\n", static_cast<int>(plat::last_error()));
        flush_message();
    }
}

// ---- Start ------------------------------------------------------------------------

KORVEL1_API int __init(int argc, char **argv) {
    init_level = 0;
    if (common_ticktime__ == 0) common_ticktime__ = 1000000;
    config_init__();
    __init_debug();
    init_level = 1;
    return __init_py_ext(argc, argv);
}

KORVEL1_API int startPLC(int argc, char **argv) {
    plat::set_numeric_locale_c();
    if (!create_semaphore(&debug_sem, 1, "debug_sem")) return 1;
    if (!create_semaphore(&debug_wait_sem, 0, "debug_wait_sem")) return 1;
    if (!create_semaphore(&python_sem, 1, "python_sem")) return 1;
    if (!create_semaphore(&python_wait_sem, 0, "python_wait_sem")) return 1;
    plat::request_timer_resolution_1ms();

    korvel1::store_handle(&PLC_timer, plat::timer_create("WaitableTimer"));
    if (korvel1::load_handle(&PLC_timer) == nullptr) {
        std::printf("CreateWaitableTimer failed (%d)\n", static_cast<int>(plat::last_error()));
        flush_message();
        return 1;
    }
    if (__init(argc, argv) != 0) return 1;
    PLC_SetTimer(common_ticktime__, common_ticktime__);

    korvel1::store_handle(&PLC_thread, plat::thread_create(PlcLoop));
    if (korvel1::load_handle(&PLC_thread) == nullptr) {
        // A PLC that does not cycle must not be reported as started.
        std::printf("CreateThread failed (%d)\n", static_cast<int>(plat::last_error()));
        flush_message();
        return 1;
    }
    return 0;
}

// ---- Stop -------------------------------------------------------------------------

KORVEL1_API void __cleanup(void) {
    if (init_level > 0) __cleanup_py_ext();
    __cleanup_debug();
}

KORVEL1_API void stopPLC(void) {
    // Clearing PLC_timer makes every later wait of the PLC thread fail at
    // once. A wait already blocked on the timer, or about to start on it, is
    // ended by an expiry at once (one more ordinary cycle at most); the timer
    // is closed only once the thread has ended, so that its value cannot be
    // handed to another object while the thread may still wait on it.
    plat::Handle timer =
        std::atomic_ref<korvel1_handle>(PLC_timer).exchange(nullptr, std::memory_order_acq_rel);
    if (!plat::timer_set(timer, 0, 0)) {
        plat::timer_close(timer); // closing releases a blocked wait too
        timer = nullptr;
    }
    plat::wait_for(korvel1::load_handle(&PLC_thread), plat::kWaitForever);
    plat::timer_close(timer);
    __cleanup();
    korvel1::close_and_clear(&debug_wait_sem);
    korvel1::close_and_clear(&debug_sem);
    korvel1::close_and_clear(&python_wait_sem);
    korvel1::close_and_clear(&python_sem);
    korvel1::close_and_clear(&PLC_thread);
}

} // extern "C"
