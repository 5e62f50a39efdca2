// The cycle engine and the lifecycle, driven through the exported functions:
// tick counting and wrapping, the final cycle, restarts, timer arithmetic,
// start failures, and stops that never hang.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "korvel1.h"
#include "platform/claim_holder.h"
#include "platform/platform.h"
#include "retain/retain_store.h"
#include "runtime/cycle.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/sleep.h"
#include "support/test_paths.h"

namespace {

namespace plat = korvel1::platform;
using Clock = std::chrono::steady_clock;

using korvel1::test::elapsed_ms;
using korvel1::test::eventually;

// What every cycle saw, recorded on the PLC thread through the test seam.
struct CycleRecord {
    uint32_t tick;
    int force_save;
};

constexpr size_t kMaxRecords = 4096;
std::array<CycleRecord, kMaxRecords> records;
std::atomic<size_t> record_count{0};

void record_cycle() {
    const size_t index = record_count.load(std::memory_order_relaxed);
    if (index < kMaxRecords) records[index] = CycleRecord{__tick, ForceSaveRetainReq()};
    record_count.store(index + 1, std::memory_order_release);
}

class Lifecycle : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ticktime_ = common_ticktime__;
        saved_wrap_ = greatest_tick_count__;
        record_count = 0;
        korvel1::testing::set_cycle_observer(record_cycle);
    }
    void TearDown() override {
        korvel1::testing::set_cycle_observer(nullptr);
        common_ticktime__ = saved_ticktime_;
        greatest_tick_count__ = saved_wrap_;
    }
    static size_t cycles() { return record_count.load(std::memory_order_acquire); }
    static void run_for(uint64_t tick_ns, int ms) {
        common_ticktime__ = tick_ns;
        ASSERT_EQ(startPLC(0, nullptr), 0);
        korvel1::test::sleep_ms(static_cast<uint32_t>(ms));
        stopPLC();
    }

  private:
    uint64_t saved_ticktime_ = 0;
    uint32_t saved_wrap_ = 0;
};

TEST_F(Lifecycle, TicksAdvanceAtTheTickPeriod) {
    struct Case {
        uint64_t tick_ns;
        int run_ms;
        size_t at_least, at_most;
    };
    // Loose bounds: a loaded machine may lose cycles, never gain them.
    for (const Case &c : {Case{1000000, 400, 40, 420}, Case{20000000, 600, 8, 32}}) {
        record_count = 0;
        const uint32_t before = __tick;
        run_for(c.tick_ns, c.run_ms);
        EXPECT_GE(cycles(), c.at_least) << "tick " << c.tick_ns;
        EXPECT_LE(cycles(), c.at_most) << "tick " << c.tick_ns;
        EXPECT_EQ(__tick - before, cycles());
    }
}

TEST_F(Lifecycle, FirstCycleComesOneTickPeriodAfterStart) {
    common_ticktime__ = 100000000; // 100 ms
    const auto start = Clock::now();
    ASSERT_EQ(startPLC(0, nullptr), 0);
    eventually([&] { return cycles() > 0; }, std::chrono::seconds(5));
    const int64_t first = elapsed_ms(start);
    stopPLC();
    EXPECT_GE(first, 80);
}

TEST_F(Lifecycle, ZeroTickPeriodBecomesOneMillisecond) {
    common_ticktime__ = 0;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    EXPECT_EQ(common_ticktime__, 1000000u);
    korvel1::test::sleep_ms(200);
    stopPLC();
    EXPECT_GE(cycles(), 20u);
}

TEST_F(Lifecycle, TickWrapsAtGreatestTickCount) {
    greatest_tick_count__ = 3;
    __tick = 0;
    run_for(1000000, 100);
    ASSERT_GE(cycles(), 7u);
    for (size_t i = 0; i < std::min(cycles(), kMaxRecords); ++i)
        EXPECT_EQ(records[i].tick, (i + 1) % 3) << "cycle " << i;
}

