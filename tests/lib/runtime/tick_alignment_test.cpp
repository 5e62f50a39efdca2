// Tick alignment. First its arithmetic through align_step, with exact times:
// the calibration, the slow- and fast-event placements, re-arming once per
// tick, and the calibrations that must be dropped instead of arming garbage.
// Then align_tick as a host calls it: what it reads of the running cycle,
// when it re-arms the PLC timer, and, with the PLC running, that the tick
// starts settle at the chosen phase to an outside event of a period of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "korvel1.h"
#include "platform/platform.h"
#include "runtime/cycle.h"
#include "runtime/tick_alignment.h"
#include "support/sleep.h"

namespace {

using korvel1::alignment::align_step;
using korvel1::alignment::kAligning;
using korvel1::alignment::kNeverCalibrated;
using korvel1::alignment::Readings;
using korvel1::alignment::State;
using korvel1::alignment::Step;

constexpr int64_t kMs = 1000000;
constexpr uint64_t kTick = 20 * kMs;

// A time of day 100 ms before a full second, so that the sequences below
// cross second boundaries and both fields of IecTime take part.
constexpr int64_t kBaseNs = int64_t{1699999999} * 1000000000 + 900 * kMs;

IecTime at(int64_t offset_ns) {
    const int64_t total = kBaseNs + offset_ns;
    return IecTime{static_cast<int32_t>(total / 1000000000),
                   static_cast<int32_t>(total % 1000000000)};
}

Readings calibration_at(int64_t offset_ns) {
    Readings readings;
    readings.phase_percent = -1;
    readings.calibration_clock = at(offset_ns);
    readings.tick_period = kTick;
    return readings;
}

// An alignment call at offset_ns, ph into the cycle that started before it.
Readings alignment_at(int64_t offset_ns, int32_t phase, int64_t ph_ns, uint32_t tick = 1,
                      uint64_t tick_period = kTick) {
    Readings readings;
    readings.phase_percent = phase;
    readings.calibration_clock = at(offset_ns);
    readings.cycle_start = at(offset_ns - ph_ns);
    readings.tick = tick;
    readings.clock = at(offset_ns);
    readings.tick_period = tick_period;
    return readings;
}

// `calls` calibration calls, the first at offset 0, 1 ms apart (only the
// first one's time counts).
State calibrating(int calls, State state = State{}) {
    for (int call = 0; call < calls; ++call) {
        const Step step = align_step(state, calibration_at(call * kMs));
        EXPECT_FALSE(step.timer) << "a calibration call armed the timer";
        state = step.state;
    }
    return state;
}

void expect_same_state(const State &actual, const State &expected) {
    EXPECT_EQ(actual.calibration_count, expected.calibration_count);
    EXPECT_EQ(actual.cal_begin.tv_sec, expected.cal_begin.tv_sec);
    EXPECT_EQ(actual.cal_begin.tv_nsec, expected.cal_begin.tv_nsec);
    EXPECT_EQ(actual.Tsync, expected.Tsync);
    EXPECT_EQ(actual.Nticks, expected.Nticks);
    EXPECT_EQ(actual.FreqCorr, expected.FreqCorr);
    EXPECT_EQ(actual.last_tick, expected.last_tick);
}

TEST(TickAlignmentArithmetic, AlignmentBeforeAnyCalibrationDoesNothing) {
    for (int32_t phase : {0, 10, 100, std::numeric_limits<int32_t>::max()}) {
        const Step step = align_step(State{}, alignment_at(500 * kMs, phase, 3 * kMs, 9));
        EXPECT_FALSE(step.timer) << "phase " << phase;
        expect_same_state(step.state, State{});
    }
}

TEST(TickAlignmentArithmetic, CalibrationAveragesTheEventPeriodOverAllCalls) {
    struct Case {
        const char *name;
        std::vector<int64_t> calls_ms;
        int64_t end_ms;
        int64_t Tsync, FreqCorr;
        int32_t Nticks;
    };
    const Case cases[] = {
        {"every 45 ms", {0, 45, 90, 135, 180}, 225, 45 * kMs, 5 * kMs, 2},
        {"jittered calls, only the ends count", {0, 44, 91, 135, 181}, 226, 45200000, 5200000, 2},
        {"average below the clock resolution", {0, 41, 83}, 124, 41333333, 1333333, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        State state;
        for (int64_t call_ms : c.calls_ms)
            state = align_step(state, calibration_at(call_ms * kMs)).state;
        EXPECT_EQ(state.calibration_count, static_cast<int32_t>(c.calls_ms.size()) - 1);
        EXPECT_EQ(state.cal_begin.tv_sec, at(0).tv_sec);
        EXPECT_EQ(state.cal_begin.tv_nsec, at(0).tv_nsec);

        const Step step = align_step(state, alignment_at(c.end_ms * kMs, 0, 0));
        EXPECT_EQ(step.state.calibration_count, kAligning);
        EXPECT_EQ(step.state.Tsync, c.Tsync);
        EXPECT_EQ(step.state.Nticks, c.Nticks);
        EXPECT_EQ(step.state.FreqCorr, c.FreqCorr);
        EXPECT_TRUE(step.timer) << "ending a calibration aligns in the same call";
    }
}

TEST(TickAlignmentArithmetic, WorkedExamplePlacesTheTickAndTruncatesThePeriod) {
    // 20 ms ticks, a 45 ms event, phase 10 %, 3 ms into the current cycle.
    const Step step = align_step(calibrating(1), alignment_at(45 * kMs, 10, 3 * kMs));
    ASSERT_TRUE(step.timer);
    EXPECT_EQ(step.timer->next, 19875000u);
    EXPECT_EQ(step.timer->period, 22875000u);
    const korvel1::TimerSetting setting =
        korvel1::timer_setting(step.timer->next, step.timer->period);
    EXPECT_EQ(setting.due_100ns, -198750);
    EXPECT_EQ(setting.period_ms, 22);
}

// Each case ends a calibration of `calls` calls spanning span_ns, then aligns
// once more in a later cycle: both calls must arm the timer the same way.
TEST(TickAlignmentArithmetic, AlignmentArmsTheTimerAtThePhase) {
    struct Case {
        const char *name;
        int calls;
        int64_t span_ns;
        int32_t phase;
        int64_t ph_ns;
        int32_t Nticks;
        int64_t FreqCorr;
        uint64_t next, period;
    };
    const Case cases[] = {
        {"one tick per event, no time into the cycle", 1, 25 * kMs, 20, 0, 1, 5 * kMs, 20 * kMs,
         25 * kMs},
        {"one tick per event, 3 ms into the cycle", 1, 25 * kMs, 20, 3 * kMs, 1, 5 * kMs, 20 * kMs,
         25 * kMs},
        {"one tick per event, late in the cycle", 1, 25 * kMs, 20, 17 * kMs, 1, 5 * kMs, 20 * kMs,
         25 * kMs},
        {"two ticks per event at phase 0", 1, 45 * kMs, 0, 0, 2, 5 * kMs, 22500000, 22500000},
        {"three ticks per event", 1, 70 * kMs, 30, 4 * kMs, 3, 10 * kMs, 18333333, 22333333},
        // ph - D + FreqCorr is negative: signed division, truncated toward zero.
        {"correction pulls the tick earlier", 3, 124 * kMs, 91, 0, 2, 1333333, 11263334, 11263334},
        {"event faster than a tick, phase 50", 1, 8 * kMs, 50, 0, 0, 4 * kMs, 20 * kMs, 20 * kMs},
        {"event faster than a tick, 6 ms into the cycle", 1, 8 * kMs, 50, 6 * kMs, 0, 4 * kMs,
         20 * kMs, 26 * kMs},
        {"tick a whole multiple of the event", 1, 5 * kMs, 0, 2 * kMs, 0, 5 * kMs, 25 * kMs,
         27 * kMs},
        // phase x Tsync / -100 truncates toward zero: -583333, not -583334.
        {"fast event with an uneven average", 3, 25 * kMs, 7, 2 * kMs, 0, 4999999, 24416666,
         26416666},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Step ending =
            align_step(calibrating(c.calls), alignment_at(c.span_ns, c.phase, c.ph_ns, 1));
        EXPECT_EQ(ending.state.Nticks, c.Nticks);
        EXPECT_EQ(ending.state.FreqCorr, c.FreqCorr);
        const Step later =
            align_step(ending.state, alignment_at(c.span_ns + 20 * c.span_ns, c.phase, c.ph_ns, 2));
        for (const Step &step : {ending, later}) {
            ASSERT_TRUE(step.timer);
            EXPECT_EQ(step.timer->next, c.next);
            EXPECT_EQ(step.timer->period, c.period);
            EXPECT_EQ(step.state.calibration_count, kAligning);
        }
    }
}

// 3 s ticks against a 7 s event, 2.5 s into the cycle: the time into the
// cycle must not wrap at 2^31 ns.
TEST(TickAlignmentArithmetic, LongTicksKeepTheTimeIntoTheCycleWhole) {
    constexpr uint64_t kLongTick = 3000 * kMs;
    const Step step =
        align_step(calibrating(1), alignment_at(7000 * kMs, 10, 2500 * kMs, 1, kLongTick));
    EXPECT_EQ(step.state.Nticks, 2);
    EXPECT_EQ(step.state.FreqCorr, 1000 * kMs);
    ASSERT_TRUE(step.timer);
    // P = 3.5 s, D = 0.35 s, T = 3 s + (2.5 - 0.35 + 1) s / 2 = 4.575 s.
    EXPECT_EQ(step.timer->next, 2075u * kMs);
    EXPECT_EQ(step.timer->period, 4575u * kMs);
}

TEST(TickAlignmentArithmetic, FastEventReArmsAtMostOncePerTick) {
    // Ending the calibration before the first cycle (tick 0, as at load)
    // calibrates but cannot re-arm yet.
    Step step = align_step(calibrating(1), alignment_at(8 * kMs, 50, 0, 0));
    EXPECT_EQ(step.state.calibration_count, kAligning);
    EXPECT_FALSE(step.timer);

    struct Call {
        uint32_t tick;
        bool re_arms;
    };
    const uint32_t top = std::numeric_limits<uint32_t>::max();
    const Call calls[] = {
        {7, true},
        {7, false},
        {7, false},
        {8, true},
        {8, false},
        // __tick wrapped at 2^32 or at greatest_tick_count__: still a new cycle.
        {top, true},
        {top, false},
        {0, true},
        {2, true},
        {0, true},
        {0, false},
    };
    int64_t when = 100 * kMs;
    for (const Call &call : calls) {
        SCOPED_TRACE("tick " + std::to_string(call.tick));
        const State before = step.state;
        step = align_step(before, alignment_at(when += 8 * kMs, 50, 2 * kMs, call.tick));
        EXPECT_EQ(bool(step.timer), call.re_arms);
        if (!call.re_arms) expect_same_state(step.state, before);
        EXPECT_EQ(step.state.last_tick, call.tick);
    }
}

TEST(TickAlignmentArithmetic, SlowEventReArmsAtEveryCallEvenWithinOneTick) {
    Step step = align_step(calibrating(1), alignment_at(45 * kMs, 10, 3 * kMs, 4));
    ASSERT_TRUE(step.timer);
    step = align_step(step.state, alignment_at(46 * kMs, 10, 4 * kMs, 4));
    ASSERT_TRUE(step.timer);
    // 1 ms further into the same cycle: half of it is absorbed by each of the
    // two ticks, so the next tick comes 0.5 ms sooner from now.
    EXPECT_EQ(step.timer->next, 19875000u - 500000u);
}

TEST(TickAlignmentArithmetic, NewCalibrationAfterAlignmentRestartsTheMeasurement) {
    const State aligned = align_step(calibrating(1), alignment_at(45 * kMs, 10, 3 * kMs)).state;
    ASSERT_EQ(aligned.calibration_count, kAligning);

    Step step = align_step(aligned, calibration_at(1000 * kMs));
    EXPECT_FALSE(step.timer);
    EXPECT_EQ(step.state.calibration_count, 0);
    EXPECT_EQ(step.state.cal_begin.tv_sec, at(1000 * kMs).tv_sec);
    EXPECT_EQ(step.state.cal_begin.tv_nsec, at(1000 * kMs).tv_nsec);
    // The old measurement stays until the new one ends.
    EXPECT_EQ(step.state.Tsync, 45 * kMs);
    EXPECT_EQ(step.state.Nticks, 2);
    EXPECT_EQ(step.state.FreqCorr, 5 * kMs);

    step = align_step(step.state, calibration_at(1025 * kMs));
    EXPECT_FALSE(step.timer);
    EXPECT_EQ(step.state.calibration_count, 1);

    step = align_step(step.state, alignment_at(1050 * kMs, 20, 0));
    EXPECT_EQ(step.state.calibration_count, kAligning);
    EXPECT_EQ(step.state.Tsync, 25 * kMs);
    EXPECT_EQ(step.state.Nticks, 1);
    EXPECT_EQ(step.state.FreqCorr, 5 * kMs);
    ASSERT_TRUE(step.timer);
    EXPECT_EQ(step.timer->period, 25u * kMs);
}

// A calibration that cannot give a period leaves the timer alone, keeps the
// previous measurement, and returns to "never calibrated" so that later
// alignment calls do nothing until the host calibrates again.
TEST(TickAlignmentArithmetic, UnusableCalibrationIsDroppedWithoutArmingTheTimer) {
    struct Case {
        const char *name;
        int32_t count_before_end;
        int64_t end_ns;
        uint64_t tick_period;
    };
    const Case cases[] = {
        {"no time passed", 0, 0, kTick},
        {"no time passed over many calls", 4, 0, kTick},
        {"clock set back", 2, -1000 * kMs, kTick},
        {"clock set back by years", 0, -int64_t{60} * 1000 * kMs * 60 * 24 * 365 * 10, kTick},
        {"tick period 0", 0, 45 * kMs, 0},
        {"no time and tick period 0", 0, 0, 0},
        {"more ticks per event than fit", 0, 3000 * kMs, 1},
        {"average rounds down to 0 ns", 2000000, 1 * kMs, kTick},
    };
    const State previous = align_step(calibrating(1), alignment_at(45 * kMs, 10, 3 * kMs)).state;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        State state = align_step(previous, calibration_at(0)).state;
        state.calibration_count = c.count_before_end;

        const Step step = align_step(state, alignment_at(c.end_ns, 10, 3 * kMs, 5, c.tick_period));
        EXPECT_FALSE(step.timer);
        EXPECT_EQ(step.state.calibration_count, kNeverCalibrated);
        EXPECT_EQ(step.state.Tsync, previous.Tsync);
        EXPECT_EQ(step.state.Nticks, previous.Nticks);
        EXPECT_EQ(step.state.FreqCorr, previous.FreqCorr);

        const Step after =
            align_step(step.state, alignment_at(c.end_ns + 45 * kMs, 10, 3 * kMs, 6));
        EXPECT_FALSE(after.timer) << "aligned on a dropped calibration";

        const State recalibrated = align_step(after.state, calibration_at(5000 * kMs)).state;
        const Step again = align_step(recalibrated, alignment_at(5045 * kMs, 10, 3 * kMs, 7));
        ASSERT_TRUE(again.timer) << "a good calibration after a dropped one must work";
        EXPECT_EQ(again.timer->next, 19875000u);
    }
}

TEST(TickAlignmentArithmetic, CalibrationCountStopsAtItsMaximum) {
    State state = calibrating(1);
    state.calibration_count = std::numeric_limits<int32_t>::max() - 1;
    for (int call = 0; call < 3; ++call)
        state = align_step(state, calibration_at(kMs)).state;
    EXPECT_EQ(state.calibration_count, std::numeric_limits<int32_t>::max());
    // 2^31 calls over about 25 days: a 1 ms period, no whole 20 ms tick in it.
    const Step step = align_step(state, alignment_at(int64_t{2147483648} * kMs, 50, 0, 3));
    EXPECT_EQ(step.state.calibration_count, kAligning);
    EXPECT_EQ(step.state.Tsync, kMs);
    EXPECT_EQ(step.state.Nticks, 0);
}

// Whatever the state and the readings, align_step answers: no division by
// zero, no trap on INT64_MIN / -1, and a timer only from an aligned state.
TEST(TickAlignmentArithmetic, ExtremeInputsNeverFail) {
    constexpr int32_t i32_min = std::numeric_limits<int32_t>::min();
    constexpr int32_t i32_max = std::numeric_limits<int32_t>::max();
    constexpr int64_t i64_min = std::numeric_limits<int64_t>::min();
    constexpr int64_t i64_max = std::numeric_limits<int64_t>::max();
    constexpr uint64_t u64_max = std::numeric_limits<uint64_t>::max();

    std::vector<State> states;
    for (int32_t count : {kNeverCalibrated, kAligning, 0, 1, i32_max, i32_min, -3})
        for (int32_t nticks : {0, 1, 2, -1, i32_min, i32_max})
            for (int64_t value : {int64_t{0}, int64_t{1}, int64_t{-1}, i64_min, i64_max})
                states.push_back(State{count, IecTime{i32_min, i32_max}, value, nticks, value,
                                       std::numeric_limits<uint32_t>::max()});

    std::vector<Readings> readings;
    const IecTime times[] = {
        {0, 0}, {i32_max, 999000000}, {i32_min, 0}, {i32_max, i32_min}, {-1, -1}};
    for (int32_t phase : {i32_min, -1, 0, 1, 100, i32_max})
        for (const IecTime &time : times)
            for (uint64_t tick_period :
                 {uint64_t{0}, uint64_t{1}, kTick, u64_max, uint64_t{1} << 63})
                readings.push_back(Readings{phase, time, times[0], 0, time, tick_period});

    for (const State &state : states) {
        for (const Readings &reading : readings) {
            const Step step = align_step(state, reading);
            if (step.timer) {
                EXPECT_EQ(step.state.calibration_count, kAligning);
                EXPECT_GE(reading.phase_percent, 0);
            }
        }
    }
}

} // namespace

