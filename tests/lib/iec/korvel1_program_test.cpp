// The KORVEL1 application through config_init__ / config_run__, executed
// deterministically: each execution is stamped 20 ms after the previous one,
// counting from execution 0. One case runs it inside the real PLC thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "iec/cells.h"
#include "iec/korvel1_layout.h"
#include "korvel1.h"
#include "platform/platform.h"
#include "runtime/cycle.h"
#include "support/eventually.h"

namespace {

using namespace korvel1::iec;

// In seconds this is 1700000000, which still fits the 32-bit tv_sec that at_ms fills.
constexpr int64_t kBaseMs = 1700000000000; // a time of day in ms since 1970
constexpr int64_t kPeriodMs = 20;

// Splits milliseconds into whole seconds and the rest in nanoseconds: at_ms(kBaseMs + 20) is
// {1700000000, 20000000}. The division is done in 64 bits, and only the results are narrowed.
IecTime at_ms(int64_t ms) {
    return IecTime{static_cast<int32_t>(ms / 1000), static_cast<int32_t>(ms % 1000) * 1000000};
}

// Writes the cell directly, so it also changes a cell that is already forced. The type of value is
// taken from the cell and not deduced from the argument, which lets a plain literal such as 1 or
// 0x80 be passed for a one-byte cell.
template <typename Cell> void force(Cell &cell, decltype(cell.value) value) {
    cell.value = value;
    set_flags(cell.flags, DEBUG_FLAG | FORCE_FLAG);
}

// Leaves the value as it was while forced; a new value appears only when something assigns the
// cell again.
template <typename Cell> void release(Cell &cell) {
    clear_flags(cell.flags, DEBUG_FLAG | FORCE_FLAG);
}

// ---- Access by debug index, as a host sees the instance -------------------------------

uint8_t *value_at(KORVEL1 &record, uint32_t index) {
    // The table's offset counts from the start of a record, so the same index works for the global
    // instance and for a local KORVEL1 record.
    return reinterpret_cast<uint8_t *>(&record) + kKorvel1Layout[index].offset;
}

// The flags byte follows the value directly, so the value's size is its distance: a two-byte UINT
// has its flags at byte 2 of the cell.
uint8_t &flags_at(KORVEL1 &record, uint32_t index) {
    return value_at(record, index)[type_size(kKorvel1Layout[index].type_code)];
}

// EN and ENO of every block start TRUE; everything else starts FALSE or 0.
bool starts_true(uint32_t index) {
    // The remainder is the position within a block, and positions 0 and 1 are EN and ENO. Index 66
    // gives (66 - 56) % 10 = 0 and is TRUE, while index 59 gives 3 and is FALSE.
    if (index >= 56 && index < 116) return (index - 56) % 10 < 2;
    if (index >= 116 && index < 156) return (index - 116) % 5 < 2;
    return false;
}

bool holds_initial_value(KORVEL1 &record, uint32_t index) {
    const uint8_t *value = value_at(record, index);
    const uint32_t size = type_size(kKorvel1Layout[index].type_code);
    // Compares byte by byte, so one check serves cells of every size. Only the first byte may be
    // expected as 1, which is enough because the cells that start TRUE are BOOLs.
    for (uint32_t i = 0; i < size; ++i)
        if (value[i] != (i == 0 && starts_true(index) ? 1 : 0)) return false;
    return true;
}

// Index of M in each of the eight R_TRIG blocks: 116 + 5 * k + 4 for k from 0 to 7.
constexpr uint32_t kEdgeMemories[] = {120, 125, 130, 135, 140, 145, 150, 155};

// ---- The fixture -----------------------------------------------------------------------

class Korvel1Program : public ::testing::Test {
  protected:
    // The instance is zeroed before config_init__ because initialisation keeps the flags it finds.
    // Without the memset, a force bit left by an earlier test would hold its variable in this one.
    void SetUp() override {
        saved_time_ = __CURRENT_TIME;
        saved_ticktime_ = common_ticktime__;
        std::memset(&RES0__INSTANCE0, 0, sizeof RES0__INSTANCE0);
        config_init__();
    }
    // Puts back the globals that SetUp saved and detaches the observer, also when a test returned
    // early on a fatal failure. The instance is cleared so that no forced cell outlives the test.
    void TearDown() override {
        korvel1::testing::set_cycle_observer(nullptr);
        common_ticktime__ = saved_ticktime_;
        __CURRENT_TIME = saved_time_;
        std::memset(&RES0__INSTANCE0, 0, sizeof RES0__INSTANCE0);
    }

