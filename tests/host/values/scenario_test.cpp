// Scenario files: the timeline they describe and the errors for lines that
// describe nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "values/catalogue.h"
#include "values/scenario.h"

namespace {

using namespace korvel1::host;

// Each script is a string that parse_scenario turns into timed steps, or into an error text that
// opens with file name and line number. The tests check each step's time, kind and source line,
// then what it carries (assignments, variables, durations, text or capture settings). After that
// they query the whole scenario through end_ms, named_variables and captures. Steps hold variables
// as indices into catalogue(), so names are looked up there before comparing. The tests share no
// state, and steps are read after the parse has been asserted to be ok.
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
    // This has to be an ASSERT: the loop runs to steps.size() and indexes the ten expected
    // entries, so an extra step would read past their end.
    ASSERT_EQ(steps.size(), 10u);
    // Steps of equal time keep their file order: at 2000 'release all' stays ahead of 'release',
    // and at 2100 'trace' ahead of 'untrace'. The time 550 is 500 + 50, and a time without a unit
    // counts milliseconds.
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
    // The same field serves two kinds of step: the length of a pulse (100 above) and the window of
    // an expect (600 here).
    EXPECT_EQ(steps[3].duration_ms, 600);
    EXPECT_EQ(steps[8].text, "Operator pressed stop");
    // The last step gives the end. The expect's window closes at 1500 + 600 = 2100, well before
    // it, so this script does not show how a window running past the last step would count.
    EXPECT_EQ(parsed.scenario.end_ms(), 3000);
    std::vector<std::string> named;
    // Each variable appears once, however many steps mention it. The order is neither that of
    // mention (IN13 comes before IN08 in the script) nor alphabetical (TON0.PT comes before
    // TON0.ET).
    for (uint32_t index : parsed.scenario.named_variables())
        named.push_back(catalogue()[index].name);
    EXPECT_EQ(named,
              (std::vector<std::string>{"IN08", "IN12", "IN13", "STEP1", "TON0.PT", "TON0.ET"}));
}

// Each case holds a fragment of the message, so the wording around it may change without breaking
// the test. The fragment should still identify the problem, since every case is expected to fail
// at the same file and line.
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
                 {"at 100: pulse IN12 for", "'for' needs a duration"},
                 {"at 100: show IN08", "works at the console's prompt only"},
                 {"at 100: pulse INW0 for 10 ms", "needs a BOOL variable"},
                 {"at 100: pulse IN12 IN13 for 10 ms", "one variable"},
                 {"at 100: pulse IN1? for 10 ms", "'IN1?' names 4"},
                 {"at 100: trace STEP?0", "no variable matches 'STEP?0'"},
                 {"at 100: release", "at least one variable"},
                 {"at 100: release --restor IN10", "did you mean '--restore'?"},
                 {"at 100: log", "needs a message"},
                 {"at 100: stop now", "takes nothing"},
                 {"at 99999999999999 ms: stop", "bad time"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The bad line is placed third, behind a good step and a blank line. The prefix
        // "bad.scn:3: " therefore also shows that blank lines are counted and that a good start
        // does not rescue the scenario.
        const ParsedScenario parsed =
            parse_scenario(std::string("at 0: trace STEP1\n\n") + c.line + "\n", "bad.scn");
        EXPECT_FALSE(parsed.ok);
        // Searching backwards from position 0 can only match at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(parsed.error.rfind("bad.scn:3: ", 0), 0u) << parsed.error;
        EXPECT_NE(parsed.error.find(c.error_part), std::string::npos) << parsed.error;
    }
    // A file that cannot be loaded has no line to blame, so only its name is looked for. The test
    // relies on no file of that name in the working directory.
    EXPECT_NE(load_scenario("no-such-file.scn").error.find("no-such-file.scn"), std::string::npos);
}

// A chain of relative times adds up; a sum beyond what the run's clock can
// count is refused at its line instead of wrapping into the past.
TEST(Scenario, RelativeTimesThatAddUpBeyondTheLongestRunAreRefused) {
    // One step lies at 5e12 ms and two add up to 1e13 ms. A signed 64-bit count of milliseconds
    // would hold both with ease. In nanoseconds the first is 5e18 and still fits below about
    // 9.22e18, while the second is 1e19 and does not.
    const std::string step = "at +5000000000000 ms: force IN08=TRUE\n";
    const ParsedScenario one = parse_scenario(step, "long.scn");
    EXPECT_TRUE(one.ok) << one.error;
    const ParsedScenario two = parse_scenario(step + step, "long.scn");
    EXPECT_FALSE(two.ok);
    EXPECT_EQ(two.error.rfind("long.scn:2: ", 0), 0u) << two.error;
    EXPECT_NE(two.error.find("beyond the longest run"), std::string::npos) << two.error;
}