// ---- align_tick with the cycle -----------------------------------------------------

namespace with_the_cycle {

namespace plat = korvel1::platform;
using korvel1::alignment::kAligning;
using korvel1::alignment::kNeverCalibrated;
using korvel1::alignment::State;

constexpr int64_t kMs = 1000000;

// Counts the timer_set calls made by the code under test: each one consumes
// one of the injected failures, and our own calls find out how many are left.
class TimerSetCounter {
  public:
    TimerSetCounter() : probe_(plat::timer_create("TimerSetCounter")) { rearm(); }
    ~TimerSetCounter() {
        plat::inject_timer_set_failure(0, 0);
        plat::timer_close(probe_);
    }
    // Calls since construction or since the previous question.
    uint32_t calls() {
        uint32_t left = 0;
        while (left < kBudget && !plat::timer_set(probe_, -1, 0))
            ++left;
        rearm();
        return kBudget - left;
    }

  private:
    static constexpr uint32_t kBudget = 16;
    void rearm() { plat::inject_timer_set_failure(kBudget, 4242); }
    plat::Handle probe_;
};

// No PLC runs: the test plays the cycle by writing __tick and __CURRENT_TIME.
class TickAlignmentHost : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ticktime_ = common_ticktime__;
        saved_tick_ = __tick;
        saved_cycle_time_ = __CURRENT_TIME;
        common_ticktime__ = 20 * kMs;
        korvel1::testing::set_tick_alignment_state(State{});
    }
    void TearDown() override {
        korvel1::testing::set_tick_alignment_state(State{});
        common_ticktime__ = saved_ticktime_;
        __tick = saved_tick_;
        __CURRENT_TIME = saved_cycle_time_;
    }

  private:
    uint64_t saved_ticktime_ = 0;
    uint32_t saved_tick_ = 0;
    IecTime saved_cycle_time_{};
};