    // One execution, stamped kPeriodMs after the previous one.
    void execute() {
        // The counter is read here before the next line increments it, so execution 0 is stamped
        // with exactly kBaseMs and receives tick 1, and execution 5 is stamped 100 ms later and
        // receives tick 6.
        __CURRENT_TIME = at_ms(kBaseMs + kPeriodMs * executions_);
        config_run__(static_cast<uint32_t>(++executions_));
    }

    KORVEL1 &p = RES0__INSTANCE0;
    int executions_ = 0;

  private:
    IecTime saved_time_{};
    uint64_t saved_ticktime_ = 0;
};

TEST_F(Korvel1Program, FirstExecutionWithAllInputsFalse) {
    EXPECT_EQ(TASK0, 0);
    execute();
    EXPECT_EQ(TASK0, 1);
    // With no input set, the four negated inputs are TRUE, and so are READY and OUT07. Every other
    // variable below index 56 has to be FALSE or 0 after one execution.
    const std::vector<uint32_t> true_after_first = {21 /* OUT07 */,    28 /* NOT_IN04 */,
                                                    29 /* NOT_IN05 */, 30 /* NOT_IN06 */,
                                                    31 /* NOT_IN07 */, 32 /* READY */};
    // Stops at 56, where the cells of the function blocks begin; the two timers of interest are
    // checked by name after the loop.
    for (uint32_t index = 0; index < 56; ++index) {
        const uint32_t size = type_size(kKorvel1Layout[index].type_code);
        const uint8_t *value = value_at(p, index);
        bool expected_true = false;
        for (const uint32_t t : true_after_first)
            expected_true |= t == index;
        EXPECT_EQ(value[0], expected_true ? 1 : 0) << "index " << index;
        // A UINT has a second byte, which must be zero too for the word to be 0.
        if (size == 2) {
            EXPECT_EQ(value[1], 0) << "index " << index;
        }
    }
    // STATE 1 means that the timer is running and 0 that it is idle. TON1 therefore starts without
    // any input, while TON0 has to wait.
    EXPECT_EQ(p.TON1.STATE.value, 1) << "the blinker times from the first execution";
    EXPECT_EQ(p.TON1.START_TIME.value.tv_sec, at_ms(kBaseMs).tv_sec);
    EXPECT_EQ(p.TON0.STATE.value, 0);
}

// ---- Scenarios: inputs per execution, and the executions in which watched
// variables are TRUE, as runs of consecutive executions -------------------------------

struct TrueRun {
    // Both ends are inclusive, so a variable that is TRUE in execution 18 only is {18, 18}.
    int first, last;
    bool operator==(const TrueRun &) const = default;
};

struct Watch {
    const char *name;
    // A pointer to member names the variable without an instance, so the table can be constant;
    // the test applies it to p after each execution.
    IEC_BOOL_CELL KORVEL1::*cell;
    std::vector<TrueRun> runs;
};

// One row of the scenario table. The inputs function is called before every execution with that
// execution's number, counted from 0, and the same numbers are used in the runs of the watches.
struct Scenario {
    const char *name;
    int executions;
    void (*prepare)(KORVEL1 &); // forcing before the first execution; may be null
    void (*inputs)(KORVEL1 &, int execution);
    std::vector<Watch> watches;
};

// GoogleTest finds this by argument-dependent lookup and prints the scenario's name as the test
// parameter.
void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

std::string show(const std::vector<TrueRun> &runs) {
    std::string text;
    for (const TrueRun &r : runs)
        text += "[" + std::to_string(r.first) + "," + std::to_string(r.last) + "] ";
    return text.empty() ? "never" : text;
}

// Extends the last run when the previous execution was TRUE as well, and otherwise opens a new
// one. The trace F T T F T becomes {1, 2} and {4, 4}; a trace without TRUE gives no runs, which is
// how a scenario says "never".
std::vector<TrueRun> runs_of(const std::vector<bool> &trace) {
    std::vector<TrueRun> runs;
    for (int i = 0; i < static_cast<int>(trace.size()); ++i) {
        if (!trace[i]) continue;
        if (!runs.empty() && runs.back().last == i - 1)
            runs.back().last = i;
        else
            runs.push_back({i, i});
    }
    return runs;
}

// Changes only the value and leaves the flags alone. Inputs keep what they were given until the
// next call, so a scenario has to write FALSE itself to end a pulse.
void set(IEC_BOOL_CELL &input, bool value) { input.value = value ? 1 : 0; }

// Automatic mode, start at execution 3; IN10 goes TRUE once STEP1 is set so
// that T4_DONE does not latch the inhibit, and IN04 holds STEP4 for a while.
void full_sequence_inputs(KORVEL1 &p, int i) {
    set(p.IN08, true);
    set(p.IN13, true);
    set(p.IN09, true);
    set(p.IN12, i == 3);
    set(p.IN10, i >= 19);
    set(p.IN04, i >= 19 && i < 53);
}

// Automatic mode with IN10 FALSE: T4_DONE latches the inhibit. Then manual
// mode, and IN12 clears it.
void inhibit_inputs(KORVEL1 &p, int i) {
    set(p.IN08, true);
    set(p.IN09, true);
    set(p.IN13, i < 73);
    set(p.IN12, i == 3 || i >= 90);
}

// IN12 is TRUE for single executions: the pulse in 2 starts the cycle, and the one in 6 asks for
// the stop. It has to fall in between, because the request is expected only after IN12_RELEASED
// has become TRUE in execution 3.
void stop_while_ready_inputs(KORVEL1 &p, int i) {
    set(p.IN08, true);
    set(p.IN13, true);
    set(p.IN12, i == 2 || i == 6);
}

// Adds IN05 from 4 to 39, so the request of execution 6 meets a program that is not ready. It
// stays pending until IN05 falls, and CYCLE_ON is FALSE from execution 40.
void stop_while_not_ready_inputs(KORVEL1 &p, int i) {
    stop_while_ready_inputs(p, i);
    set(p.IN05, i >= 4 && i < 40);
}

void manual_switching_inputs(KORVEL1 &p, int i) {
    // One entry per execution, read without a bounds check, so the scenario may not run for more
    // than these 18. IN11 rises in 1, 4, 7, 10, 13 and 16. The first four edges switch OUT06 on,
    // off, on and off; the last two come after IN08 has gone FALSE in 12 and change nothing.
    static const bool in11[] = {0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 0, 1, 0};
    set(p.IN08, i < 12);
    set(p.IN11, in11[i]);
}

// OUT00 is blocked by NOT_IN04 once the previous OUT01 is TRUE, OUT02 by
// NOT_IN06 once the previous OUT03 is TRUE.
void manual_interlock_inputs(KORVEL1 &p, int i) {
    set(p.IN08, true);
    set(p.IN00, true);
    set(p.IN05, true);
    set(p.IN02, i >= 3);
    set(p.IN01, true);
    set(p.IN07, true);
    set(p.IN03, i >= 5);
}

void no_inputs(KORVEL1 &, int) {}

// The same start as in the full sequence, with IN12 TRUE in execution 3 only, but without IN10 and
// IN04, since the scenario ends before those matter.
void start_inputs(KORVEL1 &p, int i) {
    set(p.IN08, true);
    set(p.IN13, true);
    set(p.IN09, true);
    set(p.IN12, i == 3);
}

// IN13 and IN08 stay FALSE, so whatever steps are taken come from the forced CYCLE_ON alone.
void only_in09(KORVEL1 &p, int) { set(p.IN09, true); }

void force_cycle_on(KORVEL1 &p) { force(p.CYCLE_ON, 1); }
// 100 ms are five executions of 20 ms. With the start in execution 3, T0_DONE is therefore
// expected in 8 instead of 18.
void force_short_preset(KORVEL1 &p) { force(p.TON0.PT, IecTime{0, 100000000}); }

// Expands to the first two members of a Watch, the name as text and the pointer to member, so the
// printed name cannot differ from the variable read.
#define WATCH(field) #field, &KORVEL1::field

// The numbers follow from 20 ms per execution. A step timer takes 15 executions, or 300 ms: a
// start in 3 gives T0_DONE in 18, T2_DONE in 33 and STEP3 in 48. IN04 then holds STEP4 until 53,
// which moves T4_DONE to 68; without IN04 it comes in 63. The blinker first pulses after 25
// executions and then every 27, and BLINK changes with each pulse: TRUE from 25, FALSE from 52,
// TRUE from 79. OUT09 in the inhibit scenario shows this, being TRUE only from 79 although INHIBIT
// is TRUE from 63.
const Scenario kScenarios[] = {
    {"BlinkerPulsesEvery27Executions",
     100,
     nullptr,
     no_inputs,
     {{WATCH(BLINK_PULSE), {{25, 25}, {52, 52}, {79, 79}}},
      {WATCH(BLINK), {{25, 51}, {79, 99}}},
      {WATCH(OUT07), {{0, 99}}},
      {WATCH(CYCLE_ON), {}},
      {WATCH(OUT09), {}}}},
    {"FullSequenceStep1ToStep8",
     94,
     nullptr,
     full_sequence_inputs,
     {{WATCH(CYCLE_ON), {{3, 93}}},
      {WATCH(T0_DONE), {{18, 18}}},
      {WATCH(STEP1), {{18, 83}}},
      {WATCH(STEP2), {{18, 48}}},
      {WATCH(T2_DONE), {{33, 48}}},
      {WATCH(STEP3), {{48, 48}}},
      {WATCH(STEP4), {{48, 53}}},
      {WATCH(STEP5), {{53, 83}}},
      {WATCH(T4_DONE), {{68, 83}}},
      {WATCH(STEP6), {{83, 83}}},
      {WATCH(STEP7), {{83, 83}}},
      {WATCH(STEP8), {{83, 83}}},
      {WATCH(OUT06), {{33, 67}}},
      {WATCH(OUT00), {{49, 52}}},
      {WATCH(OUT01), {{48, 53}}},
      {WATCH(OUT03), {{18, 48}, {53, 83}}},
      {WATCH(INHIBIT), {}},
      {WATCH(STOP_PENDING), {}}}},
    {"InhibitLatchSetByT4DoneAndClearedInManualMode",
     95,
     nullptr,
     inhibit_inputs,
     {{WATCH(CYCLE_ON), {{3, 63}}},
      {WATCH(STEP1), {{18, 63}}},
      {WATCH(T4_DONE), {{63, 63}}},
      {WATCH(INHIBIT_LATCH), {{63, 89}}},
      {WATCH(INHIBIT), {{63, 89}}},
      {WATCH(OUT09), {{79, 89}}},
      {WATCH(SEQ_MODE), {{0, 72}}},
      {WATCH(INHIBIT_CLEAR), {{90, 94}}},
      {WATCH(OUT06), {{33, 62}}}}},
    {"StopRequestWhileReadyEndsTheCycleInTheNextExecution",
     10,
     nullptr,
     stop_while_ready_inputs,
     {{WATCH(CYCLE_ON), {{2, 6}}},
      {WATCH(IN12_RELEASED), {{3, 6}}},
      {WATCH(STOP_PENDING), {{6, 6}}},
      {WATCH(OUT08), {{2, 5}}},
      {WATCH(READY), {{0, 9}}}}},
    {"StopRequestWhileNotReadyWaitsForReadyAndBlinksOut08",
     45,
     nullptr,
     stop_while_not_ready_inputs,
     {{WATCH(CYCLE_ON), {{2, 39}}},
      {WATCH(STOP_PENDING), {{6, 39}}},
      {WATCH(OUT07), {{0, 3}, {40, 44}}},
      {WATCH(BLINK), {{25, 44}}},
      {WATCH(OUT08), {{2, 5}, {25, 39}}}}},
    {"ManualModeSwitchesOut06OnRisingEdgesOfIn11",
     18,
     nullptr,
     manual_switching_inputs,
     {{WATCH(OUT06), {{1, 3}, {7, 9}}},
      {WATCH(OUT06_SET), {{1, 1}, {7, 7}}},
      {WATCH(OUT06_RESET), {{4, 4}, {10, 10}}},
      {WATCH(SEQ_MODE), {}}}},
    {"ManualOutputsAreInterlockedByTheCompanionsPreviousValue",
     8,
     nullptr,
     manual_interlock_inputs,
     {{WATCH(OUT00), {{0, 3}}},
      {WATCH(OUT01), {{3, 7}}},
      {WATCH(OUT02), {{0, 5}}},
      {WATCH(OUT03), {{5, 7}}}}},
    {"ForcedCycleOnRunsTheStepsWithoutSeqModeOrIn08",
     20,
     force_cycle_on,
     only_in09,
     {{WATCH(CYCLE_ON), {{0, 19}}},
      {WATCH(SEQ_MODE), {}},
      {WATCH(T0_DONE), {{15, 15}}},
      {WATCH(STEP1), {{15, 19}}},
      {WATCH(STEP2), {{15, 19}}}}},
    {"ForcedPresetOfTon0IsKept",
     12,
     force_short_preset,
     start_inputs,
     {{WATCH(CYCLE_ON), {{3, 11}}}, {WATCH(T0_DONE), {{8, 8}}}, {WATCH(STEP1), {{8, 11}}}}},
};

#undef WATCH

// Deriving from the fixture gives each scenario a freshly initialised instance and an execution
// counter that starts at 0.
class Korvel1Scenario : public Korvel1Program, public ::testing::WithParamInterface<Scenario> {};

TEST_P(Korvel1Scenario, WatchedVariablesAreTrueInTheExpectedExecutions) {
    const Scenario &s = GetParam();
    // Forcing has to come before execution 0, or the program would already have run once with its
    // own values. A null pointer means there is nothing to force.
    if (s.prepare) s.prepare(p);
    std::vector<std::vector<bool>> traces(s.watches.size());
    for (int i = 0; i < s.executions; ++i) {
        // Inputs first, then the execution, then the samples: entry i of each trace is the state
        // that the inputs of execution i led to.
        s.inputs(p, i);
        execute();
        for (size_t w = 0; w < s.watches.size(); ++w)
            traces[w].push_back(truth(p.*(s.watches[w].cell)));
    }
    // The traces are compared as runs only after the last execution, so a failure prints the
    // complete history of a variable and not just its first difference.
    for (size_t w = 0; w < s.watches.size(); ++w) {
        const std::vector<TrueRun> got = runs_of(traces[w]);
        EXPECT_EQ(got, s.watches[w].runs) << s.watches[w].name << " TRUE in " << show(got)
                                          << ", expected " << show(s.watches[w].runs);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Korvel1Scenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &param) {
                             // The name becomes part of the test's name, so scenario names must be
                             // unique and consist of letters, digits and underscores.
                             return std::string(param.param.name);
                         });

// ---- Forcing -----------------------------------------------------------------------------

TEST_F(Korvel1Program, ForcedPresetSurvivesTheProgramsAssignment) {
    // 100 ms instead of the program's own preset. The five executions that follow each give the
    // program a chance to overwrite it.
    force(p.TON0.PT, IecTime{0, 100000000});
    for (int i = 0; i < 5; ++i)
        execute();
    EXPECT_EQ(p.TON0.PT.value.tv_sec, 0);
    EXPECT_EQ(p.TON0.PT.value.tv_nsec, 100000000);
    EXPECT_EQ(p.TON2.PT.value.tv_nsec, 299999999) << "an unforced preset is assigned";
}

TEST_F(Korvel1Program, ForcedByteOtherThanOneIsCopiedAsItIsAndReadsTrue) {
    // The bytes 2 and 0x80 differ from the 1 that a computed TRUE has, so the result shows whether
    // a row copied its source or evaluated it.
    force(p.IN09, 2);
    force(p.IN10, 0x80);
    force(p.IN04, 2);
    force(p.IN13, 2);
    force(p.IN12, 2);
    execute();
    EXPECT_EQ(p.OUT04.value, 2) << "single-variable rows copy the byte";
    EXPECT_EQ(p.OUT05.value, 0x80);
    EXPECT_EQ(p.R_TRIG0.CLK.value, 2);
    EXPECT_EQ(p.R_TRIG0.M.value, 2);
    EXPECT_EQ(p.NOT_IN04.value, 0) << "2 reads as TRUE";
    EXPECT_EQ(p.SEQ_MODE.value, 1) << "computed values are 0 or 1";
    EXPECT_EQ(p.R_TRIG0.Q.value, 1);
}

// The if-then-else rows compute a value: they store 0 or 1, never the byte
// of the branch they chose, which only single-variable rows copy.
TEST_F(Korvel1Program, IfRowsStoreZeroOrOneWhateverByteTheirBranchHolds) {
    // SEQ_MODE and STOP_PENDING are still FALSE, so all three rows take their else branch. The
    // forced bytes are neither 0 nor 1, which makes a copied byte visible in the output.
    force(p.IN02, 2);     // OUT01 := if SEQ_MODE then STEP4 else IN02
    force(p.IN03, 0x80);  // OUT03 := if SEQ_MODE then (...) else IN03
    force(p.CYCLE_ON, 2); // OUT08 := if STOP_PENDING then BLINK else CYCLE_ON
    execute();
    EXPECT_EQ(p.SEQ_MODE.value, 0);
    EXPECT_EQ(p.OUT01.value, 1) << "else branch: IN02's byte 2";
    EXPECT_EQ(p.OUT03.value, 1) << "else branch: IN03's byte 0x80";
    EXPECT_EQ(p.OUT08.value, 1) << "else branch: CYCLE_ON's byte 2";

    // Turns the conditions round: IN13 makes SEQ_MODE TRUE and STOP_PENDING is forced, so OUT01
    // now takes STEP4 and OUT08 takes BLINK, again with bytes other than 1.
    force(p.IN13, 1); // SEQ_MODE
    force(p.STEP4, 4);
    force(p.STOP_PENDING, 1);
    force(p.BLINK, 0x40);
    execute();
    EXPECT_EQ(p.SEQ_MODE.value, 1);
    EXPECT_EQ(p.OUT01.value, 1) << "then branch: STEP4's byte 4";
    EXPECT_EQ(p.OUT08.value, 1) << "then branch: BLINK's byte 0x40";
}

TEST_F(Korvel1Program, ReleasedVariableIsRecomputedByTheNextExecution) {
    // OUT07 would be TRUE here because the program is READY, so a 0 after two executions can only
    // come from the force.
    force(p.OUT07, 0);
    execute();
    execute();
    EXPECT_EQ(p.OUT07.value, 0);
    EXPECT_EQ(p.READY.value, 1);
    release(p.OUT07);
    EXPECT_EQ(p.OUT07.value, 0) << "releasing only clears the bits";
    execute();
    EXPECT_EQ(p.OUT07.value, 1);
}

TEST_F(Korvel1Program, WordsAreCopiedInTheSameExecutionThroughTheirIntermediates) {
    // Inputs are set without forcing, since the program does not assign them.
    p.INW0.value = 0x1234;
    p.INW1.value = 0xBEEF;
    execute();
    EXPECT_EQ(p.TMPW0.value, 0x1234);
    EXPECT_EQ(p.OUTW0.value, 0x1234);
    EXPECT_EQ(p.TMPW1.value, 0xBEEF);
    EXPECT_EQ(p.OUTW1.value, 0xBEEF);
    // Cuts the chain from INW0 to OUTW0 in the middle: the new word 0x5555 is written to the input
    // but must not reach the output.
    force(p.TMPW0, 7);
    p.INW0.value = 0x5555;
    execute();
    EXPECT_EQ(p.OUTW0.value, 7) << "OUTW0 copies the forced intermediate";
}

// ---- Initialisation and restart ------------------------------------------------------------

TEST_F(Korvel1Program, ResourceInitialisationRetainsOnlyTheEdgeMemories) {
    // SetUp zeroed the instance, flags included, so any bit found here was set by config_init__.
    for (uint32_t index = 0; index < kKorvel1VariableCount; ++index) {
        bool edge_memory = false;
        for (const uint32_t m : kEdgeMemories)
            edge_memory |= m == index;
        EXPECT_EQ(flags_at(p, index), edge_memory ? RETAIN_FLAG : 0) << "index " << index;
        EXPECT_TRUE(holds_initial_value(p, index)) << "index " << index;
    }
}

TEST_F(Korvel1Program, InitialisationWithRetainMarksEveryCell) {
    // Static storage is zero-filled, which matters because initialisation adds to the flags and
    // does not clear them.
    static KORVEL1 record; // zero at load, like the instance
    KORVEL1_init__(&record, 1);
    for (uint32_t index = 0; index < kKorvel1VariableCount; ++index)
        EXPECT_EQ(flags_at(record, index), RETAIN_FLAG) << "index " << index;
}

TEST_F(Korvel1Program, InitialisationStoresThroughForcedCellsAndKeepsEveryFlag) {
    static KORVEL1 record;
    // The pattern makes every value differ from its initial one, so a cell that initialisation
    // skips is noticed. The loop below then has to run after the memset, to give the flags a known
    // content.
    std::memset(&record, 0x5A, sizeof record);
    for (uint32_t index = 0; index < kKorvel1VariableCount; ++index)
        flags_at(record, index) = DEBUG_FLAG | FORCE_FLAG;
    KORVEL1_init__(&record, 0);
    for (uint32_t index = 0; index < kKorvel1VariableCount; ++index) {
        bool edge_memory = false;
        for (const uint32_t m : kEdgeMemories)
            edge_memory |= m == index;
        // The force bit guards against the program's assignments but not against initialisation: a
        // forced cell receives its initial value too.
        EXPECT_TRUE(holds_initial_value(record, index)) << "index " << index;
        EXPECT_EQ(flags_at(record, index),
                  DEBUG_FLAG | FORCE_FLAG | (edge_memory ? RETAIN_FLAG : 0))
            << "index " << index;
    }
}

TEST_F(Korvel1Program, RestartResetsEveryValueAndKeepsEveryFlag) {
    force(p.OUT04, 1);
    // Two cells carry DEBUG_FLAG without FORCE_FLAG, so the restart is checked with plain,
    // debugged and forced cells together.
    set_flags(p.IN00.flags, DEBUG_FLAG);
    set_flags(p.TON1.ET.flags, DEBUG_FLAG);
    // The last execution is 59, which lies in the run of STEP5 from 53 to 83, so steps, timers and
    // edge memories have left their initial values.
    for (int i = 0; i < 60; ++i) {
        full_sequence_inputs(p, i);
        execute();
    }
    ASSERT_TRUE(truth(p.STEP5)) << "the sequence should be under way before the restart";
    // Taken after the run and directly before the restart, so the comparison shows what
    // config_init__ alone does to the flags.
    uint8_t flags_before[kKorvel1VariableCount];
    for (uint32_t index = 0; index < kKorvel1VariableCount; ++index)
        flags_before[index] = flags_at(p, index);

    config_init__();
    EXPECT_EQ(TASK0, 0);
    for (uint32_t index = 0; index < kKorvel1VariableCount; ++index) {
        EXPECT_TRUE(holds_initial_value(p, index)) << "index " << index;
        EXPECT_EQ(flags_at(p, index), flags_before[index]) << "index " << index;
    }
    set(p.IN09, true);
    // OUT04 copies IN09, which has just been set, so it would become 1 if the restart had dropped
    // the force. The execution counter was not reset, so time goes on from where it was.
    execute();
    EXPECT_EQ(p.OUT04.value, 0) << "a forced cell keeps the initial value it was given";
    EXPECT_EQ(p.OUT07.value, 1);
}

// ---- Inside the PLC thread ---------------------------------------------------------------------

std::atomic<int> cycles_with_out07{0};
// The counters are atomic because the PLC thread adds to them while the test thread polls. They
// stand outside the fixture because the observer is a plain function without arguments.
std::atomic<int> cycles_seen{0};

// Runs on the PLC thread after each cycle, so it reads the instance without a race.
void count_out07() {
    // Relaxed order is enough, as the counters are only numbers and do not publish other data to
    // the test thread.
    cycles_seen.fetch_add(1, std::memory_order_relaxed);
    if (RES0__INSTANCE0.OUT07.value == 1) cycles_with_out07.fetch_add(1, std::memory_order_relaxed);
}

TEST_F(Korvel1Program, RunsInsideThePlcThread) {
    // Clears what an earlier run in the same process may have counted, as with repeated tests.
    cycles_with_out07 = 0;
    cycles_seen = 0;
    // The tick time is in nanoseconds. It is set before startPLC, and TearDown puts the old value
    // back.
    common_ticktime__ = 1000000; // 1 ms
    korvel1::testing::set_cycle_observer(count_out07);
    if (startPLC(0, nullptr) != 0) {
        // FAIL returns from the test at once, so stopping has to come before it.
        stopPLC();
        FAIL() << "startPLC failed";
    }
    // Waits for a number of cycles and not for a fixed time, so a slow machine only takes longer;
    // 20 seconds is the limit.
    korvel1::test::eventually([] { return cycles_with_out07.load(std::memory_order_relaxed) >= 5; },
                              std::chrono::seconds(20));
    // The thread is stopped before the counters are compared and the instance is read. While
    // cycles still ran, a counter could change between the two loads, and reading the instance
    // would race with the program.
    stopPLC();
    korvel1::testing::set_cycle_observer(nullptr);
    EXPECT_GE(cycles_with_out07.load(), 5);
    EXPECT_EQ(cycles_with_out07.load(), cycles_seen.load()) << "OUT07 is TRUE from the first cycle";
    EXPECT_EQ(TASK0, 1);
    EXPECT_EQ(RES0__INSTANCE0.OUT07.value, 1);
    EXPECT_GT(RES0__INSTANCE0.TON1.CURRENT_TIME.value.tv_sec, 0)
        << "the blinker's timer is stamped with the cycle's time of day";
}

} // namespace
