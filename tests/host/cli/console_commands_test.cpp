// The console's command language: what each line means, and the explanation
// for each line that means nothing.
#include <gtest/gtest.h>

#include <string>

#include "cli/console_commands.h"
#include "values/catalogue.h"

namespace {

using namespace korvel1::host;

// Goes through the commands one by one, with the kind asserted before the fields that belong to
// it. A wrong kind ends the test there instead of failing on fields that were never filled.
TEST(ConsoleCommands, EachCommandIsUnderstood) {
    ConsoleCommand c = parse_console_command("force IN08=TRUE TON0.PT=T#1s");
    ASSERT_EQ(c.kind, CommandKind::Force);
    ASSERT_EQ(c.assignments.size(), 2u);
    EXPECT_EQ(c.assignments[0].index, *find_variable("IN08"));
    // Formatting the parsed value gives back the text typed, which shows that it was read as a
    // TIME without naming its stored form.
    EXPECT_EQ(format_value(c.assignments[1].value), "T#1s");

    // A comma separates names as a space does, and spaces at either end are ignored.
    c = parse_console_command("  release IN08,IN09  ");
    ASSERT_EQ(c.kind, CommandKind::Release);
    EXPECT_EQ(c.variables, (std::vector<uint32_t>{8, 9}));
    EXPECT_EQ(parse_console_command("release all").kind, CommandKind::ReleaseAll);
    EXPECT_EQ(parse_console_command("trace STEP1 STEP2").variables,
              (std::vector<uint32_t>{40, 41}));
    EXPECT_EQ(parse_console_command("untrace STEP1").kind, CommandKind::Untrace);
    EXPECT_EQ(parse_console_command("show").kind, CommandKind::Show);
    // Without names the list stays empty and is no mistake, whereas release without names is
    // refused.
    EXPECT_TRUE(parse_console_command("show").variables.empty());

    // The leading 1 is taken as the level and does not stay in the text.
    c = parse_console_command("log 1 Valve 3 stuck");
    ASSERT_EQ(c.kind, CommandKind::Log);
    EXPECT_EQ(c.level, 1);
    EXPECT_EQ(c.text, "Valve 3 stuck");
    // Level 2 is what a line without a level gets, and the 42 stays in the text. A lone digit
    // beyond the levels is treated differently: "log 9 bad level" is refused.
    c = parse_console_command("log 42 parts done");
    EXPECT_EQ(c.level, 2) << "a number that is no level belongs to the text";
    EXPECT_EQ(c.text, "42 parts done");

    c = parse_console_command("wait 1.5 s");
    ASSERT_EQ(c.kind, CommandKind::Wait);
    // The fraction survives because the time is turned into milliseconds: 1.5 s is 1500.
    EXPECT_EQ(c.duration_ms, 1500);
    EXPECT_EQ(parse_console_command("stop").kind, CommandKind::Stop);
    EXPECT_EQ(parse_console_command("help").kind, CommandKind::Help);
    EXPECT_EQ(parse_console_command("vars").kind, CommandKind::Vars);
    EXPECT_EQ(parse_console_command("stats").kind, CommandKind::Stats);
    c = parse_console_command("help pulse");
    ASSERT_EQ(c.kind, CommandKind::Help);
    // The word after help is carried in text, and console_help takes it from there to find the
    // usage.
    EXPECT_EQ(c.text, "pulse");
    EXPECT_NE(console_help(c.text).find("pulse NAME [for TIME]"), std::string::npos);
    EXPECT_EQ(parse_console_command("log 3 detail").level, 3);
    // An empty line and a line with only a comment are their own kind, not Invalid, so neither
    // needs an explanation.
    EXPECT_EQ(parse_console_command("").kind, CommandKind::Empty);
    EXPECT_EQ(parse_console_command("   # a note").kind, CommandKind::Empty);
}

TEST(ConsoleCommands, PulseTakesOneBoolAndAnOptionalLength) {
    // A length of -1 marks a line that must be refused, and only those rows have an explanation.
    // The first row gives no time and gets 100 ms; the next two show that the name may be in small
    // letters and that "for" may be left out.
    const struct {
        const char *line;
        int64_t ms; // -1: refused
        const char *explanation_part;
    } cases[] = {{"pulse IN12", 100, nullptr},
                 {"pulse in12 for 250 ms", 250, nullptr},
                 {"pulse IN12 1.5s", 1500, nullptr},
                 {"pulse", -1, "usage: pulse"},
                 {"pulse IN12 for ever", -1, "usage: pulse"},
                 {"pulse IN1?", -1, "takes one variable"},
                 {"pulse INW0", -1, "needs a BOOL variable; INW0 is WORD"},
                 {"pulse IN88", -1, "did you mean 'IN08'?"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const ConsoleCommand command = parse_console_command(c.line);
        if (c.ms < 0) {
            ASSERT_EQ(command.kind, CommandKind::Invalid);
            EXPECT_NE(command.text.find(c.explanation_part), std::string::npos) << command.text;
            // Leaves out the checks below, which hold only for an accepted pulse.
            continue;
        }
        ASSERT_EQ(command.kind, CommandKind::Pulse) << command.text;
        // Every accepted row names IN12, so one expected index serves them all.
        EXPECT_EQ(command.variables, (std::vector<uint32_t>{12}));
        EXPECT_EQ(command.duration_ms, c.ms);
    }
}

TEST(ConsoleCommands, PatternsAndAllNameMany) {
    ConsoleCommand c = parse_console_command("trace all");
    ASSERT_EQ(c.kind, CommandKind::Trace);
    // Compared with the catalogue's own count, so the test need not change when variables are
    // added.
    EXPECT_EQ(c.variables.size(), kVariableCount);
    c = parse_console_command("release IN0* IN12");
    ASSERT_EQ(c.kind, CommandKind::Release);
    // The pattern gives the ten inputs IN00 to IN09, and IN12 makes eleven.
    EXPECT_EQ(c.variables.size(), 11u);
    // While variables holds everything the line covers, named keeps only what was typed in full,
    // so the two can be told apart after the pattern has been expanded.
    EXPECT_EQ(c.named, (std::vector<uint32_t>{12})) << "only IN12 was named by itself";
    EXPECT_EQ(parse_console_command("show STEP*").variables.size(), 8u);
}

TEST(ConsoleCommands, MistakesAreExplained) {
    // Each row checks one fragment, so a line whose explanation has two parts to check appears
    // twice: once for what is wrong and once for what was not done or what may have been meant.
    const struct {
        const char *line;
        const char *explanation_part;
    } cases[] = {{"forse IN08=TRUE", "unknown command 'forse'"},
                 {"force", "usage: force"},
                 {"force IN08=TRUE IN77=TRUE", "unknown variable 'IN77'"},
                 {"force IN08=TRUE IN77=TRUE", "nothing was forced"},
                 {"force IN08=perhaps", "bad BOOL value 'perhaps'"},
                 {"release", "usage: release"},
                 {"trace NOPE", "unknown variable 'NOPE'"},
                 {"show STEP9", "unknown variable 'STEP9'"},
                 {"log", "usage: log"},
                 {"wait soon", "usage: wait"},
                 {"stop now", "takes nothing"},
                 {"log 9 bad level", "log level 9 is none of 0..3"},
                 {"log 4 x", "nothing was logged"},
                 {"forse IN08=TRUE", "did you mean 'force'?"},
                 {"relaese IN08", "did you mean 'release'?"},
                 {"release --restor IN10",
                  "unknown option '--restor' of release; did you mean '--restore'?"},
                 {"release --force IN10", "its only option is --restore"},
                 {"frobnicate", "type 'help' for the list"},
                 {"help frobnicate", "no command 'frobnicate'"},
                 {"trace STEP*X", "no variable matches 'STEP*X'"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const ConsoleCommand command = parse_console_command(c.line);
        ASSERT_EQ(command.kind, CommandKind::Invalid);
        EXPECT_NE(command.text.find(c.explanation_part), std::string::npos) << command.text;
        // A line is taken whole or not at all. In "force IN08=TRUE IN77=TRUE" the first assignment
        // is good, yet it must not be left behind for a caller to apply.
        EXPECT_TRUE(command.assignments.empty());
    }
}

} // namespace