// A pattern is expanded while parsing, so one step carries all the variables it fits. The counts 8
// and 10 come from the catalogue: a new variable whose name fits STEP* or IN0? changes them.
TEST(Scenario, PatternsNameEveryVariableTheyFit) {
    const ParsedScenario parsed =
        parse_scenario("at 0: trace STEP*\nat 1 s: release IN0?\n", "p.scn");
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.scenario.steps[0].variables.size(), 8u);
    EXPECT_EQ(parsed.scenario.steps[1].variables.size(), 10u);
    // The total is the 8 traced variables, not 8 + 10 = 18.
    EXPECT_EQ(parsed.scenario.named_variables().size(), 8u) << "a release traces nothing";
}

} // namespace

namespace {

// The option --restore yields step kinds of its own, ReleaseRestore for named variables and
// ReleaseAllRestore for 'all', instead of a flag on the plain release. Code that switches on the
// kind has to handle both pairs.
TEST(Scenario, WriteAndReleaseWithRestoreAreSteps) {
    const ParsedScenario parsed =
        parse_scenario("at 0: write IN09=TRUE OUT07=FALSE\n"
                       "at 100: release --restore IN10 IN13\n"
                       "at 200: release --restore all\n"
                       "at 300: capture rise STEP5 --pre 200ms --post 1s --vcd s5.vcd\n",
                       "w.scn");
    ASSERT_TRUE(parsed.ok) << parsed.error;
    const auto &steps = parsed.scenario.steps;
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].kind, StepKind::Write);
    EXPECT_EQ(steps[0].assignments.size(), 2u);
    EXPECT_EQ(steps[1].kind, StepKind::ReleaseRestore);
    // These are catalogue indices written out as numbers. They equal the digits in IN10 and IN13
    // only while the inputs keep their places in the catalogue.
    EXPECT_EQ(steps[1].variables, (std::vector<uint32_t>{10, 13}));
    EXPECT_EQ(steps[2].kind, StepKind::ReleaseAllRestore);
    EXPECT_EQ(steps[3].kind, StepKind::Capture);
    EXPECT_EQ(steps[3].capture.condition.text(), "rise STEP5");
    // Both ends of the window are stored in milliseconds whatever unit was written: 200ms stays
    // 200 and 1s becomes 1000.
    EXPECT_EQ(steps[3].capture.pre_ms, 200);
    EXPECT_EQ(steps[3].capture.post_ms, 1000);
    EXPECT_EQ(steps[3].capture.vcd_path, "s5.vcd");
    // One capture step among the four is enough for the whole scenario to count as capturing.
    EXPECT_TRUE(parsed.scenario.captures());
    // Written variables and a capture's condition are watched; released
    // ones are not traced for it.
    std::vector<std::string> named;
    for (uint32_t index : parsed.scenario.named_variables())
        named.push_back(catalogue()[index].name);
    EXPECT_EQ(named, (std::vector<std::string>{"IN09", "OUT07", "STEP5"}));

    const struct {
        const char *line, *error;
    } bad[] = {
        {"at 0: write\n", "w.scn:1: 'write' needs NAME=VALUE"},
        {"at 0: write IN09\n", "IN09"},
        {"at 0: release --restore\n", "'release --restore' needs at least one variable name"},
        {"at 0: release --restore NOSUCH\n", "NOSUCH"},
        {"at 0: capture rise STEP5\n", "'capture': a capture needs --vcd FILE"},
        {"at 0: capture rise TON0.PT --vcd a.vcd\n", "needs a BOOL variable"},
        {"at 0: capture rise STEP5 --pre soon --vcd a.vcd\n", "--pre 'soon'"},
        {"at 0: capture STEP9=TRUE --vcd a.vcd\n", "STEP9"},
    };
    // Each bad text is a single line, and only the first case spells out the whole prefix
    // "w.scn:1: ". The others look for the part that names the wrong word or the missing option.
    for (const auto &c : bad) {
        SCOPED_TRACE(c.line);
        const ParsedScenario result = parse_scenario(c.line, "w.scn");
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    }
}

} // namespace
