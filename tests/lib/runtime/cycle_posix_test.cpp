// The PLC thread's native handle on POSIX: the pthread_t of the thread that
// runs the cycles, while it runs.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>

#include "korvel1.h"
#include "runtime/cycle.h"
#include "support/sleep.h"

namespace {

// The PLC thread as seen by its own cycle.
std::atomic<pthread_t> plc_thread_self{};
std::atomic<bool> plc_thread_seen{false};
void record_plc_thread() {
    plc_thread_self.store(pthread_self());
    plc_thread_seen.store(true, std::memory_order_release);
}

TEST(Lifecycle, TheNativeThreadHandleNamesThePlcThreadWhileItRuns) {
    EXPECT_EQ(korvel1_plc_thread_native(), 0u) << "before the start";
    korvel1::testing::set_cycle_observer(record_plc_thread);
    common_ticktime__ = 1000000;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    // Until a cycle has run, however late a loaded machine brings the first.
    for (int waited_ms = 0; !plc_thread_seen.load(std::memory_order_acquire) && waited_ms < 10000;
         ++waited_ms)
        korvel1::test::sleep_ms(1);
    const uint64_t native = korvel1_plc_thread_native();
    EXPECT_NE(native, 0u);
    pthread_t seen = plc_thread_self.load(), named{};
    std::memcpy(&named, &native, sizeof named);
    EXPECT_TRUE(pthread_equal(seen, named)) << "not the thread that runs the cycles";
    stopPLC();
    korvel1::testing::set_cycle_observer(nullptr);
    EXPECT_EQ(korvel1_plc_thread_native(), 0u) << "after the stop";
}

} // namespace
