// Scenario files: the timeline they describe, the errors for lines that
// describe nothing, and how expectations are judged against fills.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/scenario_runner.h"
#include "values/catalogue.h"
#include "values/scenario.h"

namespace {

using namespace korvel1::host;

TEST(Scenario, LinesBecomeATimelineInTimeOrder) {
    const char *text = "# a comment\n"
                       "at 0 ms: force IN13=TRUE IN08=TRUE   # trailing comment\n"
                       "\n"
                       "at 1.5 s: expect STEP1=TRUE within 600 ms\n"
                       "at 500: pulse IN12 for 100 ms\n"
                       "at +50ms: force TON0.PT=T#1s\n"
                       "at 2000 ms: release all\n"
                       "at 2000 ms: release IN08 IN13\n"
                       "at 2100 ms: trace TON0.ET\n"
                       "at 2100 ms: untrace TON0.ET\n"
                       "at 2200 ms: log Operator pressed stop\n"
                       "at 3000 ms: stop\n";
    const ParsedScenario parsed = parse_scenario(text, "t.scn");
    ASSERT_TRUE(parsed.ok) << parsed.error;
    const auto &steps = parsed.scenario.steps;
    ASSERT_EQ(steps.size(), 10u);
    const std::vector<std::pair<int64_t, StepKind>> expected{
        {0, StepKind::Force},     {500, StepKind::Pulse},       {550, StepKind::Force},
        {1500, StepKind::Expect}, {2000, StepKind::ReleaseAll}, {2000, StepKind::Release},
        {2100, StepKind::Trace},  {2100, StepKind::Untrace},    {2200, StepKind::Log},
        {3000, StepKind::Stop}};
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(steps[i].at_ms, expected[i].first);
        EXPECT_EQ(steps[i].kind, expected[i].second);
    }
    EXPECT_EQ(steps[0].line, 2);
    EXPECT_EQ(steps[1].duration_ms, 100);
    EXPECT_EQ(steps[2].line, 6) << "a relative time counts from the line before it in the file";
    EXPECT_EQ(format_value(steps[2].assignments[0].value), "T#1s")
        << "T#... is a value, not a comment";
    EXPECT_EQ(steps[3].duration_ms, 600);
    EXPECT_EQ(steps[8].text, "Operator pressed stop");
    EXPECT_EQ(parsed.scenario.end_ms(), 3000);
    std::vector<std::string> named;
    for (uint32_t index : parsed.scenario.named_variables())
        named.push_back(catalogue()[index].name);
    EXPECT_EQ(named,
              (std::vector<std::string>{"IN08", "IN12", "IN13", "STEP1", "TON0.PT", "TON0.ET"}));
}

