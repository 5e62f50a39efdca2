// Tick alignment: calibrates the tick against an outside periodic event and
// keeps the ticks at a chosen phase to it.
//
// Sections: clock arithmetic; calibration; alignment; align_step; the
// exported align_tick and its test seam.
//
// All sums and products on nanosecond counts wrap in 64 bits on purpose: the
// results must be the same on both targets for every input, so unsigned
// arithmetic carries every wrapping operation and signed division appears
// only where its truncation toward zero is meant.
#include "runtime/tick_alignment.h"

#include <cstdint>
#include <limits>

#include "korvel1.h"
#include "runtime/cycle_hooks.h"
#include "runtime/cycle_state.h"

namespace {

using namespace korvel1::alignment;

constexpr int64_t kNanosPerSecond = 1000000000;

// The state behind align_tick. Only the host thread that calls align_tick
// touches it; the host never calls it from two threads at once.
State alignment_state;

// ---- Clock arithmetic -------------------------------------------------------------

int32_t wrapping_difference(int32_t later, int32_t earlier) {
    return static_cast<int32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}

// Time from begin to now in ns. The product of a 32-bit second count and 10^9
// always fits in 64 bits.
int64_t elapsed_ns(IecTime begin, IecTime now) {
    return int64_t{wrapping_difference(now.tv_sec, begin.tv_sec)} * kNanosPerSecond +
           int64_t{wrapping_difference(now.tv_nsec, begin.tv_nsec)};
}

// ---- Calibration ------------------------------------------------------------------

// The first call records the time; later calls only count. The count stops
// at its maximum rather than wrap into the special negative values.
void count_calibration_call(State &state, IecTime now) {
    if (state.calibration_count < 0) {
        state.calibration_count = 0;
        state.cal_begin = now;
    } else if (state.calibration_count < std::numeric_limits<int32_t>::max()) {
        ++state.calibration_count;
    }
}

// Turns the calibration into Tsync, Nticks and FreqCorr; false when it gives
// nothing usable. A Tsync of 0 or below (no time measured, or the clock set
// back) and a tick period of 0 would divide by zero or yield a meaningless
// phase, and more than 2^31 - 1 ticks per event cannot be held in Nticks.
bool finish_calibration(State &state, IecTime now, uint64_t tick_period) {
    const int64_t calls = int64_t{state.calibration_count} + 1;
    const int64_t tsync = elapsed_ns(state.cal_begin, now) / calls;
    if (tsync <= 0 || tick_period == 0) return false;
    const uint64_t whole_ticks = static_cast<uint64_t>(tsync) / tick_period;
    if (whole_ticks > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;

    state.Tsync = tsync;
    state.Nticks = static_cast<int32_t>(whole_ticks);
    if (state.Nticks > 0) {
        // One event period is Nticks ticks plus this remainder.
        state.FreqCorr = static_cast<int64_t>(static_cast<uint64_t>(tsync) % tick_period);
    } else {
        // The event is faster than a tick: tick_period + FreqCorr is the first
        // whole multiple of Tsync above tick_period.
        state.FreqCorr = tsync - static_cast<int64_t>(tick_period % static_cast<uint64_t>(tsync));
    }
    return true;
}

// ---- Alignment ----------------------------------------------------------------------

// The event is slower than a tick: spread the remainder over the Nticks ticks
// of one event period so that the last of them comes the phase offset before
// the next event. Answers (interval from the cycle start to the next tick,
// period).
TimerRequest slow_event_interval(const State &state, uint64_t phase, int64_t ph, uint64_t t) {
    const uint64_t corrected_period = t + static_cast<uint64_t>(state.FreqCorr / state.Nticks);
    const uint64_t offset = phase * corrected_period / 100;
    const int64_t to_absorb = static_cast<int64_t>(static_cast<uint64_t>(ph) - offset +
                                                   static_cast<uint64_t>(state.FreqCorr));
    const uint64_t interval = t + static_cast<uint64_t>(to_absorb / state.Nticks);
    return TimerRequest{interval, state.Nticks == 1 ? corrected_period : interval};
}

// The event is faster than a tick: place the next tick the phase offset (a
// share of Tsync) before the event that closes the first whole multiple of
// Tsync above the tick period.
TimerRequest fast_event_interval(const State &state, uint64_t phase, int64_t ph, uint64_t t) {
    const int64_t product = static_cast<int64_t>(phase * static_cast<uint64_t>(state.Tsync));
    const uint64_t interval = static_cast<uint64_t>(product / -100) + static_cast<uint64_t>(ph) +
                              static_cast<uint64_t>(state.FreqCorr) + t;
    return TimerRequest{interval, interval};
}

std::optional<TimerRequest> align(State &state, const Readings &readings) {
    // Kept in 64 bits: a 32-bit count of ns wraps after 2.1 s, which tick
    // periods above that (or a stalled cycle) reach and would turn into a
    // timer setting off by seconds.
    const int64_t ph = elapsed_ns(readings.cycle_start, readings.clock);
    const uint64_t phase = static_cast<uint64_t>(readings.phase_percent);
    const uint64_t t = readings.tick_period;
    TimerRequest from_cycle_start{};
    if (state.Nticks > 0) {
        from_cycle_start = slow_event_interval(state, phase, ph, t);
    } else {
        // Several events fall into one tick; re-arming at each would keep
        // pushing the next tick away. A tick value that differs from the last
        // one means a new cycle ran, also after __tick wrapped.
        if (readings.tick == state.last_tick) return std::nullopt;
        state.last_tick = readings.tick;
        from_cycle_start = fast_event_interval(state, phase, ph, t);
    }
    return TimerRequest{from_cycle_start.next - static_cast<uint64_t>(ph), from_cycle_start.period};
}

} // namespace

namespace korvel1::alignment {

// ---- align_step ---------------------------------------------------------------------

Step align_step(const State &state, const Readings &readings) {
    Step step{state, std::nullopt};
    State &next = step.state;
    if (readings.phase_percent < 0) {
        count_calibration_call(next, readings.calibration_clock);
        return step;
    }
    if (next.calibration_count >= 0) {
        const bool usable =
            finish_calibration(next, readings.calibration_clock, readings.tick_period);
        next.calibration_count = usable ? kAligning : kNeverCalibrated;
        if (!usable) return step;
    } else if (next.calibration_count != kAligning) {
        return step; // nothing calibrated
    }
    step.timer = align(next, readings);
    return step;
}

} // namespace korvel1::alignment

// ---- The exported align_tick and its test seam --------------------------------------

namespace korvel1::testing {

alignment::State tick_alignment_state() { return alignment_state; }

void set_tick_alignment_state(const alignment::State &state) { alignment_state = state; }

} // namespace korvel1::testing

// The tick and the cycle start come from one and the same cycle, and both
// are read before the fresh clock reading: a cycle that begins in between
// then makes the time into the cycle larger, never negative.
extern "C" KORVEL1_API void align_tick(int phase_percent) {
    // A simulated run has no timer whose phase could move; its times are the host's.
    if (korvel1::run_kind() == korvel1::RunKind::Simulated) return;
    using korvel1::alignment::align_step;
    Readings readings;
    readings.phase_percent = phase_percent;
    readings.tick_period = korvel1::cycle_hooks::common_ticktime__;
    if (phase_percent < 0 || alignment_state.calibration_count >= 0)
        PLC_GetTime(&readings.calibration_clock);
    if (phase_percent >= 0) {
        if (alignment_state.calibration_count == kNeverCalibrated) return;
        const korvel1::CycleStamp stamp = korvel1::current_cycle_stamp();
        readings.cycle_start = stamp.start;
        readings.tick = stamp.tick;
        PLC_GetTime(&readings.clock);
    }
    const Step step = align_step(alignment_state, readings);
    alignment_state = step.state;
    if (step.timer) PLC_SetTimer(step.timer->next, step.timer->period);
}
