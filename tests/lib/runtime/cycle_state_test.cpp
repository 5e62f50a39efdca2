// The state that the cycle publishes: PLC_GetTime and timetmp, and host
// threads reading __CURRENT_TIME, and __tick with it, of one cycle.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "korvel1.h"
#include "runtime/cycle.h"
#include "runtime/cycle_state.h"
#include "support/eventually.h"

namespace {

using Clock = std::chrono::steady_clock;

using korvel1::test::elapsed_ms;

TEST(TimeBase, PlcGetTimeHasMillisecondResolutionAndFillsTimetmp) {
    IecTime now{};
    PLC_GetTime(&now);
    EXPECT_EQ(now.tv_nsec % 1000000, 0);
    EXPECT_GE(now.tv_nsec, 0);
    EXPECT_LT(now.tv_nsec, 1000000000);
    EXPECT_EQ(timetmp.time, now.tv_sec);
    EXPECT_EQ(static_cast<int32_t>(timetmp.millitm) * 1000000, now.tv_nsec);
}

TEST(TimeBase, OverlappingCallersRaceFreeLeaveOneOfTheirReadingsInTimetmp) {
    // Four threads read the time over and over (under the thread sanitizer
    // this shows any unordered store to timetmp); afterwards timetmp holds
    // one of the readings, whose milliseconds went with its seconds.
    constexpr int kThreads = 4, kCalls = 20000;
    std::vector<std::vector<IecTime>> readings(kThreads, std::vector<IecTime>(kCalls));
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&readings, t] {
            for (IecTime &reading : readings[t])
                PLC_GetTime(&reading);
        });
    for (std::thread &thread : threads)
        thread.join();
    const int64_t left_ms = static_cast<int64_t>(timetmp.time) * 1000 + timetmp.millitm;
    bool found = false;
    for (const auto &of_thread : readings)
        for (const IecTime &reading : of_thread)
            found =
                found ||
                static_cast<int64_t>(reading.tv_sec) * 1000 + reading.tv_nsec / 1000000 == left_ms;
    EXPECT_TRUE(found) << "timetmp holds " << timetmp.time << " s " << timetmp.millitm
                       << " ms, a mix of readings";
    const korvel1_timeb first = timetmp;
    IecTime again{};
    PLC_GetTime(&again);
    EXPECT_EQ(timetmp.timezone, first.timezone);
    EXPECT_EQ(timetmp.dstflag, first.dstflag);
}

TEST(TimeBase, HostThreadsReadCurrentTimeWithBothFieldsFromOneCycle) {
    const uint64_t saved = common_ticktime__;
    common_ticktime__ = 1000000;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    // A torn read (seconds of one cycle, milliseconds of another) would show
    // time going back by up to a second; readings must never go back.
    int64_t previous_ms = 0;
    int backwards = 0;
    const auto start = Clock::now();
    while (elapsed_ms(start) < 300) {
        const IecTime seen = korvel1::current_cycle_stamp().start;
        EXPECT_EQ(seen.tv_nsec % 1000000, 0);
        const int64_t ms = int64_t{seen.tv_sec} * 1000 + seen.tv_nsec / 1000000;
        if (ms < previous_ms) ++backwards;
        previous_ms = ms;
    }
    stopPLC();
    common_ticktime__ = saved;
    EXPECT_EQ(backwards, 0);
}

// A host looking while the PLC thread has stamped the new time but not yet
// advanced the tick must not take the two as one cycle's; before and after
// it gets both of one cycle. The pause puts the look exactly there.
struct PausedLook {
    bool taken = false;
    korvel1::CycleStamp stamp{};
};
PausedLook paused_look;

void look_between_the_stamps() { paused_look.taken = korvel1::try_cycle_stamp(&paused_look.stamp); }