TEST_F(TickAlignmentHost, TimerIsLeftAloneBeforeAndDuringCalibration) {
    TimerSetCounter timer_sets;
    align_tick(0);
    align_tick(50);
    EXPECT_EQ(timer_sets.calls(), 0u);
    EXPECT_EQ(korvel1::testing::tick_alignment_state().calibration_count, kNeverCalibrated);

    for (int call = 0; call < 3; ++call)
        align_tick(-1);
    EXPECT_EQ(timer_sets.calls(), 0u);
    EXPECT_EQ(korvel1::testing::tick_alignment_state().calibration_count, 2);

    State aligned;
    aligned.calibration_count = kAligning;
    aligned.Tsync = 45 * kMs;
    aligned.Nticks = 2;
    aligned.FreqCorr = 5 * kMs;
    korvel1::testing::set_tick_alignment_state(aligned);
    align_tick(-5);
    EXPECT_EQ(timer_sets.calls(), 0u) << "a new calibration re-armed the timer";
    EXPECT_EQ(korvel1::testing::tick_alignment_state().calibration_count, 0);
}

// With the PLC stopped the timer does not exist and PLC_SetTimer fails; the
// calibration ends all the same.
TEST_F(TickAlignmentHost, CalibrationAgainstTheClockEndsEvenWithoutATimer) {
    TimerSetCounter timer_sets;
    IecTime before;
    PLC_GetTime(&before);
    for (int call = 0; call < 4; ++call) {
        align_tick(-1);
        korvel1::test::sleep_ms(30);
    }
    const State calibrating = korvel1::testing::tick_alignment_state();
    EXPECT_EQ(calibrating.calibration_count, 3);
    EXPECT_GE(calibrating.cal_begin.tv_sec, before.tv_sec);
    EXPECT_LE(calibrating.cal_begin.tv_sec, before.tv_sec + 5);

    PLC_GetTime(&__CURRENT_TIME);
    align_tick(10);
    EXPECT_EQ(timer_sets.calls(), 1u);
    const State aligned = korvel1::testing::tick_alignment_state();
    EXPECT_EQ(aligned.calibration_count, kAligning);
    EXPECT_GE(aligned.Tsync, 29 * kMs); // four calls, each followed by at least 30 ms
    EXPECT_LE(aligned.Tsync, 1000 * kMs);
    EXPECT_EQ(aligned.Nticks, static_cast<int32_t>(aligned.Tsync / (20 * kMs)));
}

