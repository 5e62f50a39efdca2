// Simulated runs: cycles without the PLC thread and its timer, each at a
// time the host gives. A step stamps that time as a timer wake-up stamps
// the time of day and runs the same cycle (__run), so the application, the
// debug fill, forces, retain saves and log stamps cannot tell the two apart;
// while the run lasts PLC_GetTime answers the latest stamp.
//
// Who touches what: the control thread calls all three exports, one at a
// time; host threads may wait on the run's semaphores (debug data, Python
// commands) as in a real run.
#include <cstdint>

#include "korvel1.h"
#include "platform/platform.h"
#include "runtime/cycle.h"
#include "runtime/cycle_state.h"

namespace {

constexpr uint64_t kNsPerSecond = 1000000000u;
// The last nanosecond whose seconds still fit IecTime's signed 32 bits.
constexpr uint64_t kLatestStamp = uint64_t{INT32_MAX} * kNsPerSecond + (kNsPerSecond - 1);

int refusal_for(korvel1::RunKind holder) {
    return holder == korvel1::RunKind::Real ? KORVEL1_SIM_REAL_RUN : KORVEL1_SIM_RUNNING;
}

bool simulating() { return korvel1::run_kind() == korvel1::RunKind::Simulated; }

// One cycle at time_ns, as PLC_timer_notify runs it at the time of day.
void run_cycle_at(uint64_t time_ns) {
    const IecTime now{static_cast<int32_t>(time_ns / kNsPerSecond),
                      static_cast<int32_t>(time_ns % kNsPerSecond)};
    korvel1::stamp_cycle_time(now);
    __run();
    korvel1::end_stamped_cycle();
}

} // namespace

extern "C" {

KORVEL1_API int korvel1_sim_start(void) {
    if (korvel1::RunKind holder; !korvel1::claim_run(korvel1::RunKind::Simulated, &holder))
        return refusal_for(holder);
    korvel1::platform::set_numeric_locale_c();
    if (!korvel1::create_run_semaphores()) {
        korvel1::close_run_semaphores();
        korvel1::end_run();
        return KORVEL1_SIM_FAILED;
    }
    if (__init(0, nullptr) != 0) {
        __cleanup();
        korvel1::close_run_semaphores();
        korvel1::end_run();
        return KORVEL1_SIM_FAILED;
    }
    korvel1::set_shutdown_flag(0);
    return KORVEL1_SIM_OK;
}

KORVEL1_API int korvel1_sim_step(uint64_t time_ns) {
    if (!simulating()) return KORVEL1_SIM_NOT_RUNNING;
    if (time_ns > kLatestStamp) return KORVEL1_SIM_BAD_TIME;
    run_cycle_at(time_ns);
    return KORVEL1_SIM_OK;
}

// The final cycle runs with PLC_shutdown set, so the retain store saves
// whatever the interval, exactly as in the final cycle of stopPLC.
KORVEL1_API int korvel1_sim_stop(uint64_t time_ns) {
    if (!simulating()) return KORVEL1_SIM_NOT_RUNNING;
    if (time_ns > kLatestStamp) return KORVEL1_SIM_BAD_TIME;
    korvel1::set_shutdown_flag(1);
    run_cycle_at(time_ns);
    __cleanup();
    korvel1::close_run_semaphores();
    korvel1::end_run();
    return KORVEL1_SIM_OK;
}

} // extern "C"