TEST_F(Lifecycle, TickWrapsAtTwoToTheThirtySecond) {
    greatest_tick_count__ = 0;
    __tick = 4294967295u;
    run_for(1000000, 50);
    ASSERT_GE(cycles(), 2u);
    EXPECT_EQ(records[0].tick, 0u);
    EXPECT_EQ(records[1].tick, 1u);
}

TEST_F(Lifecycle, ExactlyOneFinalCycleSeesTheShutdownAndNoneFollows) {
    run_for(1000000, 100);
    const size_t total = cycles();
    ASSERT_GE(total, 2u);
    for (size_t i = 0; i + 1 < total; ++i)
        EXPECT_EQ(records[i].force_save, 0) << "cycle " << i;
    EXPECT_EQ(records[total - 1].force_save, 1);
    EXPECT_EQ(PLC_shutdown, 1);
    korvel1::test::sleep_ms(30);
    EXPECT_EQ(cycles(), total) << "a cycle ran after stopPLC returned";
}

TEST_F(Lifecycle, RestartContinuesTheTick) {
    run_for(1000000, 30);
    const uint32_t last = __tick;
    record_count = 0;
    run_for(1000000, 30);
    ASSERT_GE(cycles(), 1u);
    EXPECT_EQ(records[0].tick, last + 1);
}

TEST_F(Lifecycle, StopNeverHangsWhateverTheTick) {
    // A 60 s tick, and a timer whose arming failed: the thread is blocked in
    // its wait in both cases when the stop comes.
    for (bool arming_fails : {false, true}) {
        record_count = 0;
        common_ticktime__ = 60000000000ull;
        if (arming_fails) plat::inject_timer_set_failure(1, 87);
        testing::internal::CaptureStdout();
        ASSERT_EQ(startPLC(0, nullptr), 0);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, arming_fails ? "SetWaitableTimer failed (87)\n" : "");
        korvel1::test::sleep_ms(50);
        const auto start = Clock::now();
        stopPLC();
        EXPECT_LT(elapsed_ms(start), 3000);
        // The final cycle, and at most one ordinary cycle before it.
        ASSERT_GE(cycles(), 1u);
        EXPECT_LE(cycles(), 2u);
        EXPECT_EQ(records[cycles() - 1].force_save, 1);
    }
}

TEST_F(Lifecycle, StartFailuresPrintTheirMessageAndReturnOne) {
    struct Case {
        uint32_t failing_creation;
        const char *message;
    };
    const Case cases[] = {
        {1, "startPLC CreateSemaphore debug_sem error: 4321\n"},
        {2, "startPLC CreateSemaphore debug_wait_sem error: 4321\n"},
        {3, "startPLC CreateSemaphore python_sem error: 4321\n"},
        {4, "startPLC CreateSemaphore python_wait_sem error: 4321\n"},
        {5, "CreateWaitableTimer failed (4321)\n"},
        // 6 to 8 are the retain saver's two semaphores and its thread, made
        // by __init (see the next test).
        {9, "CreateThread failed (4321)\n"},
    };
    common_ticktime__ = 1000000;
    for (const Case &c : cases) {
        record_count = 0;
        plat::inject_creation_failure(c.failing_creation, 4321);
        testing::internal::CaptureStdout();
        EXPECT_EQ(startPLC(0, nullptr), 1) << c.message;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        plat::inject_creation_failure(0, 0);
        stopPLC(); // closes whatever the failed start had created
        EXPECT_EQ(debug_sem, nullptr);
        EXPECT_EQ(PLC_timer, nullptr);
        EXPECT_EQ(PLC_thread, nullptr);
        EXPECT_EQ(cycles(), 0u);
    }
}

