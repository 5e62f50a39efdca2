// The platform layer's contract, held the same on both backends: semaphores
// of maximum count 1, the auto-reset periodic timer, thread handles, locks,
// the time of day and fault injection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/claim_holder.h"
#include "platform/platform.h"
#include "platform/returns_within.h"
#include "support/sleep.h"

namespace {

namespace plat = korvel1::platform;
using Clock = std::chrono::steady_clock;

using korvel1::test::elapsed_ms;
using korvel1::test::returns_within;

// ---- Semaphores ------------------------------------------------------------------

TEST(Semaphore, ReleaseAtTheMaximumFailsWithoutEffect) {
    plat::Handle semaphore = plat::semaphore_create(1, 1);
    ASSERT_NE(semaphore, nullptr);
    EXPECT_FALSE(plat::semaphore_release(semaphore));
    EXPECT_EQ(plat::wait_for(semaphore, 0), plat::kWaitObject0);
    EXPECT_NE(plat::wait_for(semaphore, 0), plat::kWaitObject0) << "count rose above 1";
    EXPECT_TRUE(plat::semaphore_release(semaphore));
    EXPECT_EQ(plat::wait_for(semaphore, plat::kWaitForever), plat::kWaitObject0);
    EXPECT_TRUE(plat::handle_close(semaphore));
}

TEST(Semaphore, TimedWaitTimesOut) {
    plat::Handle semaphore = plat::semaphore_create(0, 1);
    const auto start = Clock::now();
    EXPECT_NE(plat::wait_for(semaphore, 30), plat::kWaitObject0);
    EXPECT_GE(elapsed_ms(start), 20);
    plat::handle_close(semaphore);
}

TEST(Semaphore, ReleaseWakesABlockedWaiter) {
    plat::Handle semaphore = plat::semaphore_create(0, 1);
    std::thread waker([&] {
        korvel1::test::sleep_ms(20);
        plat::semaphore_release(semaphore);
    });
    EXPECT_EQ(plat::wait_for(semaphore, plat::kWaitForever), plat::kWaitObject0);
    waker.join();
    plat::handle_close(semaphore);
}

TEST(Handles, NullAndClosedHandlesFailAtOnce) {
    EXPECT_NE(plat::wait_for(nullptr, plat::kWaitForever), plat::kWaitObject0);
    EXPECT_FALSE(plat::semaphore_release(nullptr));
    EXPECT_FALSE(plat::handle_close(nullptr));
    EXPECT_FALSE(plat::timer_set(nullptr, 0, 1));
    EXPECT_FALSE(plat::timer_close(nullptr));

    // Nothing may create an object between the close and the wait: Win32
    // would hand the closed value to it (a thread, even), and the wait would
    // reach that object instead.
    plat::Handle semaphore = plat::semaphore_create(1, 1);
    ASSERT_TRUE(plat::handle_close(semaphore));
    const auto start = Clock::now();
    EXPECT_NE(plat::wait_for(semaphore, 5000), plat::kWaitObject0);
    EXPECT_LT(elapsed_ms(start), 1000);
    EXPECT_FALSE(plat::semaphore_release(semaphore));
    EXPECT_FALSE(plat::handle_close(semaphore));
}

TEST(Handles, AReleaseRightBeforeTheCloseStillReachesTheBlockedWaiter) {
    // The stop wakes a host waiting for debug data and closes the semaphore
    // at once; the waiter must get the signal, not the failure.
    for (int round = 0; round < 20; ++round) {
        plat::Handle semaphore = plat::semaphore_create(0, 1);
        std::atomic<bool> waiting{false};
        uint32_t result = plat::kWaitTimeout;
        std::thread waiter([&] {
            waiting = true;
            result = plat::wait_for(semaphore, plat::kWaitForever);
        });
        EXPECT_TRUE(
            korvel1::test::eventually([&] { return waiting.load(); }, std::chrono::seconds(10)));
        korvel1::test::sleep_ms(5); // let it block
        plat::semaphore_release(semaphore);
        plat::handle_close(semaphore);
        waiter.join();
        EXPECT_EQ(result, plat::kWaitObject0) << "round " << round;
    }
}

TEST(Semaphore, AReleaseToABlockedWaiterIsNotTakenByALaterTry) {
    // The PLC thread's tries must not take back a lock just handed to a host
    // thread blocked on it (a script thread would starve).
    for (int round = 0; round < 20; ++round) {
        plat::Handle semaphore = plat::semaphore_create(0, 1);
        std::atomic<bool> waiting{false};
        uint32_t waited = plat::kWaitTimeout;
        std::thread waiter([&] {
            waiting = true;
            waited = plat::wait_for(semaphore, 5000);
        });
        EXPECT_TRUE(
            korvel1::test::eventually([&] { return waiting.load(); }, std::chrono::seconds(10)));
        korvel1::test::sleep_ms(5); // let it block
        plat::semaphore_release(semaphore);
        const uint32_t tried = plat::wait_for(semaphore, 0);
        waiter.join();
        EXPECT_NE(tried, plat::kWaitObject0) << "round " << round;
        EXPECT_EQ(waited, plat::kWaitObject0) << "round " << round;
        plat::handle_close(semaphore);
    }
}

TEST(Semaphore, TriesAndBlockingWaitsShareOneCountWithoutLosingAWakeUp) {
    // A lock as the PLC thread and host threads use it: two threads only try
    // (as the PLC thread does), two block; each holder releases. Never two
    // holders at once; a release that races with a waiter going to sleep
    // must still wake it (a lost wake-up shows as a waiter timing out while
    // the lock stays free). At the end the one count is back.
    plat::Handle lock = plat::semaphore_create(1, 1);
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> blocked_timeouts{0};
    std::atomic<int> taken{0};
    auto hold_and_release = [&] {
        if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
        holders.fetch_sub(1);
        taken.fetch_add(1);
        EXPECT_TRUE(plat::semaphore_release(lock));
    };
    auto trier = [&] {
        for (int i = 0; i < 20000; ++i)
            if (plat::wait_for(lock, 0) == plat::kWaitObject0) hold_and_release();
    };
    auto blocker = [&] {
        for (int i = 0; i < 2000; ++i) {
            if (plat::wait_for(lock, 5000) != plat::kWaitObject0) {
                blocked_timeouts.fetch_add(1);
                return;
            }
            hold_and_release();
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(trier);
    threads.emplace_back(trier);
    threads.emplace_back(blocker);
    threads.emplace_back(blocker);
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(blocked_timeouts.load(), 0);
    EXPECT_GE(taken.load(), 4000);
    EXPECT_EQ(plat::wait_for(lock, 0), plat::kWaitObject0) << "the count was lost";
    EXPECT_NE(plat::wait_for(lock, 0), plat::kWaitObject0) << "the count rose above 1";
    plat::handle_close(lock);
}

TEST(Handles, ManyCreateCloseRoundsDoNotRunOutOfObjects) {
    for (int round = 0; round < 5000; ++round) {
        plat::Handle semaphore = plat::semaphore_create(1, 1);
        plat::Handle timer = plat::timer_create(nullptr);
        ASSERT_NE(semaphore, nullptr) << "round " << round;
        ASSERT_NE(timer, nullptr) << "round " << round;
        plat::handle_close(semaphore);
        plat::timer_close(timer);
    }
}

// ---- Timer -------------------------------------------------------------------------

class Timer : public ::testing::Test {
  protected:
    void SetUp() override { timer_ = plat::timer_create(nullptr); }
    void TearDown() override { plat::timer_close(timer_); }
    plat::Handle timer_ = nullptr;
};

TEST_F(Timer, UnarmedTimerDoesNotExpire) {
    EXPECT_NE(plat::wait_for(timer_, 30), plat::kWaitObject0);
}

TEST_F(Timer, DueTimeZeroOrPositiveExpiresAtOnce) {
    for (int64_t due : {int64_t{0}, int64_t{1}, int64_t{50}}) {
        ASSERT_TRUE(plat::timer_set(timer_, due, 0));
        EXPECT_EQ(plat::wait_for(timer_, 500), plat::kWaitObject0) << "due " << due;
        EXPECT_NE(plat::wait_for(timer_, 20), plat::kWaitObject0) << "a one-shot expired twice";
    }
}

TEST_F(Timer, NegativeDueTimeIsRelativeIn100Nanoseconds) {
    const auto start = Clock::now();
    ASSERT_TRUE(plat::timer_set(timer_, -400000, 0)); // 40 ms
    EXPECT_NE(plat::wait_for(timer_, 0), plat::kWaitObject0);
    EXPECT_EQ(plat::wait_for(timer_, 5000), plat::kWaitObject0);
    EXPECT_GE(elapsed_ms(start), 30);
}

TEST_F(Timer, PeriodicExpiriesFollowTheGridWithoutBurst) {
    ASSERT_TRUE(plat::timer_set(timer_, -100000, 10)); // first after 10 ms, then every 10 ms
    const auto start = Clock::now();
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(plat::wait_for(timer_, 5000), plat::kWaitObject0);
    // Thirty expiries cannot come faster than the grid allows.
    EXPECT_GE(elapsed_ms(start), 280);
    EXPECT_LE(elapsed_ms(start), 5000);
}

TEST_F(Timer, AtMostOneExpiryIsPendingAfterAnOverrun) {
    ASSERT_TRUE(plat::timer_set(timer_, -50000, 5)); // every 5 ms
    korvel1::test::sleep_ms(60);                     // miss about eleven periods
    EXPECT_EQ(plat::wait_for(timer_, 0), plat::kWaitObject0);
    EXPECT_NE(plat::wait_for(timer_, 0), plat::kWaitObject0) << "missed periods were queued";
    EXPECT_EQ(plat::wait_for(timer_, 2000), plat::kWaitObject0);
}

TEST_F(Timer, ReArmingReplacesDueTimeAndPeriod) {
    ASSERT_TRUE(plat::timer_set(timer_, -100000000, 10000)); // 10 s away
    ASSERT_TRUE(plat::timer_set(timer_, 0, 0));
    EXPECT_EQ(plat::wait_for(timer_, 1000), plat::kWaitObject0);
    ASSERT_TRUE(plat::timer_set(timer_, -100000000, 0));
    EXPECT_NE(plat::wait_for(timer_, 50), plat::kWaitObject0);
}

TEST_F(Timer, ReArmingWhileAWaitIsBlockedTakesEffectForThatWait) {
    // Armed a minute away, then re-armed to expire at once from another
    // thread: the blocked wait follows the new due time.
    ASSERT_TRUE(plat::timer_set(timer_, -600000000, 60000));
    std::atomic<bool> waiting{false};
    std::thread armer([&] {
        while (!waiting)
            std::this_thread::yield();
        EXPECT_TRUE(plat::timer_set(timer_, 0, 0));
    });
    uint32_t result = plat::kWaitTimeout;
    const int64_t took = returns_within(3000, [&] {
        waiting = true;
        result = plat::wait_for(timer_, 10000);
    });
    armer.join();
    EXPECT_EQ(result, plat::kWaitObject0);
    EXPECT_LT(took, 3000);
}

TEST_F(Timer, ClosingReleasesAWaitAlreadyBlockedWhateverTheDueTime) {
    // Armed far in the future, and never armed at all: both must let go.
    for (bool armed : {true, false}) {
        plat::Handle timer = plat::timer_create(nullptr);
        if (armed) {
            ASSERT_TRUE(plat::timer_set(timer, -600000000, 60000)); // 60 s
        }
        uint32_t after_close = plat::kWaitObject0;
        int64_t after_close_ms = 0;
        std::thread closer([&] {
            korvel1::test::sleep_ms(50);
            plat::timer_close(timer);
            // At once, before anything can reuse the closed handle's value.
            const auto start = Clock::now();
            after_close = plat::wait_for(timer, 5000);
            after_close_ms = elapsed_ms(start);
        });
        const int64_t took =
            returns_within(3000, [&] { plat::wait_for(timer, plat::kWaitForever); });
        closer.join();
        EXPECT_LT(took, 3000) << (armed ? "armed" : "unarmed");
        EXPECT_NE(after_close, plat::kWaitObject0) << "a closed timer expired";
        EXPECT_LT(after_close_ms, 1000) << "a wait on a closed timer blocked";
    }
}

// ---- Threads, locks, compare-exchange ------------------------------------------------

std::atomic<int> thread_body_runs{0};

TEST(Thread, WaitingOnTheHandleReturnsOnceTheThreadEnded) {
    thread_body_runs = 0;
    plat::Handle thread = plat::thread_create([] {
        korvel1::test::sleep_ms(30);
        thread_body_runs.fetch_add(1);
    });
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(plat::wait_for(thread, 0), plat::kWaitObject0);
    EXPECT_EQ(plat::wait_for(thread, plat::kWaitForever), plat::kWaitObject0);
    EXPECT_EQ(thread_body_runs.load(), 1);
    EXPECT_TRUE(plat::handle_close(thread));
}

TEST(CriticalSection, ExcludesConcurrentIncrements) {
    static plat::CriticalSection lock;
    plat::critical_section_init(&lock);
    long counter = 0;
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                plat::critical_section_enter(&lock);
                ++counter;
                plat::critical_section_leave(&lock);
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    plat::critical_section_delete(&lock);
    EXPECT_EQ(counter, 80000);
}

TEST(InterlockedCompareExchange, TakesDesiredBeforeExpected) {
    int32_t volatile word = 4;
    EXPECT_EQ(plat::interlocked_compare_exchange(&word, 9, 4), 4);
    EXPECT_EQ(word, 9);
    EXPECT_EQ(plat::interlocked_compare_exchange(&word, 1, 4), 9);
    EXPECT_EQ(word, 9);
}

// ---- Time and fault injection ------------------------------------------------------------

TEST(TimeOfDay, MillisecondsSinceTheEpochInTheRuntimeRecord) {
    plat::TimeOfDay now;
    plat::time_of_day(&now);
    EXPECT_LT(now.millitm, 1000);
    EXPECT_LE(
        std::abs(static_cast<long long>(now.time) - static_cast<long long>(std::time(nullptr))), 2);
}

TEST(FaultInjection, TheNthCreationFailsWithTheGivenCode) {
    plat::inject_creation_failure(2, 1234);
    plat::Handle first = plat::semaphore_create(1, 1);
    plat::Handle second = plat::timer_create(nullptr);
    const uint32_t code = plat::last_error();
    plat::Handle third = plat::semaphore_create(1, 1);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(code, 1234u);
    EXPECT_NE(third, nullptr);
    plat::handle_close(first);
    plat::handle_close(third);
}

// ---- The working directory's claim -----------------------------------------------

// One process at a time holds a directory's claim; the others learn which
// one, and the claim ends with its holder, however it ends.
TEST(DirectoryClaim, AnotherProcessHoldsItUntilItEndsAndIsNamed) {
    korvel1::test::ClaimHolder other("x.lock");
    ASSERT_TRUE(other.claimed()) << other.said();
    long holder = 0;
    EXPECT_FALSE(plat::directory_claim("x.lock", &holder));
    EXPECT_EQ(holder, other.process_id());
    other.kill();
    ASSERT_TRUE(plat::directory_claim("x.lock", &holder));
    EXPECT_EQ(holder, 0);
    EXPECT_TRUE(plat::directory_claim("x.lock", &holder)) << "claimed twice by its holder";
    plat::directory_release();
}

// While this process holds the claim another cannot take it; released, it can.
TEST(DirectoryClaim, AReleasedClaimIsFreeForAnotherProcess) {
    long holder = 0;
    ASSERT_TRUE(plat::directory_claim("x.lock", &holder));
    {
        korvel1::test::ClaimHolder refused("x.lock");
        EXPECT_FALSE(refused.claimed());
        EXPECT_NE(refused.said().find("held by "), std::string::npos) << refused.said();
        EXPECT_EQ(refused.said().find("held by 0"), std::string::npos) << "the holder is named";
    }
    plat::directory_release();
    korvel1::test::ClaimHolder next("x.lock");
    EXPECT_TRUE(next.claimed()) << next.said();
}

} // namespace
