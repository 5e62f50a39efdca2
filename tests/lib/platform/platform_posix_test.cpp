// The POSIX backend's handles beyond the common contract: a closed handle
// stays dead, and closing wakes a waiter. Win32 does neither (it hands closed
// handle values out again and leaves a wait on a closed semaphore blocked);
// the runtime clears its handle variables on close instead, which the
// lifecycle tests cover on both systems.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/returns_within.h"
#include "support/sleep.h"

namespace {

namespace plat = korvel1::platform;
using korvel1::test::returns_within;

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

} // namespace
