// Cycle engine and lifecycle: startPLC, the PLC thread and its cycle, timer
// arming, and stopPLC. The tick, the time and the shutdown flag it writes
// live in cycle_state; every call it makes upward is listed in cycle_hooks.h.
//
// Sections: exported state; the cycle; the PLC thread; timer arming; start;
// stop.
//
// Who touches what: the control thread (startPLC/stopPLC) creates and clears
// the handles and runs __init/__cleanup while no PLC thread exists; the PLC
// thread runs the cycles.
#include "runtime/cycle.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "korvel1.h"
#include "platform/platform.h"
#include "runtime/cycle_hooks.h"
#include "runtime/cycle_state.h"
#include "runtime/cycle_stats.h"
#include "runtime/handles.h"
#include "runtime/host_sync.h"

namespace plat = korvel1::platform;
namespace hooks = korvel1::cycle_hooks;
namespace stats = korvel1::cycle_stats;

// ---- Exported state -----------------------------------------------------------

extern "C" {
KORVEL1_API korvel1_handle PLC_timer;
KORVEL1_API korvel1_handle PLC_thread;
}

namespace {

// 0 until __init has initialised the debugger; gates the Python clean-up.
// Control thread only.
int init_level;

// Tests watch cycles through this; null in production.
std::atomic<korvel1::testing::CycleObserver> cycle_observer{nullptr};

// The cycle's hooks, called through a table so that tests can watch their
// order; only tests change it, while no PLC thread runs.
constinit korvel1::testing::CycleHooks cycle_hook_table{
    hooks::__retrieve_py_ext, hooks::config_run__, hooks::__publish_debug, hooks::__publish_py_ext};

int last_error_code() { return static_cast<int>(plat::last_error()); }

// The lock file of the working directory's claim, beside the retain file.
constexpr const char *kDirectoryClaimFile = "retain_buffer_file.lock";

// Prints one of the fixed failure messages and flushes it at once, so that
// it is out before the host goes on, also when stdout is a pipe.
[[gnu::format(printf, 1, 2)]] void print_message(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fflush(stdout);
}

// One PLC per working directory: another process's PLC there would write
// the same retain file. A start beside it is refused before it changes
// anything, with the holder named on stderr, where the retain store's own
// failures go.
bool claim_working_directory() {
    long holder = 0;
    if (plat::directory_claim(kDirectoryClaimFile, &holder)) return true;
    if (holder > 0)
        std::fprintf(stderr,
                     "startPLC: the PLC of process %ld uses this directory's retain_buffer_file "
                     "(it holds %s); one PLC per directory\n",
                     holder, kDirectoryClaimFile);
    else
        std::fprintf(stderr,
                     "startPLC: another process's PLC uses this directory's retain_buffer_file "
                     "(it holds %s); one PLC per directory\n",
                     kDirectoryClaimFile);
    std::fflush(stderr);
    return false;
}

// Creates one of the four semaphores into its exported variable; prints the
// fixed message and answers false on failure.
bool create_semaphore(korvel1_handle *variable, int32_t initial, const char *name) {
    korvel1::store_handle(variable, plat::semaphore_create(initial, 1));
    if (korvel1::load_handle(variable) != nullptr) return true;
    print_message("startPLC CreateSemaphore %s error: %d\n", name, last_error_code());
    return false;
}

} // namespace

namespace korvel1 {

// Relative due time in whole units of 100 ns; a next below 100 ns, or one
// that is negative as a signed count, gives a due time in the past. Periods
// are whole milliseconds, at least 1.
TimerSetting timer_setting(uint64_t next, uint64_t period) {
    return TimerSetting{static_cast<int64_t>(next) / -100,
                        period >= 1000000 ? static_cast<int32_t>(period / 1000000) : 1};
}

bool create_run_semaphores() {
    forget_holds();
    return create_semaphore(&debug_sem, 1, "debug_sem") &&
           create_semaphore(&debug_wait_sem, 0, "debug_wait_sem") &&
           create_semaphore(&python_sem, 1, "python_sem") &&
           create_semaphore(&python_wait_sem, 0, "python_wait_sem");
}

void close_run_semaphores() {
    close_and_clear(&debug_wait_sem);
    close_and_clear(&debug_sem);
    close_and_clear(&python_wait_sem);
    close_and_clear(&python_sem);
}

void testing::set_cycle_observer(CycleObserver observer) {
    cycle_observer.store(observer, std::memory_order_release);
}

testing::CycleHooks &testing::cycle_hooks() { return cycle_hook_table; }

} // namespace korvel1