TEST(TimeBase, AHostLookBetweenACyclesTwoStampsIsRefused) {
    const uint32_t saved_wrap = greatest_tick_count__;
    greatest_tick_count__ = 0;
    korvel1::stamp_cycle_time(IecTime{100, 0});
    korvel1::stamp_cycle_tick();
    korvel1::end_stamped_cycle();
    const uint32_t first_tick = __tick;
    korvel1::CycleStamp before{};
    ASSERT_TRUE(korvel1::try_cycle_stamp(&before));
    EXPECT_EQ(before.tick, first_tick);
    EXPECT_EQ(before.start.tv_sec, 100);

    korvel1::testing::set_stamp_pause(look_between_the_stamps);
    korvel1::stamp_cycle_time(IecTime{200, 5000000});
    korvel1::testing::set_stamp_pause(nullptr);
    korvel1::stamp_cycle_tick();
    korvel1::end_stamped_cycle();
    EXPECT_FALSE(paused_look.taken) << "taken as one cycle: time " << paused_look.stamp.start.tv_sec
                                    << " with tick " << paused_look.stamp.tick;

    korvel1::CycleStamp after{};
    ASSERT_TRUE(korvel1::try_cycle_stamp(&after));
    EXPECT_EQ(after.tick, first_tick + 1);
    EXPECT_EQ(after.start.tv_sec, 200);
    EXPECT_EQ(after.start.tv_nsec, 5000000);
    greatest_tick_count__ = saved_wrap;
}

// Start time of every cycle, by tick, as the PLC thread saw it.
constexpr size_t kStampSlots = 4096;
std::array<IecTime, kStampSlots> start_by_tick;
std::array<std::atomic<uint32_t>, kStampSlots> tick_in_slot;

void record_start() {
    start_by_tick[__tick % kStampSlots] = __CURRENT_TIME;
    tick_in_slot[__tick % kStampSlots].store(__tick, std::memory_order_release);
}

TEST(TimeBase, HostThreadsReadTickAndStartTimeOfOneCycle) {
    const uint64_t saved = common_ticktime__;
    common_ticktime__ = 2000000;
    for (auto &slot : tick_in_slot)
        slot.store(UINT32_MAX);
    korvel1::testing::set_cycle_observer(record_start);
    ASSERT_EQ(startPLC(0, nullptr), 0);
    std::vector<korvel1::CycleStamp> seen;
    const auto start = Clock::now();
    while (elapsed_ms(start) < 300) {
        seen.push_back(korvel1::current_cycle_stamp());
        if (seen.size() % 64 == 0) std::this_thread::yield();
    }
    stopPLC();
    korvel1::testing::set_cycle_observer(nullptr);
    common_ticktime__ = saved;
    size_t checked = 0;
    for (const korvel1::CycleStamp &stamp : seen) {
        const size_t slot = stamp.tick % kStampSlots;
        if (tick_in_slot[slot].load(std::memory_order_acquire) != stamp.tick) continue;
        ++checked;
        ASSERT_EQ(stamp.start.tv_sec, start_by_tick[slot].tv_sec) << "tick " << stamp.tick;
        ASSERT_EQ(stamp.start.tv_nsec, start_by_tick[slot].tv_nsec) << "tick " << stamp.tick;
    }
    EXPECT_GT(checked, 0u);
}

// What the save decision of the retain store sees of the cycle under way.
struct StampSeenInCycle {
    bool offered = false;
    IecTime offered_time{};
    IecTime current_time{};
};
StampSeenInCycle stamp_seen;

void look_at_stamp() {
    stamp_seen.offered = korvel1::stamped_cycle_time(&stamp_seen.offered_time);
    stamp_seen.current_time = __CURRENT_TIME;
}

TEST(TimeBase, OnlyACycleOfPlcTimerNotifyOffersItsStampedTime) {
    korvel1::testing::set_cycle_observer(look_at_stamp);
    PLC_timer_notify();
    EXPECT_TRUE(stamp_seen.offered);
    EXPECT_EQ(stamp_seen.offered_time.tv_sec, stamp_seen.current_time.tv_sec);
    EXPECT_EQ(stamp_seen.offered_time.tv_nsec, stamp_seen.current_time.tv_nsec);

    IecTime untouched{-1, -1};
    EXPECT_FALSE(korvel1::stamped_cycle_time(&untouched)) << "its cycle has run";
    EXPECT_EQ(untouched.tv_sec, -1);
    EXPECT_EQ(untouched.tv_nsec, -1);

    __run();
    korvel1::testing::set_cycle_observer(nullptr);
    EXPECT_FALSE(stamp_seen.offered) << "a cycle run by __run alone has no stamped time";
}

} // namespace