// Without its saver thread the retain store writes its saves in the cycle:
// the PLC still starts, runs and saves at its stop.
TEST_F(Lifecycle, AStartWhoseRetainSaverCannotBeMadeStillRunsAndSaves) {
    common_ticktime__ = 1000000;
    for (uint32_t creation = 6; creation <= 8; ++creation) {
        SCOPED_TRACE(creation);
        std::remove(rb_file);
        std::remove(rb_file_bckp);
        record_count = 0;
        plat::inject_creation_failure(creation, 4321);
        testing::internal::CaptureStdout();
        ASSERT_EQ(startPLC(0, nullptr), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        plat::inject_creation_failure(0, 0);
        for (int waited_ms = 0; cycles() < 2 && waited_ms < 10000; ++waited_ms)
            korvel1::test::sleep_ms(1);
        stopPLC();
        EXPECT_GE(cycles(), 2u);
        std::FILE *saved = std::fopen(rb_file, "rb");
        EXPECT_NE(saved, nullptr) << "the final cycle saved nothing";
        if (saved != nullptr) std::fclose(saved);
    }
}

TEST_F(Lifecycle, StopWithoutStartIsHarmless) {
    stopPLC();
    stopPLC();
    EXPECT_EQ(cycles(), 0u);
}

TEST_F(Lifecycle, AfterStopTheHandlesAreClearedAndEveryWaitFailsAtOnce) {
    run_for(1000000, 20);
    for (korvel1_handle handle :
         {debug_sem, debug_wait_sem, python_sem, python_wait_sem, PLC_timer, PLC_thread})
        EXPECT_EQ(handle, nullptr);
    // New objects of other owners, which on Win32 may reuse the closed values.
    plat::Handle unrelated[4] = {plat::semaphore_create(0, 1), plat::semaphore_create(0, 1),
                                 plat::timer_create(nullptr), plat::semaphore_create(0, 1)};
    const auto start = Clock::now();
    uint32_t tick = 0;
    EXPECT_EQ(WaitDebugData(&tick), 1);
    EXPECT_NE(WaitPythonCommands(), 0);
    EXPECT_EQ(suspendDebug(0), 0);
    LockPython();
    EXPECT_EQ(TryEnterDebugSection(), 0);
    EXPECT_EQ(TryLockPython(), 0);
    EXPECT_LT(elapsed_ms(start), 1000) << "a call after stop reached another object";
    for (plat::Handle handle : unrelated) {
        EXPECT_NE(plat::wait_for(handle, 0), plat::kWaitObject0) << "released by a stale handle";
        plat::handle_close(handle);
    }
    __DEBUG = 0;
}

TEST_F(Lifecycle, ThousandsOfStartStopRoundsLeakNothing) {
    constexpr int kRounds = 10000;
    korvel1::testing::set_cycle_observer(nullptr);
    common_ticktime__ = 1000000;
    // Every stop's final save is forced to the disk; ten thousand of them
    // wait on a busy disk for minutes, and what this counts is objects, not
    // durability: the saves are written but not forced.
    static korvel1::retain::FileOps unforced = korvel1::retain::standard_file_ops();
    unforced.sync = [](FILE *stream) { return std::fflush(stream) == 0 ? 0 : -1; };
    unforced.sync_directory = [](const char *) { return 0; };
    korvel1::retain::testing::set_file_ops(&unforced);
    // On a machine busy with other tests every round waits for the PLC and
    // saver threads to be scheduled: the rounds stop at a time budget, but
    // never before four times the backend's table of objects has gone by.
    constexpr int kEnoughRounds = 1000;
    const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(200);
    int round = 0;
    for (; round < kRounds && (round < kEnoughRounds || std::chrono::steady_clock::now() < budget);
         ++round) {
        ASSERT_EQ(startPLC(0, nullptr), 0) << "round " << round;
        stopPLC();
    }
    korvel1::retain::testing::set_file_ops(nullptr);
    EXPECT_GE(round, kEnoughRounds);
    // Objects that leaked would have exhausted the backend's table; check
    // that creating still works and that a normal run still cycles.
    korvel1::testing::set_cycle_observer(record_cycle);
    run_for(1000000, 50);
    EXPECT_GE(cycles(), 2u);
}

TEST_F(Lifecycle, StartSetsTheNumericLocaleToC) {
    // Any locale other than "C" that the system has; its decimal point may
    // well be '.', so the name tells whether the start set "C".
    const char *other = nullptr;
    for (const char *name : {"de_DE.UTF-8", "C.UTF-8", "German_Germany.1252", "German", "English"})
        if ((other = std::setlocale(LC_NUMERIC, name)) != nullptr && std::strcmp(other, "C") != 0)
            break;
    if (other == nullptr || std::strcmp(other, "C") == 0) {
        std::setlocale(LC_NUMERIC, "C");
        GTEST_SKIP() << "no numeric locale other than C on this system";
    }
    common_ticktime__ = 1000000;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    const std::string after_start = std::setlocale(LC_NUMERIC, nullptr);
    stopPLC();
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(after_start, "C");
}

// The clean-up of the Python bridge runs only after a start initialised it;
// at load nothing did, so a stop then must leave the bridge alone.
TEST(Cleanup, AStopBeforeAnyStartLeavesThePythonBridgeAlone) {
    korvel1::test::ChildProcess child(korvel1::test::tool_path("cleanup_at_load_tool"));
    ASSERT_TRUE(child.started());
    eventually([&] { return child.exited(); }, std::chrono::seconds(60),
               std::chrono::milliseconds(10));
    ASSERT_TRUE(child.exited()) << "the child did not end";
    EXPECT_EQ(child.exit_code(), 0) << "1: the clean-up shut the Python bridge down";
}

// ---- The cycle's hooks -------------------------------------------------------------

// What the recording hooks saw, in the order of their calls; the test
// thread only.
std::vector<std::string> hook_calls;

int record_retrieve() {
    hook_calls.emplace_back("take the Python lock");
    return 0;
}
void record_body(uint32_t tick) { hook_calls.push_back("body at tick " + std::to_string(tick)); }
void record_publish_debug() { hook_calls.emplace_back("publish debug"); }
void record_publish_python() { hook_calls.emplace_back("publish python"); }

// __run with recording hooks in place of the real ones, on the test thread.
class CycleHooks : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_hooks_ = korvel1::testing::cycle_hooks();
        saved_tick_ = __tick;
        saved_wrap_ = greatest_tick_count__;
        korvel1::testing::cycle_hooks() = {record_retrieve, record_body, record_publish_debug,
                                           record_publish_python};
        hook_calls.clear();
    }
    void TearDown() override {
        korvel1::testing::cycle_hooks() = saved_hooks_;
        __tick = saved_tick_;
        greatest_tick_count__ = saved_wrap_;
    }

    const korvel1::testing::CycleHooks &saved_hooks() const { return saved_hooks_; }

  private:
    korvel1::testing::CycleHooks saved_hooks_{};
    uint32_t saved_tick_ = 0;
    uint32_t saved_wrap_ = 0;
};