extern "C" {

// ---- The cycle ----------------------------------------------------------------

KORVEL1_API void __run(void) {
    korvel1::stamp_cycle_tick();
    // The Python lock for the body's blocks; the body; its values published
    // (and saved) after it; the lock given back last.
    cycle_hook_table.retrieve_py_ext();
    cycle_hook_table.run(__tick);
    cycle_hook_table.publish_debug();
    cycle_hook_table.publish_py_ext();
    if (auto observer = cycle_observer.load(std::memory_order_acquire)) observer();
}

KORVEL1_API void PLC_timer_notify(void) {
    IecTime now;
    PLC_GetTime(&now);
    korvel1::stamp_cycle_time(now);
    __run();
    korvel1::end_stamped_cycle();
}

// ---- The PLC thread -------------------------------------------------------------

// One cycle per completed wait and exactly one more, the final one, after the
// first failed wait. stopPLC makes the wait fail by closing the timer. A
// host thread that a cycle wakes (debug data, the Python lock) is woken once
// the cycle is done, so that it cannot preempt the cycle.
KORVEL1_API void PlcLoop(void) {
    korvel1::set_shutdown_flag(0);
    plat::thread_set_name("korvel1-plc");
    plat::thread_tune_for_cyclic_task();
    plat::defer_wake_ups(true);
    for (;;) {
        const uint32_t status =
            plat::wait_for(korvel1::load_handle(&PLC_timer), plat::kWaitForever);
        stats::cycle_begins(plat::monotonic_ns(), status == plat::kWaitObject0);
        if (status != plat::kWaitObject0) korvel1::set_shutdown_flag(1);
        PLC_timer_notify();
        stats::cycle_ends(plat::monotonic_ns());
        plat::flush_wake_ups();
        if (korvel1::shutdown_flag() != 0) {
            plat::defer_wake_ups(false);
            return;
        }
    }
}

// For a host that sets the PLC thread's scheduling; PLC_thread is only the
// platform's handle, which a POSIX host cannot use.
KORVEL1_API uint64_t korvel1_plc_thread_native(void) {
    return plat::thread_native(korvel1::load_handle(&PLC_thread));
}

// ---- Timer arming ---------------------------------------------------------------

KORVEL1_API void PLC_SetTimer(uint64_t next, uint64_t period) {
    const korvel1::TimerSetting setting = korvel1::timer_setting(next, period);
    const int64_t armed_at = plat::monotonic_ns();
    if (!plat::timer_set(korvel1::load_handle(&PLC_timer), setting.due_100ns, setting.period_ms)) {
        print_message("SetWaitableTimer failed (%d)\n", last_error_code());
        return;
    }
    stats::timer_armed(armed_at, setting.due_100ns, setting.period_ms);
}

// ---- Start ------------------------------------------------------------------------

KORVEL1_API int __init(int argc, char **argv) {
    init_level = 0;
    if (hooks::common_ticktime__ == 0) hooks::common_ticktime__ = 1000000;
    hooks::config_init__();
    hooks::__init_debug();
    init_level = 1;
    return hooks::__init_py_ext(argc, argv);
}

// The steps of a start after the directory's claim; 1 at the first that fails.
static int start_plc(int argc, char **argv) {
    plat::set_numeric_locale_c();
    if (!korvel1::create_run_semaphores()) return 1;
    plat::request_timer_resolution_1ms();

    korvel1::store_handle(&PLC_timer, plat::timer_create("WaitableTimer"));
    if (korvel1::load_handle(&PLC_timer) == nullptr) {
        print_message("CreateWaitableTimer failed (%d)\n", last_error_code());
        return 1;
    }
    if (__init(argc, argv) != 0) return 1;
    stats::start();
    PLC_SetTimer(hooks::common_ticktime__, hooks::common_ticktime__);

    korvel1::store_handle(&PLC_thread, plat::thread_create(PlcLoop));
    if (korvel1::load_handle(&PLC_thread) == nullptr) {
        // A PLC that does not cycle must not be reported as started.
        print_message("CreateThread failed (%d)\n", last_error_code());
        return 1;
    }
    return 0;
}

KORVEL1_API int startPLC(int argc, char **argv) {
    // A second startPLC of a real run goes on as it always has; only a
    // simulated run keeps the library.
    if (korvel1::RunKind holder; !korvel1::claim_run(korvel1::RunKind::Real, &holder) &&
                                 holder == korvel1::RunKind::Simulated) {
        print_message("startPLC refused: a simulated run is active\n");
        return 1;
    }
    if (!claim_working_directory()) return 1;
    // A PLC that did not start holds no directory.
    const int status = start_plc(argc, argv);
    if (status != 0) plat::directory_release();
    return status;
}

// ---- Stop -------------------------------------------------------------------------

KORVEL1_API void __cleanup(void) {
    if (init_level > 0) hooks::__cleanup_py_ext();
    hooks::__cleanup_debug();
}

KORVEL1_API void stopPLC(void) {
    // A simulated run has no PLC thread to end; korvel1_sim_stop ends it.
    if (korvel1::run_kind() == korvel1::RunKind::Simulated) return;
    // Clearing PLC_timer makes every later wait of the PLC thread fail at
    // once. A wait already blocked on the timer, or about to start on it, is
    // ended by an expiry at once (one more ordinary cycle at most); the timer
    // is closed only once the thread has ended, so that its value cannot be
    // handed to another object while the thread may still wait on it.
    plat::Handle timer =
        std::atomic_ref<korvel1_handle>(PLC_timer).exchange(nullptr, std::memory_order_acq_rel);
    stats::timer_stopped();
    if (!plat::timer_set(timer, 0, 0)) {
        plat::timer_close(timer); // closing releases a blocked wait too
        timer = nullptr;
    }
    plat::wait_for(korvel1::load_handle(&PLC_thread), plat::kWaitForever);
    plat::timer_close(timer);
    __cleanup();
    korvel1::close_run_semaphores();
    korvel1::close_and_clear(&PLC_thread);
    korvel1::end_run();
    // Last: the final cycle has saved the retained values.
    plat::directory_release();
}

} // extern "C"
