// The watch over the cycle figures: it warns once when cycles are lost or the
// rate falls, again when that changes markedly, and once when it is over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/cycle_figures.h"
#include "driver/tick_aligner.h"

namespace {

using namespace korvel1::host;

CycleFigures at(uint64_t run, uint64_t lost, uint64_t armed_ns = 20000000) {
    CycleFigures f;
    f.measured = true;
    f.run = run;
    f.seen = run;
    f.lost = lost;
    f.armed_period_ns = armed_ns;
    return f;
}

bool starts_with(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

TEST(CycleWatch, WarnsOnceWhenCyclesAreLostAgainOnChangeAndSaysWhenItEnds) {
    CycleWatch watch(20000000, std::nullopt);
    constexpr int64_t s = 1000000000;
    struct Step {
        uint64_t run, lost;
        size_t messages;
        const char *first;
    } const steps[] = {
        {0, 0, 0, ""},                      // the first look only records
        {50, 0, 0, ""},                     // 50 cycles/s, nothing lost
        {100, 2, 1, "warning: 2 cycles"},   // losing begins
        {150, 5, 0, ""},                    // about the same loss: said already
        {200, 25, 1, "warning: 20 cycles"}, // markedly more
        {250, 25, 1, "cycles are no longer lost (25 in all)"},
        {300, 25, 0, ""},
    };
    int64_t now = 0;
    for (const Step &step : steps) {
        const auto messages = watch.check(at(step.run, step.lost), now);
        ASSERT_EQ(messages.size(), step.messages) << "at " << now / s << " s";
        if (step.messages) {
            EXPECT_TRUE(starts_with(messages[0], step.first)) << messages[0];
        }
        now += s;
    }
}

TEST(CycleWatch, ASlowRateIsNamedAndUnderAlignmentSoIsThePhase) {
    constexpr int64_t s = 1000000000;
    CycleWatch plain(20000000, std::nullopt);
    EXPECT_TRUE(plain.check(at(0, 0), 0).empty());
    EXPECT_TRUE(plain.check(at(46, 0), s).empty()) << "46 of 50 is within 90 %";
    auto messages = plain.check(at(46 + 7, 0), 2 * s);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(starts_with(messages[0],
                            "warning: the PLC runs 7.0 cycles/s, below 90 % of its nominal 50.0"))
        << messages[0];
    EXPECT_EQ(messages[0].find("align"), std::string::npos);
    EXPECT_TRUE(plain.check(at(53 + 8, 0), 3 * s).empty()) << "still about as slow";
    messages = plain.check(at(61 + 50, 0), 4 * s);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(starts_with(messages[0], "the PLC runs at its nominal rate again")) << messages[0];

    // Aligned to a 30 ms event, the armed period is 30 ms: 33 cycles/s is right.
    CycleWatch aligned(20000000, 0);
    EXPECT_TRUE(aligned.check(at(0, 0, 30000000), 0).empty());
    EXPECT_TRUE(aligned.check(at(33, 0, 30000000), s).empty());
    messages = aligned.check(at(40, 0, 30000000), 2 * s);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("phase of 0 %"), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("--align-phase 50"), std::string::npos) << messages[0];
    // At the advised phase a slow cycle has another cause: no advice to take it.
    CycleWatch advised(20000000, 50);
    EXPECT_TRUE(advised.check(at(0, 0, 30000000), 0).empty());
    messages = advised.check(at(7, 0, 30000000), s);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(starts_with(messages[0], "warning: the PLC runs 7.0 cycles/s")) << messages[0];
    EXPECT_EQ(messages[0].find("phase"), std::string::npos) << messages[0];

    // Without statistics the period computed from the event stands in.
    CycleWatch unmeasured_watch(aligned_period_ns(20000000, 30), 0);
    CycleFigures unmeasured;
    EXPECT_TRUE(unmeasured_watch.check(unmeasured, 0).empty());
    unmeasured.run = 7;
    messages = unmeasured_watch.check(unmeasured, s);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("of its nominal 33.3"), std::string::npos) << messages[0];
}

TEST(AlignedPeriod, WholeTicksPerEventOrTheFirstMultipleOfTheEventAboveTheTick) {
    struct Case {
        uint64_t tick_ns;
        uint32_t event_ms;
        uint64_t period_ns;
    } const cases[] = {
        {20000000, 30, 30000000},                          // one tick per event
        {20000000, 45, 22500000},                          // two ticks per event
        {20000000, 20, 20000000}, {20000000, 8, 24000000}, // the event is faster: 3 events per tick
        {20000000, 5, 25000000},                           // a whole multiple: the next one above
    };
    for (const Case &c : cases)
        EXPECT_EQ(aligned_period_ns(c.tick_ns, c.event_ms), c.period_ns) << c.event_ms << " ms";
}

TEST(CycleWatch, CountsFromTheStartAndBeginsAfreshWhenThePlcStartsAgain) {
    constexpr int64_t s = 1000000000;
    // Lost while the run started up, before the watch first looked.
    CycleWatch starting(20000000, std::nullopt);
    auto messages = starting.check(at(50, 3), s);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(starts_with(messages[0], "warning: 3 cycles lost")) << messages[0];

    // plc stop / plc start: the library counts from zero again, which is
    // neither a loss nor a stall.
    CycleWatch restarted(20000000, std::nullopt);
    EXPECT_TRUE(restarted.check(at(50, 0), s).empty());
    EXPECT_TRUE(restarted.check(at(100, 0), 2 * s).empty());
    EXPECT_TRUE(restarted.check(at(10, 0), 3 * s).empty()) << "counts began afresh";
    EXPECT_TRUE(restarted.check(at(60, 0), 4 * s).empty());
    messages = restarted.check(at(110, 4), 5 * s);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(starts_with(messages[0], "warning: 4 cycles lost")) << messages[0];
    messages = restarted.check(at(5, 0), 6 * s);
    EXPECT_TRUE(messages.empty()) << "a restart while losing: " << messages[0];
    messages = restarted.check(at(55, 1), 7 * s);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(starts_with(messages[0], "warning: 1 cycle lost")) << messages[0];
}

TEST(CycleWatch, APlcStoppedOnPurposeIsNeitherSlowNorLosing) {
    constexpr int64_t s = 1000000000;
    CycleWatch watch(20000000, std::nullopt);
    EXPECT_TRUE(watch.check(at(50, 0), s).empty());
    // plc stop soon after, three seconds stopped, plc start: the library
    // counts from zero again, 60 cycles by the first look after it.
    watch.idle();
    watch.idle();
    watch.idle();
    EXPECT_TRUE(watch.check(at(60, 0), 5 * s).empty()) << "the window begins here";
    EXPECT_TRUE(watch.check(at(110, 0), 6 * s).empty()) << "50 cycles/s, nothing lost";
    // Cycles lost between the start and that first look are still told.
    watch.idle();
    auto messages = watch.check(at(40, 2), 8 * s);
    EXPECT_TRUE(messages.empty());
    messages = watch.check(at(90, 2), 9 * s);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(starts_with(messages[0], "warning: 2 cycles lost")) << messages[0];
}

TEST(CycleWatch, AShortWindowIsNotJudged) {
    CycleWatch watch(20000000, std::nullopt);
    EXPECT_TRUE(watch.check(at(0, 0), 0).empty());
    EXPECT_TRUE(watch.check(at(1, 0), 100000000).empty()) << "0.1 s says too little";
}

} // namespace
