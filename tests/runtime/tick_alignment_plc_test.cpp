// align_tick as a host calls it: what it reads of the running cycle, when it
// re-arms the PLC timer, and, with the PLC running, that the tick starts
// settle at the chosen phase to an outside event of a period of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "korvel1.h"
#include "platform/platform.h"
#include "runtime/cycle.h"
#include "runtime/tick_alignment.h"

namespace {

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
        plat::sleep_ms(30);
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
        korvel1::testing::set_tick_alignment_state(State{});
        ticks_recorded.store(0, std::memory_order_relaxed);
        korvel1::testing::set_cycle_observer(record_tick);
        ASSERT_EQ(startPLC(0, nullptr), 0);
    }
    void TearDown() override {
        stopPLC();
        korvel1::testing::set_cycle_observer(nullptr);
        common_ticktime__ = saved_ticktime_;
        korvel1::testing::set_tick_alignment_state(State{});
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

// How long before each event the last tick started, for events first..last-1.
std::vector<int64_t> lags_before(const std::vector<int64_t> &events, size_t first, size_t last) {
    const uint32_t count = ticks_recorded.load(std::memory_order_acquire);
    const auto ticks_begin = tick_starts.begin();
    const auto ticks_end = tick_starts.begin() + count;
    std::vector<int64_t> lags;
    for (size_t event = first; event < last; ++event) {
        const auto after = std::upper_bound(ticks_begin, ticks_end, events[event]);
        if (after != ticks_begin) lags.push_back(events[event] - *(after - 1));
    }
    return lags;
}

std::string in_tenths_of_ms(const std::vector<int64_t> &lags) {
    std::string text = "lags in 0.1 ms:";
    for (int64_t lag : lags)
        text += " " + std::to_string(lag / 100000);
    return text;
}

int64_t median(std::vector<int64_t> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// 20 ms ticks against a 45 ms event: two ticks per event, corrected period
// 22.5 ms. Free-running ticks would meet the event at every offset from 0 to
// 20 ms in turn; aligned, the last tick before each event comes phase % of
// 22.5 ms before it (up to 1 ms later, because the period after the first
// re-armed tick is whole milliseconds).
TEST_F(PlcAlignment, TickStartsSettleAtTheChosenPhase) {
    constexpr int64_t kEventPeriod = 45 * kMs;
    struct Stage {
        int32_t phase;
        size_t events;
    };
    const Stage stages[] = {{-1, 16}, {30, 40}, {70, 40}};
    constexpr size_t kSettling = 10;

    size_t total = 0;
    for (const Stage &stage : stages)
        total += stage.events;
    std::vector<int64_t> event_times(total);
    std::thread host([&] {
        const int64_t first = plat::monotonic_ns() + 50 * kMs;
        size_t event = 0;
        for (const Stage &stage : stages) {
            for (size_t call = 0; call < stage.events; ++call, ++event) {
                sleep_until_ns(first + static_cast<int64_t>(event) * kEventPeriod);
                event_times[event] = plat::monotonic_ns();
                align_tick(stage.phase);
            }
        }
    });
    host.join();

    const State state = korvel1::testing::tick_alignment_state();
    EXPECT_EQ(state.calibration_count, kAligning);
    EXPECT_NEAR(static_cast<double>(state.Tsync), static_cast<double>(kEventPeriod), 2.0 * kMs);
    EXPECT_EQ(state.Nticks, 2);

    size_t stage_begin = stages[0].events;
    for (size_t index = 1; index < std::size(stages); ++index) {
        const Stage &stage = stages[index];
        SCOPED_TRACE("phase " + std::to_string(stage.phase));
        const int64_t offset = stage.phase * (kEventPeriod / 2) / 100;
        const std::vector<int64_t> lags =
            lags_before(event_times, stage_begin + kSettling, stage_begin + stage.events);
        stage_begin += stage.events;
        ASSERT_GE(lags.size(), stage.events - kSettling - 2);

        RecordProperty("lags_phase_" + std::to_string(stage.phase), in_tenths_of_ms(lags));
        const int64_t typical = median(lags);
        EXPECT_GE(typical, offset - 3 * kMs) << in_tenths_of_ms(lags);
        EXPECT_LE(typical, offset + 4 * kMs) << in_tenths_of_ms(lags);
        const auto held = std::count_if(lags.begin(), lags.end(), [&](int64_t lag) {
            return lag >= offset - 5 * kMs && lag <= offset + 6 * kMs;
        });
        EXPECT_GE(static_cast<int64_t>(held) * 3, static_cast<int64_t>(lags.size()) * 2)
            << "fewer than two thirds of the events kept the phase; " << in_tenths_of_ms(lags);
    }
}

} // namespace
