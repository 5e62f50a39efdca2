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

namespace {

using Clock = std::chrono::steady_clock;

int64_t elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

TEST(TimeBase, PlcGetTimeHasMillisecondResolutionAndFillsTimetmp) {
    IecTime now{};
    PLC_GetTime(&now);
    EXPECT_EQ(now.tv_nsec % 1000000, 0);
    EXPECT_GE(now.tv_nsec, 0);
    EXPECT_LT(now.tv_nsec, 1000000000);
    EXPECT_EQ(timetmp.time, now.tv_sec);
    EXPECT_EQ(static_cast<int32_t>(timetmp.millitm) * 1000000, now.tv_nsec);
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
        const IecTime seen = korvel1::current_cycle_time();
        EXPECT_EQ(seen.tv_nsec % 1000000, 0);
        const int64_t ms = int64_t{seen.tv_sec} * 1000 + seen.tv_nsec / 1000000;
        if (ms < previous_ms) ++backwards;
        previous_ms = ms;
    }
    stopPLC();
    common_ticktime__ = saved;
    EXPECT_EQ(backwards, 0);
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

} // namespace