TEST_F(TickAlignmentHost, FastEventReArmsOncePerTickOfTheRunningCycle) {
    State aligned;
    aligned.calibration_count = kAligning;
    aligned.Tsync = 8 * kMs;
    aligned.Nticks = 0;
    aligned.FreqCorr = 4 * kMs;
    korvel1::testing::set_tick_alignment_state(aligned);
    TimerSetCounter timer_sets;

    __tick = 41;
    PLC_GetTime(&__CURRENT_TIME);
    align_tick(50);
    align_tick(50);
    EXPECT_EQ(timer_sets.calls(), 1u);
    EXPECT_EQ(korvel1::testing::tick_alignment_state().last_tick, 41u);

    __tick = 42;
    align_tick(50);
    EXPECT_EQ(timer_sets.calls(), 1u);
    EXPECT_EQ(korvel1::testing::tick_alignment_state().last_tick, 42u);
}

// ---- With the PLC running ----------------------------------------------------------

// Tick start times, written by the PLC thread at the end of each cycle.
constexpr uint32_t kMaxTicks = 4096;
std::array<int64_t, kMaxTicks> tick_starts;
std::atomic<uint32_t> ticks_recorded{0};

void record_tick() {
    const uint32_t count = ticks_recorded.load(std::memory_order_relaxed);
    if (count >= kMaxTicks) return;
    tick_starts[count] = plat::monotonic_ns();
    ticks_recorded.store(count + 1, std::memory_order_release);
}

