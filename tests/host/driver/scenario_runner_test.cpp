// Playing a scenario: how expectations are judged against fills, and what
// the runner reports.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/scenario_runner.h"
#include "values/catalogue.h"
#include "values/scenario.h"

namespace {

using namespace korvel1::host;

// Fills made by hand: the runner judges expectations on what they carry.
class Runner : public ::testing::Test {
  protected:
    // The driver is never started in these tests, so what the runner requests stays queued and can
    // be seen through forced_when_applied().
    void SetUp() override { driver_ = std::make_unique<PlcDriver>(api_); }

    // Parses the text under the name r.scn, which the reports quote, and collects the runner's
    // notes in notes_. The parse is checked with EXPECT because a gtest ASSERT cannot be used in a
    // function that returns a value.
    std::unique_ptr<ScenarioRunner> runner(const char *text) {
        const ParsedScenario parsed = parse_scenario(text, "r.scn");
        EXPECT_TRUE(parsed.ok) << parsed.error;
        return std::make_unique<ScenarioRunner>(
            parsed.scenario, *driver_, [this](const Note &note) { notes_.push_back(note); });
    }

    // Builds a frame that carries STEP1 alone. indices and values run in parallel, so the single
    // value belongs to the single index; times are given in ms and stored in ns, 120 becoming
    // 120,000,000.
    static Frame fill(int64_t ms, uint32_t tick, bool step1) {
        Frame f;
        f.tick = tick;
        f.time_ns = ms * 1000000;
        auto layout = std::make_shared<FrameLayout>();
        layout->indices = {*find_variable("STEP1")};
        f.layout = layout;
        f.values = {parse_value(kBoolCode, step1 ? "TRUE" : "FALSE").value};
        return f;
    }

