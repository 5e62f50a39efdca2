// The arithmetic of tick alignment, apart from the clock and the timer.
//
// align_tick (tick_alignment.cpp) gathers the readings, calls align_step and
// hands the timer request, if any, to PLC_SetTimer. Everything that decides
// what happens lives in align_step, which has no side effects, so that tests
// can drive it with exact times.
#pragma once

#include <cstdint>
#include <optional>

#include "korvel1.h"

namespace korvel1::alignment {

// Special values of calibration_count; 0 or more means calibrating.
constexpr int32_t kNeverCalibrated = -1;
constexpr int32_t kAligning = -2;

// Everything align_tick remembers between calls, from load to unload.
struct State {
    int32_t calibration_count = kNeverCalibrated; // calibration calls after the first
    IecTime cal_begin{0, 0};                      // time of the first calibration call
    int64_t Tsync = 0;                            // measured period of the event, ns
    int32_t Nticks = 0;                           // whole tick periods in one Tsync
    int64_t FreqCorr = 0;                         // what the tick periods must absorb, ns
    uint32_t last_tick = 0;                       // __tick at the last fast-event re-arm
};

// What one align_tick call sees of the world.
struct Readings {
    int32_t phase_percent = 0; // negative: calibration call
    // PLC_GetTime for a calibration call, or for ending a calibration.
    IecTime calibration_clock{0, 0};
    // For an alignment: __CURRENT_TIME, __tick, then a fresh PLC_GetTime.
    IecTime cycle_start{0, 0};
    uint32_t tick = 0;
    IecTime clock{0, 0};
    uint64_t tick_period = 0; // common_ticktime__, ns
};

// Arguments for PLC_SetTimer.
struct TimerRequest {
    uint64_t next;
    uint64_t period;
};

struct Step {
    State state;
    std::optional<TimerRequest> timer; // empty: leave the timer alone
};

// Defined for every state and every reading: no division by zero, no signed
// overflow. A calibration that cannot give a usable period (no time passed,
// clock set back, tick period 0, or far too many ticks per event) is
// dropped: the state returns to kNeverCalibrated and the timer is untouched.
Step align_step(const State &state, const Readings &readings);

} // namespace korvel1::alignment

namespace korvel1::testing {
// The state behind align_tick, so tests can start from a known one.
alignment::State tick_alignment_state();
void set_tick_alignment_state(const alignment::State &state);
} // namespace korvel1::testing