// The body's Python blocks need the lock, the debugger publishes and saves
// what the body computed in this cycle, and the lock is given back last.
TEST_F(CycleHooks, ACycleTakesThePythonLockRunsTheBodyPublishesDebugThenPython) {
    greatest_tick_count__ = 0;
    __tick = 41;
    __run();
    EXPECT_EQ(hook_calls, (std::vector<std::string>{"take the Python lock", "body at tick 42",
                                                    "publish debug", "publish python"}));
}

// The order above holds for the library's own hooks only if each slot of the
// table holds its own hook: swapped entries would call them out of order.
TEST_F(CycleHooks, TheTablesSlotsHoldTheLibrarysOwnHooks) {
    const korvel1::testing::CycleHooks &own = saved_hooks();
    EXPECT_EQ(own.retrieve_py_ext, &__retrieve_py_ext);
    EXPECT_EQ(own.run, &config_run__);
    EXPECT_EQ(own.publish_debug, &__publish_debug);
    EXPECT_EQ(own.publish_py_ext, &__publish_py_ext);
}

// The unsigned remainder of the incremented tick, also when the tick is
// far above the wrap (a wrap lowered while the PLC ran, or set before a
// restart that continues the tick).
TEST_F(CycleHooks, TheTickIsTheRemainderOfItsIncrementWhateverItsSize) {
    const struct {
        uint32_t tick, wrap, expected;
    } cases[] = {
        {10, 3, 2}, {4000000000u, 1000, 1},        {4294967295u, 7, 0},     {2, 3, 0},
        {5, 3, 0},  {4294967294u, 4294967295u, 0}, {100, 4294967295u, 101},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.tick) + " mod " + std::to_string(c.wrap));
        __tick = c.tick;
        greatest_tick_count__ = c.wrap;
        hook_calls.clear();
        __run();
        EXPECT_EQ(__tick, c.expected);
        ASSERT_EQ(hook_calls.size(), 4u);
        EXPECT_EQ(hook_calls[1], "body at tick " + std::to_string(c.expected));
    }
}