    LibraryApi api_;
    std::unique_ptr<PlcDriver> driver_;
    std::vector<Note> notes_;
};

// The window runs from 100 to 300 ms. FALSE at 120 leaves the expectation open, and TRUE at 250
// settles it without waiting for the end.
TEST_F(Runner, AnExpectationHoldsWhenItsValueShowsWithinTheWindow) {
    auto r = runner("at 100: expect STEP1=TRUE within 200 ms\n");
    r->on_fill(fill(80, 4, false)); // before its time: not judged
    r->on_fill(fill(120, 6, false));
    EXPECT_FALSE(r->finished());
    r->on_fill(fill(250, 12, true));
    EXPECT_TRUE(r->finished());
    EXPECT_FALSE(r->failed());
    EXPECT_NE(r->report().find("all 1 expects held"), std::string::npos) << r->report();
}

// The window runs from 100 to 200 ms. The fill at 150 is too early to fail on; the one at exactly
// 200 closes the window with the value still wrong. The report covers the judged fills, from tick
// 5 to tick 10.
TEST_F(Runner, AFailedExpectationReportsTickAndTheValuesSeen) {
    auto r = runner("at 100: expect STEP1=TRUE within 100 ms\n");
    r->on_fill(fill(100, 5, false));
    r->on_fill(fill(150, 7, false));
    EXPECT_FALSE(r->failed()) << "the window is still open";
    r->on_fill(fill(200, 10, false));
    ASSERT_TRUE(r->failed());
    const std::string report = r->report();
    EXPECT_NE(report.find("failed at 200 ms (tick 10)"), std::string::npos) << report;
    EXPECT_NE(report.find("STEP1 was FALSE (tick 5..10)"), std::string::npos) << report;
}

// With no window there is no second chance: the first fill at or after 100 ms, here the one at
// 120, decides.
TEST_F(Runner, AnExpectationWithoutWindowIsJudgedOnTheFirstFillAtItsTime) {
    auto r = runner("at 100: expect STEP1=TRUE\n");
    r->on_fill(fill(120, 6, false));
    ASSERT_TRUE(r->failed());
    const std::string report = r->report();
    EXPECT_NE(report.find("r.scn: line 1"), std::string::npos) << report;
    EXPECT_NE(report.find("tick 6"), std::string::npos) << report;
    EXPECT_NE(report.find("STEP1 was FALSE"), std::string::npos) << report;
}

TEST_F(Runner, StepsAndExpectResultsAreNotesWithTheirLineTickAndVerdict) {
    auto r = runner("at 0: force IN08=TRUE\n"
                    "at 100: expect STEP1=TRUE within 100 ms\n"
                    "at 300: expect STEP1=FALSE\n");
    r->on_fill(fill(10, 1, false));
    r->on_fill(fill(150, 7, true));
    r->on_fill(fill(310, 15, true));
    // One note for the force and one for each expectation, written when it is decided; the
    // undecided state in between adds none.
    ASSERT_EQ(notes_.size(), 3u);
    EXPECT_EQ(notes_[0].kind, NoteKind::Step);
    EXPECT_EQ(notes_[0].line, 1);
    EXPECT_EQ(notes_[0].tick, 1u);
    EXPECT_EQ(notes_[0].message, "force IN08=TRUE");
    EXPECT_EQ(notes_[1].kind, NoteKind::Expect);
    EXPECT_TRUE(notes_[1].held);
    EXPECT_EQ(notes_[1].line, 2);
    // The time is that of the fill that settled it, 150 ms, not the line's 100 ms or the window's
    // end at 200.
    EXPECT_EQ(notes_[1].at_ms, 150);
    EXPECT_EQ(notes_[1].tick, 7u);
    EXPECT_EQ(notes_[2].kind, NoteKind::Expect);
    EXPECT_FALSE(notes_[2].held);
    EXPECT_EQ(notes_[2].line, 3);
    EXPECT_EQ(notes_[2].text, r->report()) << "the failure note is the report";
    EXPECT_TRUE(driver_->forced().empty()) << "the request waits for the debug thread";
}

TEST_F(Runner, EachStepNoteSaysTheWholeActionWithItsNames) {
    auto r = runner("at 0: force IN08=TRUE INW1=7\n"
                    "at 0: write INW0=3\n"
                    "at 0: release IN08 INW1\n"
                    "at 0: release --restore IN09\n"
                    "at 0: release all\n"
                    "at 0: release --restore all\n"
                    "at 0: pulse IN12 for 100 ms\n");
    // All seven lines are due at 0, so this one fill carries them all out, and the notes come in
    // the order of the scenario's lines.
    r->on_fill(fill(0, 1, false));
    std::vector<std::string> actions;
    for (const Note &note : notes_)
        actions.push_back(note.message);
    EXPECT_EQ(actions, (std::vector<std::string>{"force IN08=TRUE INW1=7", "write INW0=3",
                                                 "release IN08 INW1", "release --restore IN09",
                                                 "release all", "release --restore all",
                                                 "pulse IN12 for 100 ms"}));
}

// The step is due at 20 ms but is first seen by the fill at 30. The pulse ends at 20 + 100 = 120
// ms; counted from the fill it would last until 130, and the fill at 120 would not finish the
// scenario.
TEST_F(Runner, APulseGoesToTheDriverAndTheScenarioEndsWithItsEnd) {
    auto r = runner("at 20: pulse IN12 for 100 ms\n");
    r->on_fill(fill(30, 1, false));
    EXPECT_EQ(driver_->forced_when_applied().count(*find_variable("IN12")), 1u);
    r->on_fill(fill(110, 5, false));
    EXPECT_FALSE(r->finished()) << "the pulse counts from the step's time, 20 ms";
    r->on_fill(fill(120, 6, false));
    EXPECT_TRUE(r->finished());
}

TEST_F(Runner, AnUntracedVariableCannotBeExpected) {
    auto r = runner("at 0: expect OUT07=TRUE within 1 s\n");
    // The frame holds STEP1 only, so OUT07 has no value to judge. The expectation fails at once,
    // at 10 ms, although its window is open until 1000.
    r->on_fill(fill(10, 1, true));
    ASSERT_TRUE(r->failed());
    EXPECT_NE(r->report().find("not traced"), std::string::npos) << r->report();
}

TEST_F(Runner, StopEndsTheScenarioAndAnEarlyEndIsReported) {
    auto stopping = runner("at 50: stop\n");
    stopping->on_fill(fill(60, 3, false));
    EXPECT_TRUE(stopping->stop_requested());
    auto unfinished = runner("at 1000: expect STEP1=TRUE\n");
    unfinished->on_fill(fill(60, 3, false));
    // The only fill came at 60 ms, well before the line's 1000, so the expectation was never
    // judged. The report must say that and not count it as held.
    EXPECT_FALSE(unfinished->finished());
    EXPECT_NE(unfinished->report().find("ended early"), std::string::npos) << unfinished->report();
}

} // namespace
