// The PLC thread's native handle on POSIX: the pthread_t of the thread that
// runs the cycles, while it runs; and the names that tools see.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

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

// The names of this process' threads, as ps and top show them.
std::set<std::string> thread_names() {
    std::set<std::string> names;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.insert(name);
    }
    return names;
}

TEST(Lifecycle, ThePlcAndTheRetainSaverThreadsCarryTheirNames) {
    plc_thread_seen.store(false);
    korvel1::testing::set_cycle_observer(record_plc_thread);
    common_ticktime__ = 1000000;
    ASSERT_EQ(startPLC(0, nullptr), 0); // the program retains its edge memories
    for (int waited_ms = 0; !plc_thread_seen.load(std::memory_order_acquire) && waited_ms < 10000;
         ++waited_ms)
        korvel1::test::sleep_ms(1);
    // The saver names itself when it first runs, which may come after the
    // first cycle.
    std::set<std::string> running = thread_names();
    for (int waited_ms = 0; !running.contains("korvel1-retain") && waited_ms < 10000; ++waited_ms) {
        korvel1::test::sleep_ms(1);
        running = thread_names();
    }
    stopPLC();
    korvel1::testing::set_cycle_observer(nullptr);
    EXPECT_EQ(running.count("korvel1-plc"), 1u);
    EXPECT_EQ(running.count("korvel1-retain"), 1u);
    const std::set<std::string> stopped = thread_names();
    EXPECT_EQ(stopped.count("korvel1-plc") + stopped.count("korvel1-retain"), 0u)
        << "a thread outlived stopPLC";
}

} // namespace
