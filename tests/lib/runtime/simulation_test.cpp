// Simulated runs: what a step stamps, the final cycle and its save, the
// refusals that keep a simulated and a real run apart, and the proof that a
// cycle computes in simulation exactly what it computes under the timer:
// a real run's stamps and every traced value of every cycle are recorded,
// the stamps replayed in simulation with the same inputs, and every cycle's
// values compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "korvel1.h"
#include "platform/platform.h"
#include "python/script_host.h"
#include "retain/retain_store.h"
#include "runtime/cycle.h"
#include "support/sleep.h"

namespace {

namespace plat = korvel1::platform;

constexpr uint64_t kSecond = 1000000000u;
// An arbitrary virtual epoch, well inside IecTime's range.
constexpr uint64_t kEpoch = 1700000000u * kSecond;

uint64_t stamp_ns(const IecTime &t) {
    return static_cast<uint64_t>(t.tv_sec) * kSecond + static_cast<uint64_t>(t.tv_nsec);
}

// A request block that the body of a simulated cycle runs, with its
// script changed by the test between steps.
PYTHON_EVAL python_block;
void run_python_block(uint32_t) { __PythonEvalFB(0, &python_block); }

// ---- Recording cycles on the thread that runs them --------------------------------

// One cycle as the observer saw it at its end: its stamp, whether tracing
// was on, the whole program instance and the debug fill it published.
struct CycleSeen {
    uint64_t stamp = 0;
    int force_save = 0;
    bool traced = false;
    std::array<uint8_t, sizeof(KORVEL1)> instance{};
    std::vector<uint8_t> fill;
};

constexpr size_t kMaxCycles = 2000;
std::vector<CycleSeen> seen;
std::atomic<size_t> seen_count{0};
// The input changes, by the number of the cycle that comes next: a start
// of the sequence (automatic mode, machine enabled, a start edge), the part
// arriving, sensors letting go, a stop edge.
struct InputChange {
    size_t cycle;
    IEC_BOOL_CELL KORVEL1::*input;
    IEC_BOOL value;
};
const InputChange kInputs[] = {
    {4, &KORVEL1::IN13, 1},   {4, &KORVEL1::IN08, 1},   {10, &KORVEL1::IN12, 1},
    {30, &KORVEL1::IN12, 0},  {100, &KORVEL1::IN10, 1}, {100, &KORVEL1::IN07, 1},
    {100, &KORVEL1::IN04, 1}, {180, &KORVEL1::IN07, 0}, {190, &KORVEL1::IN05, 1},
    {200, &KORVEL1::IN05, 0}, {205, &KORVEL1::IN12, 1}, {210, &KORVEL1::IN12, 0},
};
// Tracing of every variable and a force of IN09 begin before this cycle.
constexpr size_t kTracedFrom = 3;

// Every variable traced, and IN09 forced TRUE. Called between cycles on the
// thread that runs them, where the debug section is free.
void trace_all_and_force() {
    suspendDebug(0);
    for (uint32_t index = 0; index < KORVEL1_VARIABLE_COUNT; ++index)
        RegisterDebugVariable(index, nullptr);
    IEC_BOOL forced = 1;
    RegisterDebugVariable(9, &forced); // IN09, which the start needs
    resumeDebug();
}

// Both runs begin as after loading: nothing traced or forced, publishing off,
// no retain file, no save remembered.
void begin_afresh() {
    seen.assign(kMaxCycles, CycleSeen{});
    seen_count = 0;
    ResetDebugVariables();
    suspendDebug(1);
    std::remove("retain_buffer_file");
    std::remove("retain_buffer_file.bak");
    korvel1::retain::testing::reset_last_save();
}

// The fill of this cycle, when there was one: the debug-data signal is
// tried without waiting and given back, so GetDebugData returns at once.
std::vector<uint8_t> take_fill() {
    const plat::Handle signal = debug_wait_sem;
    if (plat::wait_for(signal, 0) != plat::kWaitObject0) return {};
    plat::semaphore_release(signal);
    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    std::vector<uint8_t> fill;
    if (GetDebugData(&tick, &size, &buffer) == 0 && buffer != nullptr) {
        const auto *bytes = static_cast<const uint8_t *>(buffer);
        fill.assign(bytes, bytes + size);
        FreeDebugData();
    }
    return fill;
}

// Inputs are written between cycles, as a field input would change.
void drive_inputs(size_t next_cycle) {
    for (const InputChange &change : kInputs)
        if (change.cycle == next_cycle) (RES0__INSTANCE0.*change.input).value = change.value;
}

void record_cycle() {
    const size_t index = seen_count.load(std::memory_order_relaxed);
    if (index >= kMaxCycles) return;
    CycleSeen &cycle = seen[index];
    cycle.stamp = stamp_ns(__CURRENT_TIME);
    cycle.force_save = ForceSaveRetainReq();
    cycle.traced = index >= kTracedFrom;
    std::memcpy(cycle.instance.data(), &RES0__INSTANCE0, sizeof(KORVEL1));
    cycle.fill = take_fill();
    if (index + 1 == kTracedFrom) trace_all_and_force();
    drive_inputs(index + 1);
    seen_count.store(index + 1, std::memory_order_release);
}

class Simulation : public ::testing::Test {
  protected:
    void SetUp() override {
        begin_afresh();
        korvel1::testing::set_cycle_observer(record_cycle);
    }
    void TearDown() override {
        korvel1::testing::set_cycle_observer(nullptr);
        korvel1_sim_stop(kEpoch);
        stopPLC();
    }
    static size_t cycles() { return seen_count.load(std::memory_order_acquire); }
};

TEST_F(Simulation, AStepStampsItsTimeAndRunsOneCycle) {
    ASSERT_EQ(korvel1_sim_start(), KORVEL1_SIM_OK);
    const uint32_t tick = __tick;
    const uint64_t at = kEpoch + 123456789;
    ASSERT_EQ(korvel1_sim_step(at), KORVEL1_SIM_OK);
    ASSERT_EQ(cycles(), 1u);
    EXPECT_EQ(seen[0].stamp, at);
    EXPECT_EQ(seen[0].force_save, 0);
    EXPECT_EQ(__tick, tick + 1);
    // The library's clock is the stamp: PLC_GetTime and a log record's time.
    IecTime now{};
    PLC_GetTime(&now);
    EXPECT_EQ(stamp_ns(now), at);
    const char text[] = "at the stamp";
    ASSERT_EQ(LogMessage(2, text, sizeof text - 1), 1);
    uint32_t log_tick = 0, sec = 0, nsec = 0;
    char back[32] = {};
    ASSERT_NE(GetLogMessage(2, GetLogCount(2) - 1, back, sizeof back, &log_tick, &sec, &nsec), 0u);
    EXPECT_EQ(log_tick, tick + 1);
    EXPECT_EQ(static_cast<uint64_t>(sec) * kSecond + nsec, at);
}

TEST_F(Simulation, RetainedValuesAreSavedByTheStampAndAtTheStop) {
    ASSERT_EQ(korvel1_sim_start(), KORVEL1_SIM_OK);
    // Every 300 ms of stamps: saves at 0, 1.2 and 2.4 s, then the final one.
    // Each step waits until the saver is idle, so no save replaces another.
    for (uint64_t k = 0; k < 10; ++k) {
        ASSERT_EQ(korvel1_sim_step(kEpoch + k * 300000000u), KORVEL1_SIM_OK);
        korvel1::retain::testing::wait_for_saves();
    }
    ASSERT_EQ(korvel1_sim_stop(kEpoch + 2800000000u), KORVEL1_SIM_OK);
    ASSERT_EQ(cycles(), 11u);
    EXPECT_EQ(seen[9].force_save, 0);
    EXPECT_EQ(seen[10].force_save, 1); // the final cycle
    korvel1_retain_save_status status{};
    status.size = sizeof status;
    ASSERT_EQ(korvel1_get_retain_save_status(&status), 0);
    EXPECT_EQ(status.saves_completed, 4u);
    EXPECT_EQ(status.saves_failed, 0u);
    EXPECT_EQ(status.saves_superseded, 0u);
    std::FILE *file = std::fopen("retain_buffer_file", "rb");
    EXPECT_NE(file, nullptr);
    if (file) std::fclose(file);
    // Closed as stopPLC closes: no semaphore is left, a step is refused.
    EXPECT_EQ(debug_sem, nullptr);
    EXPECT_EQ(korvel1_sim_step(kEpoch), KORVEL1_SIM_NOT_RUNNING);
}

TEST_F(Simulation, ARealAndASimulatedRunExcludeEachOther) {
    EXPECT_EQ(korvel1_sim_step(kEpoch), KORVEL1_SIM_NOT_RUNNING);
    EXPECT_EQ(korvel1_sim_stop(kEpoch), KORVEL1_SIM_NOT_RUNNING);

    ASSERT_EQ(korvel1_sim_start(), KORVEL1_SIM_OK);
    EXPECT_EQ(korvel1_sim_start(), KORVEL1_SIM_RUNNING);
    EXPECT_EQ(startPLC(0, nullptr), 1);
    EXPECT_EQ(PLC_thread, nullptr);
    stopPLC(); // nothing to end: the simulated run goes on
    EXPECT_NE(debug_sem, nullptr);
    EXPECT_EQ(korvel1_sim_step(uint64_t{INT32_MAX} * kSecond + kSecond), KORVEL1_SIM_BAD_TIME);
    EXPECT_EQ(cycles(), 0u);
    EXPECT_EQ(korvel1_sim_step(kEpoch), KORVEL1_SIM_OK);
    EXPECT_EQ(korvel1_sim_stop(kEpoch), KORVEL1_SIM_OK);

    ASSERT_EQ(startPLC(0, nullptr), 0);
    EXPECT_EQ(korvel1_sim_start(), KORVEL1_SIM_REAL_RUN);
    EXPECT_EQ(korvel1_sim_step(kEpoch), KORVEL1_SIM_NOT_RUNNING);
    stopPLC();
    // Free again once the real run has ended.
    EXPECT_EQ(korvel1_sim_start(), KORVEL1_SIM_OK);
    EXPECT_EQ(korvel1_sim_stop(kEpoch), KORVEL1_SIM_OK);
}

// The host waits between steps until the script thread has answered (no
// request pending); the block then takes each answer in the very next
// cycle, whatever the script thread's timing.
TEST_F(Simulation, PythonRequestsAreAnsweredInStep) {
    auto &hooks = korvel1::testing::cycle_hooks();
    const auto body = hooks.run;
    hooks.run = run_python_block;
    python_block = PYTHON_EVAL{};
    ASSERT_EQ(korvel1_sim_start(), KORVEL1_SIM_OK);
    {
        korvel1::test::ScriptHost script(korvel1::test::echo_with("answer to "));
        uint64_t at = kEpoch;
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const std::string code = "code " + std::to_string(round);
            python_block.SCRIPT.value = korvel1::test::iec_string(code);
            python_block.REQ.value = 1;
            ASSERT_EQ(korvel1_sim_step(at += 20000000), KORVEL1_SIM_OK);
            EXPECT_EQ(python_block.DONE.value, 0);
            // The step queued the request: the script thread gets it.
            ASSERT_TRUE(script.wait_for_evaluations(static_cast<size_t>(round) + 1));
            const auto deadline = std::chrono::steady_clock::now() + korvel1::test::kPatience;
            while (korvel1_python_pending() != 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            ASSERT_EQ(korvel1_python_pending(), 0u);
            python_block.REQ.value = 0;
            ASSERT_EQ(korvel1_sim_step(at += 20000000), KORVEL1_SIM_OK);
            EXPECT_EQ(python_block.DONE.value, 1);
            EXPECT_EQ(korvel1::test::text_of(python_block.ANSWER.value), "answer to " + code);
        }
        ASSERT_EQ(korvel1_sim_stop(at), KORVEL1_SIM_OK); // wakes the script thread: it returns
        EXPECT_TRUE(script.wait_until_returned());
    }
    hooks.run = body;
}

TEST_F(Simulation, ACycleComputesInSimulationWhatItComputesUnderTheTimer) {
    // The real run: 5 ms ticks, long enough for the sequence's timers.
    constexpr size_t kCycles = 220;
    const uint64_t saved_ticktime = common_ticktime__;
    common_ticktime__ = 5000000;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    while (cycles() < kCycles)
        korvel1::test::sleep_ms(5);
    stopPLC();
    common_ticktime__ = saved_ticktime;
    const std::vector<CycleSeen> real(seen.begin(), seen.begin() + cycles());

    // The same inputs in simulation, at the recorded stamps.
    begin_afresh();
    ASSERT_EQ(korvel1_sim_start(), KORVEL1_SIM_OK);
    for (size_t i = 0; i + 1 < real.size(); ++i)
        ASSERT_EQ(korvel1_sim_step(real[i].stamp), KORVEL1_SIM_OK);
    ASSERT_EQ(korvel1_sim_stop(real.back().stamp), KORVEL1_SIM_OK);
    ASSERT_EQ(cycles(), real.size());

    size_t filled = 0;
    for (size_t i = 0; i < real.size(); ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        EXPECT_EQ(seen[i].stamp, real[i].stamp);
        EXPECT_EQ(seen[i].force_save, real[i].force_save);
        EXPECT_TRUE(seen[i].instance == real[i].instance);
        EXPECT_EQ(seen[i].fill, real[i].fill);
        filled += real[i].fill.empty() ? 0 : 1;
        if (HasFailure()) break;
    }
    // Real fills were compared, and the inputs did make the sequence run.
    EXPECT_EQ(filled, real.size() - kTracedFrom);
    const auto stepped = [](const CycleSeen &c) {
        KORVEL1 instance;
        std::memcpy(&instance, c.instance.data(), sizeof instance);
        return instance.STEP2.value != 0 && instance.OUT06.value != 0;
    };
    EXPECT_TRUE(std::any_of(real.begin(), real.end(), stepped));
}

} // namespace