class PlcAlignment : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ticktime_ = common_ticktime__;
        common_ticktime__ = 20 * kMs;
        korvel1::testing::set_cycle_observer(record_tick);
        start_afresh();
    }
    void TearDown() override {
        stopPLC();
        korvel1::testing::set_cycle_observer(nullptr);
        common_ticktime__ = saved_ticktime_;
        korvel1::testing::set_tick_alignment_state(State{});
    }

    // A PLC that has never been aligned and has recorded no tick.
    static void start_afresh() {
        stopPLC();
        korvel1::testing::set_tick_alignment_state(State{});
        ticks_recorded.store(0, std::memory_order_relaxed);
        ASSERT_EQ(startPLC(0, nullptr), 0);
    }

  private:
    uint64_t saved_ticktime_ = 0;
};

void sleep_until_ns(int64_t deadline) {
    for (;;) {
        const int64_t left = deadline - plat::monotonic_ns();
        if (left <= 0) return;
        std::this_thread::sleep_for(std::chrono::nanoseconds(left));
    }
}

// How long before an event the last tick started, and whether the machine
// moved that lag rather than the alignment: this event or the one before,
// whose call placed the ticks, reached the host thread late, or a tick
// beside it reached the PLC thread late (its gap to the tick before
// stretched). A busy machine does all of these; ticks that free-run or keep
// another phase are never late, so they are judged as ever.
struct Lag {
    int64_t ns;
    bool disturbed;
};

