// The POSIX backend's handles beyond the common contract: a closed handle
// stays dead, and closing wakes a waiter. Win32 does neither (it hands closed
// handle values out again and leaves a wait on a closed semaphore blocked);
// the runtime clears its handle variables on close instead, which the
// lifecycle tests cover on both systems.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/returns_within.h"
#include "support/sleep.h"

namespace {

namespace plat = korvel1::platform;
using korvel1::test::returns_within;

TEST(Semaphore, AReleaseRefusedAtTheMaximumStillPublishesTheWritesBeforeIt) {
    // The retain saver's signal: a flag, then a release of a wake-up
    // semaphore of maximum 1. When a count is still pending the release is
    // refused, and the waiter that takes the pending count must see the flag
    // (Win32's ReleaseSemaphore orders memory either way; this backend's
    // refusal must too); a waiter that missed it waits for a wake-up nobody
    // sends.
    constexpr int kRounds = 50000;
    plat::Handle wake = plat::semaphore_create(0, 1);
    plat::Handle seen = plat::semaphore_create(0, 1);
    std::atomic<int> flag{0};
    std::atomic<int> lost_at{0};
    std::thread waiter([&] {
        for (int last = 0; last < kRounds;) {
            if (plat::wait_for(wake, 5000) != plat::kWaitObject0) {
                lost_at.store(last + 1);
                return;
            }
            const int now = flag.load(std::memory_order_acquire);
            if (now == last) continue;
            last = now;
            plat::semaphore_release(seen);
        }
    });
    int round = 1;
    for (; round <= kRounds && lost_at.load() == 0; ++round) {
        plat::semaphore_release(wake); // a pending count, most often still there below
        flag.store(round, std::memory_order_release);
        plat::semaphore_release(wake);
        if (plat::wait_for(seen, 10000) != plat::kWaitObject0) break;
    }
    waiter.join();
    EXPECT_EQ(lost_at.load(), 0) << "the waiter missed the flag of round " << lost_at.load();
    EXPECT_GT(round, kRounds);
    plat::handle_close(wake);
    plat::handle_close(seen);
}

TEST(Handles, StaleHandleNeverReachesALaterObject) {
    plat::Handle stale = plat::semaphore_create(0, 1);
    plat::handle_close(stale);
    std::vector<plat::Handle> fresh;
    fresh.reserve(300);
    for (int i = 0; i < 300; ++i)
        fresh.push_back(plat::semaphore_create(0, 1));
    EXPECT_FALSE(plat::semaphore_release(stale));
    for (plat::Handle handle : fresh) {
        EXPECT_NE(handle, stale);
        EXPECT_NE(plat::wait_for(handle, 0), plat::kWaitObject0) << "a stale release got through";
        plat::handle_close(handle);
    }
}

TEST(Handles, ClosingWakesAWaiterBlockedOnASemaphore) {
    plat::Handle semaphore = plat::semaphore_create(0, 1);
    std::thread closer([&] {
        korvel1::test::sleep_ms(30);
        plat::handle_close(semaphore);
    });
    returns_within(2000, [&] {
        EXPECT_NE(plat::wait_for(semaphore, plat::kWaitForever), plat::kWaitObject0);
    });
    closer.join();
}

// A release that lands after a blocking wait's try found no count but
// before it registered saw no waiter, so it woke nobody and left its count
// in the word: the waiter's look after registering must take it rather
// than sleep on it. The pause puts the release exactly there.
plat::Handle paused_semaphore = nullptr;

void release_from_another_thread() {
    std::thread releaser([] { EXPECT_TRUE(plat::semaphore_release(paused_semaphore)); });
    releaser.join();
}

TEST(Semaphore, AReleaseBetweenTheTryAndTheRegistrationIsTakenAtOnce) {
    paused_semaphore = plat::semaphore_create(0, 1);
    plat::inject_wait_pause(release_from_another_thread);
    uint32_t result = plat::kWaitTimeout;
    const int64_t took =
        returns_within(3000, [&] { result = plat::wait_for(paused_semaphore, 5000); });
    plat::inject_wait_pause(nullptr);
    EXPECT_EQ(result, plat::kWaitObject0);
    EXPECT_LT(took, 3000) << "the waiter slept on a count that was already there";
    EXPECT_NE(plat::wait_for(paused_semaphore, 0), plat::kWaitObject0) << "a count was left over";
    plat::handle_close(paused_semaphore);
}

// The PLC thread defers its wake-ups to the end of its cycle: the count is
// handed at the release (a later try cannot take it), the waiter wakes at
// the flush; switching deferral off flushes too.
TEST(Semaphore, ADeferredWakeUpReachesItsWaiterAtTheFlush) {
    for (const bool by_switching_off : {false, true}) {
        plat::Handle semaphore = plat::semaphore_create(0, 1);
        std::atomic<bool> waiting{false};
        uint32_t result = plat::kWaitTimeout;
        std::thread waiter([&] {
            waiting = true;
            result = plat::wait_for(semaphore, 5000);
        });
        while (!waiting)
            std::this_thread::yield();
        const int64_t took = returns_within(3000, [&] {
            plat::defer_wake_ups(true);
            EXPECT_TRUE(plat::semaphore_release(semaphore));
            if (by_switching_off) {
                plat::defer_wake_ups(false);
            } else {
                plat::flush_wake_ups();
                plat::defer_wake_ups(false);
            }
            waiter.join();
        });
        EXPECT_EQ(result, plat::kWaitObject0);
        EXPECT_LT(took, 3000);
        plat::handle_close(semaphore);
    }
}

} // namespace