TEST(Scenario, BadLinesNameFileLineAndProblem) {
    const struct {
        const char *line;
        const char *error_part;
    } cases[] = {{"force IN08=TRUE", "starts with 'at TIME:'"},
                 {"at 100 ms force IN08=TRUE", "missing ':'"},
                 {"at soon: force IN08=TRUE", "bad time 'soon'"},
                 {"at 100:", "nothing to do"},
                 {"at 100: push IN08", "unknown action 'push'"},
                 {"at 100: force IN99=TRUE", "unknown variable 'IN99'"},
                 {"at 100: force IN08=perhaps", "bad BOOL value 'perhaps'"},
                 {"at 100: expect STEP1", "NAME=VALUE"},
                 {"at 100: expect STEP1=TRUE within", "needs a duration"},
                 {"at 100: pulse IN12", "needs a length"},
                 {"at 100: pulse INW0 for 10 ms", "needs a BOOL variable"},
                 {"at 100: pulse IN12 IN13 for 10 ms", "one variable"},
                 {"at 100: release", "at least one variable"},
                 {"at 100: log", "needs a message"},
                 {"at 100: stop now", "takes nothing"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const ParsedScenario parsed =
            parse_scenario(std::string("at 0: trace STEP1\n\n") + c.line + "\n", "bad.scn");
        EXPECT_FALSE(parsed.ok);
        EXPECT_EQ(parsed.error.rfind("bad.scn:3: ", 0), 0u) << parsed.error;
        EXPECT_NE(parsed.error.find(c.error_part), std::string::npos) << parsed.error;
    }
    EXPECT_NE(load_scenario("no-such-file.scn").error.find("no-such-file.scn"), std::string::npos);
}

// Fills made by hand: the runner judges expectations on what they carry.
class Runner : public ::testing::Test {
  protected:
    void SetUp() override { driver_ = std::make_unique<PlcDriver>(api_); }

    std::unique_ptr<ScenarioRunner> runner(const char *text) {
        const ParsedScenario parsed = parse_scenario(text, "r.scn");
        EXPECT_TRUE(parsed.ok) << parsed.error;
        return std::make_unique<ScenarioRunner>(
            parsed.scenario, *driver_, [this](const std::string &note) { notes_.push_back(note); });
    }

    static Publish fill(int64_t ms, uint32_t tick, bool step1) {
        Publish p;
        p.tick = tick;
        p.elapsed_ns = ms * 1000000;
        p.indices = {*find_variable("STEP1")};
        p.values = {parse_value(kBoolCode, step1 ? "TRUE" : "FALSE").value};
        return p;
    }

    LibraryApi api_;
    std::unique_ptr<PlcDriver> driver_;
    std::vector<std::string> notes_;
};

TEST_F(Runner, AnExpectationHoldsWhenItsValueShowsWithinTheWindow) {
    auto r = runner("at 100: expect STEP1=TRUE within 200 ms\n");
    r->on_publish(fill(80, 4, false)); // before its time: not judged
    r->on_publish(fill(120, 6, false));
    EXPECT_FALSE(r->finished());
    r->on_publish(fill(250, 12, true));
    EXPECT_TRUE(r->finished());
    EXPECT_FALSE(r->failed());
    EXPECT_NE(r->report().find("all 1 expects held"), std::string::npos) << r->report();
}

TEST_F(Runner, AFailedExpectationReportsTickAndTheValuesSeen) {
    auto r = runner("at 100: expect STEP1=TRUE within 100 ms\n");
    r->on_publish(fill(100, 5, false));
    r->on_publish(fill(150, 7, false));
    EXPECT_FALSE(r->failed()) << "the window is still open";
    r->on_publish(fill(200, 10, false));
    ASSERT_TRUE(r->failed());
    const std::string report = r->report();
    EXPECT_NE(report.find("failed at 200 ms (tick 10)"), std::string::npos) << report;
    EXPECT_NE(report.find("STEP1 was FALSE (tick 5..10)"), std::string::npos) << report;
}

TEST_F(Runner, AnExpectationWithoutWindowIsJudgedOnTheFirstFillAtItsTime) {
    auto r = runner("at 100: expect STEP1=TRUE\n");
    r->on_publish(fill(120, 6, false));
    ASSERT_TRUE(r->failed());
    const std::string report = r->report();
    EXPECT_NE(report.find("r.scn: line 1"), std::string::npos) << report;
    EXPECT_NE(report.find("tick 6"), std::string::npos) << report;
    EXPECT_NE(report.find("STEP1 was FALSE"), std::string::npos) << report;
}

TEST_F(Runner, AnUntracedVariableCannotBeExpected) {
    auto r = runner("at 0: expect OUT07=TRUE within 1 s\n");
    r->on_publish(fill(10, 1, true));
    ASSERT_TRUE(r->failed());
    EXPECT_NE(r->report().find("not traced"), std::string::npos) << r->report();
}

TEST_F(Runner, StopEndsTheScenarioAndAnEarlyEndIsReported) {
    auto stopping = runner("at 50: stop\n");
    stopping->on_publish(fill(60, 3, false));
    EXPECT_TRUE(stopping->stop_requested());
    auto unfinished = runner("at 1000: expect STEP1=TRUE\n");
    unfinished->on_publish(fill(60, 3, false));
    EXPECT_FALSE(unfinished->finished());
    EXPECT_NE(unfinished->report().find("ended early"), std::string::npos) << unfinished->report();
}

} // namespace
