// R_TRIG, TON, the TIME arithmetic and the four extensible-operand functions,
// driven directly on instances of their own with __CURRENT_TIME set by hand.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "iec/cells.h"
#include "iec/standard_blocks.h"
#include "korvel1.h"

namespace {

using namespace korvel1::iec;

// Nanoseconds in a millisecond. 1000 * kMs is 1000000000 and still fits 32 bits, as do the sums of
// two such fields used below.
constexpr int32_t kMs = 1000000;

// ms(1500) is {1, 500000000}. The result is always normalised, so the tables write the fields out
// where they need an unnormalised time.
IecTime ms(int64_t milliseconds) {
    return IecTime{static_cast<int32_t>(milliseconds / 1000),
                   static_cast<int32_t>(milliseconds % 1000) * kMs};
}

std::string show(IecTime t) {
    return std::to_string(t.tv_sec) + " s " + std::to_string(t.tv_nsec) + " ns";
}

// Compares the fields and not the duration, so {0, 1000 * kMs} and {1, 0} count as different. The
// cases that expect no carry depend on this.
bool same(IecTime a, IecTime b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Stores the value directly and then sets the bits, so it works on a cell that is already forced,
// where assign would leave the value alone.
template <typename Cell> void force(Cell &cell, decltype(cell.value) value) {
    cell.value = value;
    set_flags(cell.flags, DEBUG_FLAG | FORCE_FLAG);
}

template <typename Cell> void release(Cell &cell) {
    clear_flags(cell.flags, DEBUG_FLAG | FORCE_FLAG);
}

// ---- TIME arithmetic ------------------------------------------------------------------

struct TimeCase {
    const char *what;
    bool subtract;
    IecTime a, b, expected;
};

TEST(TimeArithmetic, FieldByFieldWithTwoStrictCorrections) {
    // Fields are combined separately and then corrected. 600 + 700 ms gives 1300 ms of
    // nanoseconds, which becomes 1 s and 300 ms. {5, 100 ms} - {3, 900 ms} gives 2 s and -800 ms,
    // which becomes 1 s and 200 ms. Exactly one second of nanoseconds is not above the limit and
    // stays. Two full seconds of nanoseconds lose only one, leaving {1, 1000 ms}.
    const TimeCase cases[] = {
        {"half seconds meet at exactly one second, no carry",
         false,
         {0, 500 * kMs},
         {0, 500 * kMs},
         {0, 1000 * kMs}},
        {"carry above one second", false, {0, 600 * kMs}, {0, 700 * kMs}, {1, 300 * kMs}},
        {"borrow below zero nanoseconds", true, {5, 100 * kMs}, {3, 900 * kMs}, {1, 200 * kMs}},
        {"negative result keeps both fields negative",
         true,
         {3, 0},
         {5, 500 * kMs},
         {-2, -500 * kMs}},
        {"mixed signs normalise towards zero", true, {-2, 300 * kMs}, {0, 0}, {-1, -700 * kMs}},
        {"nanoseconds below minus one second",
         true,
         {0, -600 * kMs},
         {0, 600 * kMs},
         {-1, -200 * kMs}},
        {"each correction at most once", false, {0, 1000 * kMs}, {0, 1000 * kMs}, {1, 1000 * kMs}},
        {"seconds wrap instead of overflowing", false, {INT32_MAX, 0}, {1, 0}, {INT32_MIN, 0}},
        {"zero stays zero", true, {7, 250 * kMs}, {7, 250 * kMs}, {0, 0}},
    };
    for (const TimeCase &c : cases) {
        const IecTime got = c.subtract ? time_sub(c.a, c.b) : time_add(c.a, c.b);
        EXPECT_TRUE(same(got, c.expected))
            << c.what << ": got " << show(got) << ", expected " << show(c.expected);
    }
}

// ---- The extensible-operand functions ----------------------------------------------------

IEC_BOOL le_time(const std::vector<IecTime> &in, IEC_BOOL *eno = nullptr, IEC_BOOL en = 1) {
    // A variadic call needs its operands written out in the source, so a vector has to be spread
    // by one case per length. A longer table row needs another case here.
    switch (in.size()) {
    case 0:
        return LE_TIME(en, eno, 0);
    case 1:
        return LE_TIME(en, eno, 1, in[0]);
    case 2:
        return LE_TIME(en, eno, 2, in[0], in[1]);
    case 3:
        return LE_TIME(en, eno, 3, in[0], in[1], in[2]);
    default:
        ADD_FAILURE() << "too many operands";
        return 0;
    }
}

// BOOL and UINT operands go in one 32-bit word each.
template <typename F>
uint32_t call_words(F function, const std::vector<uint32_t> &in, IEC_BOOL *eno = nullptr,
                    IEC_BOOL en = 1) {
    // The same spreading for the functions with word operands. The function is a template
    // parameter, so one helper serves ADD, EQ and AND although their return types may differ.
    switch (in.size()) {
    case 0:
        return function(en, eno, 0);
    case 1:
        return function(en, eno, 1, in[0]);
    case 2:
        return function(en, eno, 2, in[0], in[1]);
    case 3:
        return function(en, eno, 3, in[0], in[1], in[2]);
    default:
        ADD_FAILURE() << "too many operands";
        return 0;
    }
}

TEST(LeTime, NonDecreasingOperandsWithSecondsFirst) {
    struct Case {
        const char *what;
        std::vector<IecTime> in;
        IEC_BOOL expected;
    };
    // In the last row INT32_MIN - INT32_MAX wraps to 1 in 32 bits, so the second time counts as
    // the later one. In the row before it both operands last one second, but the seconds fields 1
    // and 0 decide and the order is broken.
    const Case cases[] = {
        {"no operand", {}, 1},
        {"one operand", {ms(5000)}, 1},
        {"a later neighbour breaks the order", {ms(1000), ms(2000), ms(1000)}, 0},
        {"equal neighbours pass", {ms(1000), ms(1000), ms(2000)}, 1},
        {"nanoseconds decide within a second", {ms(1500), ms(1400)}, 0},
        {"equal times", {ms(1400), ms(1400)}, 1},
        {"negative durations", {{-1, -500 * kMs}, {0, 0}}, 1},
        {"seconds decide before an unnormalised nanosecond field", {{1, 0}, {0, 1000 * kMs}}, 0},
        {"the seconds difference wraps", {{INT32_MAX, 0}, {INT32_MIN, 0}}, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(le_time(c.in), c.expected) << c.what;
}

TEST(TypedFunctions, AddEqAndOverWordOperands) {
    struct Case {
        const char *what;
        // A plain function pointer is enough, because the lambdas below capture nothing. They also
        // fix the enable argument to 1 and ENO to null.
        uint32_t (*call)(const std::vector<uint32_t> &);
        std::vector<uint32_t> in;
        uint32_t expected;
    };
    const auto add = [](const std::vector<uint32_t> &in) {
        return call_words(ADD__UINT__UINT, in);
    };
    const auto eq = [](const std::vector<uint32_t> &in) { return call_words(EQ__BOOL__UINT, in); };
    const auto and_ = [](const std::vector<uint32_t> &in) {
        return call_words(AND__BOOL__BOOL, in);
    };
    // Operands arrive as 32-bit words, but ADD and EQ use the low 16 bits: 0x10001 + 1 counts as 1
    // + 1 = 2, and 0x10005 equals 5. The rows with no or one operand fix the starting values, 0
    // for ADD and 1 for EQ and AND.
    const Case cases[] = {
        {"ADD wraps modulo 65536", add, {65535, 1}, 0},
        {"ADD of three", add, {1, 2, 3}, 6},
        {"ADD of one is the operand", add, {7}, 7},
        {"ADD of none is 0", add, {}, 0},
        {"ADD counts only the low 16 bits", add, {0x10001, 1}, 2},
        {"EQ of equal", eq, {5, 5}, 1},
        {"EQ of different", eq, {5, 6}, 0},
        {"EQ ignores bits above 16", eq, {0x10005, 5}, 1},
        {"EQ stops at the first difference", eq, {5, 5, 6}, 0},
        {"EQ of one", eq, {5}, 1},
        {"EQ of none", eq, {}, 1},
        {"AND of TRUEs", and_, {1, 1, 1}, 1},
        {"AND with a FALSE", and_, {1, 0}, 0},
        {"AND with a FALSE first", and_, {0, 1}, 0},
        {"AND reads any non-zero byte as TRUE", and_, {2, 1}, 1},
        {"AND of one returns it as passed", and_, {2}, 2},
        {"AND of none", and_, {}, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.call(c.in), c.expected) << c.what;
}

TEST(TypedFunctions, OnlyTheLow16BitsOfTheCountWordCount) {
    // The low half of 0x10002 is 2, so exactly the two operands passed are read. Taken as a whole
    // word the count would be 65538, and the function would read far beyond its arguments.
    EXPECT_EQ(ADD__UINT__UINT(1, nullptr, 0x10002u, 3u, 4u), 7);
    EXPECT_EQ(EQ__BOOL__UINT(1, nullptr, 0xFFFF0002u, 3u, 4u), 0);
    EXPECT_EQ(AND__BOOL__BOOL(1, nullptr, 0x70002u, 1u, 0u), 0);
    EXPECT_EQ(LE_TIME(1, nullptr, 0x20002u, ms(2000), ms(1000)), 0);
}

TEST(TypedFunctions, EnReportsThroughEnoAndDisabledCallsAnswerFalse) {
    for (const IEC_BOOL en : {IEC_BOOL{0}, IEC_BOOL{1}, IEC_BOOL{2}}) {
        const bool enabled = en != 0;
        // Starts as the opposite of the expected result, so a call that leaves ENO untouched
        // fails. It is set again before each function for the same reason. An enable byte of 2
        // must be reported as 1.
        IEC_BOOL eno = enabled ? 0 : 1;
        EXPECT_EQ(le_time({ms(1000), ms(2000)}, &eno, en), enabled ? 1 : 0);
        EXPECT_EQ(eno, enabled ? 1 : 0);
        eno = enabled ? 0 : 1;
        EXPECT_EQ(call_words(ADD__UINT__UINT, {2, 3}, &eno, en), enabled ? 5u : 0u);
        EXPECT_EQ(eno, enabled ? 1 : 0);
        eno = enabled ? 0 : 1;
        EXPECT_EQ(call_words(EQ__BOOL__UINT, {4, 4}, &eno, en), enabled ? 1u : 0u);
        EXPECT_EQ(eno, enabled ? 1 : 0);
        eno = enabled ? 0 : 1;
        EXPECT_EQ(call_words(AND__BOOL__BOOL, {1, 1}, &eno, en), enabled ? 1u : 0u);
        EXPECT_EQ(eno, enabled ? 1 : 0);
        // A null ENO is allowed either way.
        EXPECT_EQ(call_words(ADD__UINT__UINT, {2, 3}, nullptr, en), enabled ? 5u : 0u);
    }
}

// ---- R_TRIG ---------------------------------------------------------------------------------

struct EdgeRow {
    // The first two values are given to the block before the body runs; the other three are
    // expected after it.
    IEC_BOOL en, clk;
    IEC_BOOL q, m, eno;
};

struct EdgeScenario {
    const char *name;
    // May be null: a std::function made from nullptr is empty and tests false, so the step is
    // skipped.
    std::function<void(R_TRIG &)> prepare;
    std::vector<EdgeRow> rows;
};

TEST(RTrig, StateTable) {
    // The rows of a scenario are consecutive executions of one block, so each depends on those
    // before it. In the second scenario the disabled rows keep Q and M at 1, even when CLK is 0,
    // and only the enabled last row clears both. In the third, CLK rises while disabled; M is
    // still 0, so the next enabled row gives the pulse.
    const EdgeScenario scenarios[] = {
        {"one pulse per rising edge",
         nullptr,
         {{1, 0, 0, 0, 1}, {1, 1, 1, 1, 1}, {1, 1, 0, 1, 1}, {1, 0, 0, 0, 1}, {1, 1, 1, 1, 1}}},
        {"a disabled execution only clears ENO",
         nullptr,
         {{1, 1, 1, 1, 1}, {0, 0, 1, 1, 0}, {0, 1, 1, 1, 0}, {1, 0, 0, 0, 1}}},
        {"an edge during a disabled execution is seen once enabled",
         nullptr,
         {{1, 0, 0, 0, 1}, {0, 1, 0, 0, 0}, {1, 1, 1, 1, 1}}},
        {"a CLK byte of 2 is TRUE and is remembered as it is",
         nullptr,
         {{1, 2, 1, 2, 1}, {1, 2, 0, 2, 1}}},
        {"a forced Q keeps its value",
         [](R_TRIG &block) { force(block.Q, 0); },
         {{1, 1, 0, 1, 1}, {1, 0, 0, 0, 1}, {1, 1, 0, 1, 1}}},
        {"a forced M suppresses every pulse",
         [](R_TRIG &block) { force(block.M, 1); },
         {{1, 1, 0, 1, 1}, {1, 0, 0, 1, 1}, {1, 1, 0, 1, 1}}},
        {"a forced ENO is left alone",
         [](R_TRIG &block) { force(block.ENO, 0); },
         {{1, 1, 1, 1, 0}, {0, 0, 1, 1, 0}}},
    };
    for (const EdgeScenario &s : scenarios) {
        SCOPED_TRACE(s.name);
        // Made anew for every scenario, so forced cells and remembered edges do not carry over. It
        // is zeroed before the init call because initialisation keeps the flags that it finds.
        R_TRIG block{};
        R_TRIG_init__(&block, 0);
        if (s.prepare) s.prepare(block);
        int row = 0;
        for (const EdgeRow &r : s.rows) {
            SCOPED_TRACE("row " + std::to_string(row++));
            // EN is written directly, while CLK goes through assign, which respects a force.
            block.EN.value = r.en;
            assign(block.CLK, r.clk);
            R_TRIG_body__(&block);
            EXPECT_EQ(block.Q.value, r.q);
            EXPECT_EQ(block.M.value, r.m);
            EXPECT_EQ(block.ENO.value, r.eno);
        }
    }
}

TEST(RTrig, InitStoresInitialValuesKeepsFlagsAndAlwaysRetainsM) {
    for (const IEC_BOOL retain : {IEC_BOOL{0}, IEC_BOOL{1}}) {
        R_TRIG block;
        // Fills the values with something other than their initial ones; the flags are then set
        // separately to a known state.
        std::memset(&block, 0x5A, sizeof block);
        for (IEC_BOOL_CELL *cell : {&block.EN, &block.ENO, &block.CLK, &block.Q, &block.M})
            cell->flags = DEBUG_FLAG | FORCE_FLAG;
        R_TRIG_init__(&block, retain);
        const uint8_t kept = DEBUG_FLAG | FORCE_FLAG;
        const uint8_t added = retain ? RETAIN_FLAG : 0;
        EXPECT_EQ(block.EN.value, 1);
        EXPECT_EQ(block.ENO.value, 1);
        EXPECT_EQ(block.CLK.value, 0);
        EXPECT_EQ(block.Q.value, 0);
        EXPECT_EQ(block.M.value, 0);
        for (IEC_BOOL_CELL *cell : {&block.EN, &block.ENO, &block.CLK, &block.Q})
            EXPECT_EQ(cell->flags, kept | added) << "retain " << int(retain);
        // M is expected with RETAIN_FLAG for both arguments, while the four other cells get it
        // only when retain is 1.
        EXPECT_EQ(block.M.flags, kept | RETAIN_FLAG) << "retain " << int(retain);
    }
}

// ---- TON ------------------------------------------------------------------------------------

struct TimerRow {
    IEC_BOOL en, in;
    // The time of day of this execution in milliseconds. Rows need not be evenly spaced, since the
    // body works with differences of time and not with a count of executions.
    int64_t now_ms;
    IEC_BOOL q;
    IecTime et;
    IEC_SINT state;
};

struct TimerScenario {
    const char *name;
    IecTime pt;
    std::function<void(TON &)> prepare;
    std::vector<TimerRow> rows;
};

class Ton : public ::testing::Test {
  protected:
    // __CURRENT_TIME is a global that every timer reads, so it is put back after each test.
    void SetUp() override { saved_time_ = __CURRENT_TIME; }
    void TearDown() override { __CURRENT_TIME = saved_time_; }

    // The caller's side as the program does it: force-guarded inputs, then the body.
    static void execute(TON &timer, const TimerScenario &s, const TimerRow &r) {
        // The time has to be set before the body runs, as the body takes its stamp from it. Of the
        // row only en, in and now_ms are used here; the expectations are left to the caller.
        __CURRENT_TIME = ms(r.now_ms);
        timer.EN.value = r.en;
        assign(timer.IN, r.in);
        assign(timer.PT, s.pt);
        TON_body__(&timer);
    }

  private:
    IecTime saved_time_{};
};

TEST_F(Ton, StateTable) {
    // STATE is 0 while idle, 1 while timing and 2 once elapsed. In the first scenario IN rises at
    // 10020, so a preset of 300 ms ends at 10320, and 10319 is still too early. In the disabled
    // scenario the start at 0 is kept, so 420 ms have passed on re-enabling and ET shows the
    // preset of 300, not 420. With a forced CURRENT_TIME, start and present are the same stamp, so
    // the difference remains 0.
    const TimerScenario scenarios[] = {
        {"elapses at exactly START_TIME + PT and holds until IN falls",
         ms(300),
         nullptr,
         {{1, 0, 10000, 0, ms(0), 0},
          {1, 1, 10020, 0, ms(0), 1},
          {1, 1, 10200, 0, ms(180), 1},
          {1, 1, 10319, 0, ms(299), 1},
          {1, 1, 10320, 1, ms(300), 2},
          {1, 1, 10900, 1, ms(300), 2},
          {1, 0, 10920, 0, ms(0), 0}}},
        {"a zero preset elapses in the next execution, IN TRUE from the first",
         ms(0),
         nullptr,
         {{1, 1, 5000, 0, ms(0), 1}, {1, 1, 5020, 1, ms(0), 2}}},
        {"timing across a second boundary; ET is PT once elapsed",
         {1, 0},
         nullptr,
         {{1, 1, 10500, 0, ms(0), 1},
          {1, 1, 11200, 0, {0, 700 * kMs}, 1},
          {1, 1, 11499, 0, {0, 999 * kMs}, 1},
          {1, 1, 11500, 1, {1, 0}, 2}}},
        {"a dropped IN resets, the next edge times from its own stamp",
         ms(100),
         nullptr,
         {{1, 1, 0, 0, ms(0), 1},
          {1, 1, 60, 0, ms(60), 1},
          {1, 0, 80, 0, ms(0), 0},
          {1, 1, 100, 0, ms(0), 1},
          {1, 1, 180, 0, ms(80), 1},
          {1, 1, 200, 1, ms(100), 2}}},
        {"a disabled execution freezes; re-enabled it compares the whole interval",
         ms(300),
         nullptr,
         {{1, 1, 0, 0, ms(0), 1},
          {1, 1, 100, 0, ms(100), 1},
          {0, 0, 200, 0, ms(100), 1},
          {0, 1, 400, 0, ms(100), 1},
          {1, 1, 420, 1, ms(300), 2}}},
        {"a forced Q stays TRUE through a reset",
         ms(300),
         [](TON &t) { force(t.Q, 1); },
         {{1, 0, 0, 1, ms(0), 0}, {1, 1, 20, 1, ms(0), 1}, {1, 0, 40, 1, ms(0), 0}}},
        {"a forced IN is what the body sees",
         ms(40),
         [](TON &t) { force(t.IN, 1); },
         {{1, 0, 0, 0, ms(0), 1}, {1, 0, 20, 0, ms(20), 1}, {1, 0, 40, 1, ms(40), 2}}},
        {"a forced CURRENT_TIME never lets it elapse",
         ms(40),
         [](TON &t) { force(t.CURRENT_TIME, ms(7000)); },
         {{1, 1, 0, 0, ms(0), 1}, {1, 1, 1000, 0, ms(0), 1}, {1, 1, 9000, 0, ms(0), 1}}},
        {"a STATE other than 0 and 1 behaves as elapsed",
         ms(40),
         [](TON &t) { force(t.STATE, IEC_SINT{5}); },
         {{1, 1, 0, 0, ms(0), 5}, {1, 1, 100, 0, ms(0), 5}, {1, 0, 120, 0, ms(0), 5}}},
        {"STATE idle with PREV_IN already TRUE waits for a new edge",
         ms(40),
         [](TON &t) { t.PREV_IN.value = 1; },
         {{1, 1, 0, 0, ms(0), 0},
          {1, 1, 100, 0, ms(0), 0},
          {1, 0, 120, 0, ms(0), 0},
          {1, 1, 140, 0, ms(0), 1}}},
    };
    for (const TimerScenario &s : scenarios) {
        SCOPED_TRACE(s.name);
        // A new timer for each scenario, because every row builds on the state the previous row
        // left.
        TON timer{};
        TON_init__(&timer, 0);
        if (s.prepare) s.prepare(timer);
        int row = 0;
        for (const TimerRow &r : s.rows) {
            SCOPED_TRACE("row " + std::to_string(row++));
            execute(timer, s, r);
            EXPECT_EQ(timer.Q.value, r.q);
            EXPECT_TRUE(same(timer.ET.value, r.et))
                << "ET " << show(timer.ET.value) << ", expected " << show(r.et);
            EXPECT_EQ(timer.STATE.value, r.state);
            // ENO follows the enable input in every row, whatever the timer is doing.
            EXPECT_EQ(timer.ENO.value, r.en ? 1 : 0);
        }
    }
}

TEST_F(Ton, StampsAndStartTimeFollowTheCycleTime) {
    TON timer{};
    TON_init__(&timer, 0);
    // Only the preset of this scenario is used. The rows are passed to execute one by one, and
    // their expectation fields are placeholders that nothing compares.
    const TimerScenario s{"", ms(1000), nullptr, {}};
    execute(timer, s, {1, 0, 3000, 0, {}, 0});
    // The stamp is taken in an enabled execution even though IN is FALSE and nothing is being
    // timed.
    EXPECT_TRUE(same(timer.CURRENT_TIME.value, ms(3000)));
    execute(timer, s, {1, 1, 3020, 0, {}, 0});
    EXPECT_TRUE(same(timer.START_TIME.value, ms(3020)));
    EXPECT_EQ(timer.PREV_IN.value, 1);
    // Disabled with IN FALSE at 3040: the stamp must stay at 3020 and PREV_IN at 1, as though this
    // execution had not taken place.
    execute(timer, s, {0, 0, 3040, 0, {}, 0});
    EXPECT_TRUE(same(timer.CURRENT_TIME.value, ms(3020))) << "a disabled execution stamps nothing";
    EXPECT_EQ(timer.PREV_IN.value, 1) << "a disabled execution does not see IN";
}

TEST_F(Ton, ReleasedOutputIsOverwrittenByTheNextExecution) {
    TON timer{};
    TON_init__(&timer, 0);
    const TimerScenario s{"", ms(1000), nullptr, {}};
    force(timer.ET, ms(42));
    execute(timer, s, {1, 1, 0, 0, {}, 0});
    // 500 ms after the start with a preset of 1000 ms the timer is still running, so without the
    // force ET would now be 500 ms.
    execute(timer, s, {1, 1, 500, 0, {}, 0});
    EXPECT_TRUE(same(timer.ET.value, ms(42)));
    release(timer.ET);
    EXPECT_TRUE(same(timer.ET.value, ms(42))) << "releasing only clears the bits";
    // Timing went on behind the forced output: the start was at 0, so the first execution after
    // the release gives 600 ms.
    execute(timer, s, {1, 1, 600, 0, {}, 0});
    EXPECT_TRUE(same(timer.ET.value, ms(600)));
}

TEST(TonInit, StoresInitialValuesAndNeverClearsAFlag) {
    for (const IEC_BOOL retain : {IEC_BOOL{0}, IEC_BOOL{1}}) {
        TON timer;
        std::memset(&timer, 0x5A, sizeof timer);
        // Lists the flags of all ten cells of a timer, so that setting and checking them covers
        // each one.
        uint8_t *flags[] = {&timer.EN.flags,        &timer.ENO.flags,     &timer.IN.flags,
                            &timer.PT.flags,        &timer.Q.flags,       &timer.ET.flags,
                            &timer.STATE.flags,     &timer.PREV_IN.flags, &timer.CURRENT_TIME.flags,
                            &timer.START_TIME.flags};
        // Written after the memset, which left other bits in the flags. Initialisation has to
        // store the values although every cell is forced.
        for (uint8_t *f : flags)
            *f = FORCE_FLAG;
        TON_init__(&timer, retain);
        EXPECT_EQ(timer.EN.value, 1);
        EXPECT_EQ(timer.ENO.value, 1);
        EXPECT_EQ(timer.IN.value, 0);
        EXPECT_EQ(timer.Q.value, 0);
        EXPECT_EQ(timer.STATE.value, 0);
        EXPECT_EQ(timer.PREV_IN.value, 0);
        for (const IecTime t :
             {timer.PT.value, timer.ET.value, timer.CURRENT_TIME.value, timer.START_TIME.value})
            EXPECT_TRUE(same(t, {0, 0})) << show(t);
        // Unlike the M of an R_TRIG, no cell of a timer is retained by itself: PREV_IN too gets
        // RETAIN_FLAG only when the argument asks for it.
        for (uint8_t *f : flags)
            EXPECT_EQ(*f, FORCE_FLAG | (retain ? RETAIN_FLAG : 0));
    }
}

} // namespace
