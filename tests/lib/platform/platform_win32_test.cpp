// The Win32 timer backend with waiters of its own choosing: the exported
// timer is a kernel object that any thread of the host may wait on, and an
// expiry consumed there must never stop the grid or the PLC.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "korvel1.h"
#include "platform/platform.h"
#include "runtime/cycle.h"
#include "support/sleep.h"

namespace {

namespace plat = korvel1::platform;
using Clock = std::chrono::steady_clock;

// Counts the expiries our own waits take within ms milliseconds.
int expiries_taken_within(plat::Handle timer, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    int taken = 0;
    while (Clock::now() < until)
        if (plat::wait_for(timer, 50) == plat::kWaitObject0) ++taken;
    return taken;
}

TEST(ForeignWaiter, AnExpiryConsumedOutsideTheBackendDoesNotStopTheGrid) {
    plat::Handle timer = plat::timer_create(nullptr);
    ASSERT_TRUE(plat::timer_set(timer, -100000, 10)); // every 10 ms
    ASSERT_EQ(WaitForSingleObject(static_cast<HANDLE>(timer), 1000), WAIT_OBJECT_0);
    // About 100 grid points follow; a loaded machine may lose some, never gain.
    const int taken = expiries_taken_within(timer, 1000);
    EXPECT_GE(taken, 30);
    EXPECT_LE(taken, 102);
    plat::timer_close(timer);
}

// The stop's expiry at once is a one-shot: taken elsewhere, the PLC thread
// must still get past its wait.
TEST(ForeignWaiter, AOneShotConsumedOutsideStillEndsOurWait) {
    plat::Handle timer = plat::timer_create(nullptr);
    ASSERT_TRUE(plat::timer_set(timer, 0, 0));
    ASSERT_EQ(WaitForSingleObject(static_cast<HANDLE>(timer), 1000), WAIT_OBJECT_0);
    EXPECT_EQ(plat::wait_for(timer, 3000), plat::kWaitObject0);
    EXPECT_NE(plat::wait_for(timer, 50), plat::kWaitObject0) << "a one-shot was taken twice";
    plat::timer_close(timer);
}

std::atomic<int> cycles{0};
void count_cycle() { cycles.fetch_add(1, std::memory_order_relaxed); }

class PlcWithForeignWaiter : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ticktime_ = common_ticktime__;
        common_ticktime__ = 10000000; // 10 ms
        korvel1::testing::set_cycle_observer(count_cycle);
        ASSERT_EQ(startPLC(0, nullptr), 0);
        korvel1::test::sleep_ms(50);
    }
    void TearDown() override {
        stopPLC();
        korvel1::testing::set_cycle_observer(nullptr);
        common_ticktime__ = saved_ticktime_;
    }
    static int cycles_within(int ms) {
        const int before = cycles.load();
        korvel1::test::sleep_ms(static_cast<uint32_t>(ms));
        return cycles.load() - before;
    }
    static HANDLE exported_timer() { return static_cast<HANDLE>(PLC_timer); }

  private:
    uint64_t saved_ticktime_ = 0;
};

TEST_F(PlcWithForeignWaiter, OneWaitOfTheHostOnPlcTimerCostsAtMostACycle) {
    WaitForSingleObject(exported_timer(), 100);
    const int after = cycles_within(1000);
    EXPECT_GE(after, 30) << "the PLC stalled after the host consumed one expiry";
    EXPECT_LE(after, 102);
}

TEST_F(PlcWithForeignWaiter, AHostThatKeepsWaitingOnPlcTimerNeitherStopsNorBurstsThePlc) {
    std::atomic<bool> stealing{true};
    std::thread thief([&] {
        while (stealing.load())
            WaitForSingleObject(exported_timer(), 20);
    });
    const int while_stolen = cycles_within(1000);
    stealing = false;
    thief.join();
    const int afterwards = cycles_within(1000);
    EXPECT_GE(while_stolen, 10) << "the PLC stalled while the host waited on its timer";
    EXPECT_GE(afterwards, 30);
    EXPECT_LE(afterwards, 102) << "expiries missed while stolen came as a burst";
}

} // namespace