constexpr int64_t kLateEvent = 4 * kMs;
constexpr int64_t kLateTick = 4 * kMs;

struct Events {
    std::vector<int64_t> due;
    std::vector<int64_t> seen;
};

std::vector<Lag> lags_before(const Events &events, size_t first, size_t last, int64_t tick_period) {
    const uint32_t count = ticks_recorded.load(std::memory_order_acquire);
    const auto ticks_begin = tick_starts.begin();
    const auto ticks_end = tick_starts.begin() + count;
    const auto late_tick = [&](auto tick) {
        return tick != ticks_begin && tick != ticks_end &&
               *tick - *(tick - 1) > tick_period + kLateTick;
    };
    const auto late_event = [&](size_t event) {
        return events.seen[event] - events.due[event] > kLateEvent;
    };
    std::vector<Lag> lags;
    for (size_t event = first; event < last; ++event) {
        const auto after = std::upper_bound(ticks_begin, ticks_end, events.seen[event]);
        if (after == ticks_begin) continue;
        const bool disturbed = late_event(event) || (event > 0 && late_event(event - 1)) ||
                               late_tick(after - 1) || late_tick(after);
        lags.push_back({events.seen[event] - *(after - 1), disturbed});
    }
    return lags;
}

std::string in_tenths_of_ms(const std::vector<Lag> &lags) {
    std::string text = "lags in 0.1 ms (* disturbed):";
    for (const Lag &lag : lags)
        text += " " + std::to_string(lag.ns / 100000) + (lag.disturbed ? "*" : "");
    return text;
}