// ---- Timer arithmetic ------------------------------------------------------------------

TEST(PlcSetTimer, DueTimeAndPeriodArithmetic) {
    struct Case {
        uint64_t next, period;
        int64_t due_100ns;
        int32_t period_ms;
    };
    const Case cases[] = {
        {20000000, 20000000, -200000, 20},
        {1500000, 1500000, -15000, 1},                  // 1.5 ms: period truncated to 1 ms
        {1999999, 1999999, -19999, 1},                  // just under 2 ms
        {999999, 999999, -9999, 1},                     // below 1 ms: 1 ms
        {0, 0, 0, 1},                                   // at once, then every 1 ms
        {99, 1000000, 0, 1},                            // below 100 ns: at once
        {150, 3000000, -1, 3},                          // 150 ns: one unit of 100 ns
        {static_cast<uint64_t>(-5000), 2000000, 50, 2}, // negative as signed: in the past
    };
    for (const Case &c : cases) {
        const korvel1::TimerSetting setting = korvel1::timer_setting(c.next, c.period);
        EXPECT_EQ(setting.due_100ns, c.due_100ns) << "next " << c.next;
        EXPECT_EQ(setting.period_ms, c.period_ms) << "period " << c.period;
    }
}

TEST(PlcSetTimer, ZeroExpiresAtOnceAndThenEveryMillisecond) {
    PLC_timer = plat::timer_create(nullptr);
    PLC_SetTimer(0, 0);
    EXPECT_EQ(plat::wait_for(PLC_timer, 500), plat::kWaitObject0);
    const auto start = Clock::now();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(plat::wait_for(PLC_timer, 1000), plat::kWaitObject0);
    EXPECT_LT(elapsed_ms(start), 1000);
    plat::timer_close(PLC_timer);
    PLC_timer = nullptr;
}

TEST(PlcSetTimer, FailureIsPrintedAndNothingElse) {
    PLC_timer = nullptr;
    testing::internal::CaptureStdout();
    PLC_SetTimer(1000000, 1000000);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind("SetWaitableTimer failed (", 0), 0u) << printed;
    EXPECT_EQ(printed.back(), '\n');
}

// ---- One PLC per directory ------------------------------------------------------

// A start beside another process's PLC (which holds the directory's claim)
// is refused before it touches anything: no retain file is written. Once
// that process is gone the start works, and its stop gives the claim up, as
// a start that fails does.
TEST(StartPLC, IsRefusedBesideAnotherProcesssPlcAndWritesNothing) {
    common_ticktime__ = 1000000;
    {
        korvel1::test::ClaimHolder other("retain_buffer_file.lock");
        ASSERT_TRUE(other.claimed()) << other.said();
        EXPECT_EQ(startPLC(0, nullptr), 1);
        std::FILE *written = std::fopen("retain_buffer_file", "rb");
        EXPECT_EQ(written, nullptr) << "the refused start wrote the retain file";
        if (written != nullptr) std::fclose(written);
        other.kill();
    }
    ASSERT_EQ(startPLC(0, nullptr), 0);
    stopPLC();
    {
        korvel1::test::ClaimHolder next("retain_buffer_file.lock");
        EXPECT_TRUE(next.claimed()) << "the stop kept the claim: " << next.said();
    }
    // A start that fails holds no directory either.
    plat::inject_creation_failure(1, 4321);
    EXPECT_EQ(startPLC(0, nullptr), 1);
    korvel1::test::ClaimHolder after_failure("retain_buffer_file.lock");
    EXPECT_TRUE(after_failure.claimed()) << "the failed start kept the claim";
}

} // namespace