int64_t median(std::vector<int64_t> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// What is wrong with one stage's undisturbed lags for a tick offset before
// each event; empty when they keep it.
std::string phase_not_kept(const std::vector<Lag> &lags, int64_t offset) {
    constexpr size_t kFewestJudged = 8;
    std::vector<int64_t> kept;
    for (const Lag &lag : lags)
        if (!lag.disturbed) kept.push_back(lag.ns);
    if (kept.size() < kFewestJudged) return "too few undisturbed events to judge";
    const int64_t typical = median(kept);
    if (typical < offset - 3 * kMs || typical > offset + 4 * kMs)
        return "median lag " + std::to_string(typical / 100000) + " is not near the phase";
    const auto held = std::count_if(kept.begin(), kept.end(), [&](int64_t lag) {
        return lag >= offset - 5 * kMs && lag <= offset + 6 * kMs;
    });
    if (static_cast<size_t>(held) * 3 < kept.size() * 2)
        return "fewer than two thirds of the events kept the phase";
    return {};
}

// 20 ms ticks against a 45 ms event: two ticks per event, corrected period
// 22.5 ms. Free-running ticks would meet the event at every offset from 0 to
// 20 ms in turn; aligned, the last tick before each event comes phase % of
// 22.5 ms before it (up to 1 ms later, because the period after the first
// re-armed tick is whole milliseconds). Lags that the machine disturbed are
// left out, and a run that a busy machine spoilt is made again, at most
// three times.
TEST_F(PlcAlignment, TickStartsSettleAtTheChosenPhase) {
    constexpr int64_t kEventPeriod = 45 * kMs;
    struct Stage {
        int32_t phase;
        size_t events;
    };
    const Stage stages[] = {{-1, 16}, {30, 40}, {70, 40}};
    constexpr size_t kSettling = 10;
    constexpr int kAttempts = 3;

    size_t total = 0;
    for (const Stage &stage : stages)
        total += stage.events;
    Events events{std::vector<int64_t>(total), std::vector<int64_t>(total)};
    std::string failures;
    int attempt = 1;
    for (; attempt <= kAttempts; ++attempt) {
        if (attempt > 1) start_afresh();
        std::thread host([&] {
            const int64_t first = plat::monotonic_ns() + 50 * kMs;
            size_t event = 0;
            for (const Stage &stage : stages) {
                for (size_t call = 0; call < stage.events; ++call, ++event) {
                    events.due[event] = first + static_cast<int64_t>(event) * kEventPeriod;
                    sleep_until_ns(events.due[event]);
                    events.seen[event] = plat::monotonic_ns();
                    align_tick(stage.phase);
                }
            }
        });
        host.join();

        const State state = korvel1::testing::tick_alignment_state();
        ASSERT_EQ(state.calibration_count, kAligning);
        // The mean period of the calibration's events as they reached the
        // host, which a busy machine stretches.
        const size_t calibration_end = stages[0].events;
        const int64_t measured =
            (events.seen[calibration_end] - events.seen[0]) / static_cast<int64_t>(calibration_end);
        EXPECT_NEAR(static_cast<double>(state.Tsync), static_cast<double>(measured), 1.0 * kMs);
        ASSERT_EQ(state.Nticks, 2);

        std::string failure;
        size_t stage_begin = stages[0].events;
        for (size_t index = 1; index < std::size(stages); ++index) {
            const Stage &stage = stages[index];
            const size_t stage_end = stage_begin + stage.events;
            const std::vector<Lag> lags =
                lags_before(events, stage_begin + kSettling, stage_end, kEventPeriod / 2);
            stage_begin = stage_end;
            ASSERT_GE(lags.size(), stage.events - kSettling - 2);
            const std::string phase = "phase " + std::to_string(stage.phase);
            RecordProperty("lags_" + std::to_string(attempt) + "_" + phase, in_tenths_of_ms(lags));
            const std::string wrong = phase_not_kept(lags, stage.phase * (kEventPeriod / 2) / 100);
            if (!wrong.empty())
                failure.append("\n  ").append(phase).append(": ").append(wrong).append("; ").append(
                    in_tenths_of_ms(lags));
        }
        if (failure.empty()) break;
        failures += "\nattempt " + std::to_string(attempt) + ":" + failure;
    }
    RecordProperty("attempts", std::min(attempt, kAttempts));
    EXPECT_LE(attempt, kAttempts) << "no attempt kept the phase" << failures;
}

} // namespace with_the_cycle
