// The action grammar: one verb reads the same at the prompt and in scenario
// files, a verb of one place is refused in the other with its reason,
// mistyped verbs get the nearest, and the help and completion come from the
// same table.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "values/action_grammar.h"
#include "values/catalogue.h"
#include "values/scenario.h"

namespace {

using namespace korvel1::host;

// Action texts are parsed for the prompt and for scenario files, and the results are compared:
// valid ones through summary(), which makes an Action into one line of text, and refused ones
// through the message that the Invalid action carries in its text. in_scenario() takes the longer
// way through parse_scenario, so the file parser is covered as well as parse_action. The help and
// completion tests then hold the texts shown to the user against the same parser and catalogue.
bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The action of a scenario line "at 0: TEXT", through the file parser.
Action in_scenario(const std::string &text) {
    // The line gets a time and a newline to make a whole file of one step.
    const ParsedScenario parsed = parse_scenario("at 0: " + text + "\n", "t.scn");
    if (!parsed.ok) {
        // A refused file is turned into the Invalid action that parse_action would give, so both
        // ways can be compared alike. Its text has the file name and line in front, which
        // parse_action's does not.
        Action refused;
        refused.kind = ActionKind::Invalid;
        refused.text = parsed.error;
        return refused;
    }
    return parsed.scenario.steps.at(0);
}

// Two actions count as equal when these lines are equal, and a failure prints both in readable
// form. A field left out here, such as page, is not compared, so a new field of Action that both
// places can set belongs here too.
std::string summary(const Action &a) {
    std::string text = std::to_string(static_cast<int>(a.kind)) + " level " +
                       std::to_string(a.level) + " ms " + std::to_string(a.duration_ms) + " [" +
                       a.text + "]";
    for (const Assignment &x : a.assignments)
        text += " " + catalogue()[x.index].name + "=" + format_value(x.value);
    for (uint32_t index : a.variables)
        text += " " + catalogue()[index].name;
    // The capture fields are added only for a capture; for other kinds they say nothing.
    if (a.kind == ActionKind::Capture)
        text += " " + a.capture.condition.text() + " " + std::to_string(a.capture.pre_ms) + "/" +
                std::to_string(a.capture.post_ms) + " " + a.capture.vcd_path;
    return text;
}

TEST(ActionGrammar, AVerbOfBothPlacesReadsTheSameInEach) {
    // The texts cover the looser spellings too: a comma between names, a name in small letters, a
    // pulse length with or without "for".
    const struct {
        const char *text;
        ActionKind kind;
    } cases[] = {
        {"force IN08=TRUE TON0.PT=T#1s", ActionKind::Force},
        {"release IN08,IN09", ActionKind::Release},
        {"release all", ActionKind::ReleaseAll},
        {"release --restore IN10 IN13", ActionKind::ReleaseRestore},
        {"release --restore all", ActionKind::ReleaseAllRestore},
        {"write IN09=TRUE OUTW0=7", ActionKind::Write},
        {"pulse IN12", ActionKind::Pulse},
        {"pulse in12 for 250 ms", ActionKind::Pulse},
        {"pulse IN12 1.5s", ActionKind::Pulse},
        {"trace STEP*", ActionKind::Trace},
        {"untrace TON0.ET", ActionKind::Untrace},
        {"log Operator pressed stop", ActionKind::Log},
        {"log 1 Valve 3 stuck", ActionKind::Log},
        {"capture rise STEP5 --pre 500ms --post 1s --vcd s5.vcd", ActionKind::Capture},
        {"stop", ActionKind::Stop},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const Action prompt = parse_action(c.text, Place::Prompt);
        // The kind is checked for the prompt only; the scenario's kind is part of the summary
        // compared next, so a refusal there shows up with its message.
        ASSERT_EQ(prompt.kind, c.kind) << prompt.text;
        EXPECT_EQ(summary(prompt), summary(in_scenario(c.text)));
    }
    // Equal results in both places would also hold if both were wrong, so the lines from here on
    // check a few actual values.
    EXPECT_EQ(parse_action("pulse IN12", Place::Scenario).duration_ms, kDefaultPulseMs)
        << "the length is optional in scenario files too";
    EXPECT_EQ(parse_action("pulse IN12 for 250 ms", Place::Scenario).duration_ms, 250);
    EXPECT_EQ(parse_action("log 1 Valve 3 stuck", Place::Scenario).level, 1);
    // The 42 stays in the message, while the 1 above is taken as a level and the 9 in the next
    // test is refused as one.
    EXPECT_EQ(parse_action("log 42 parts done", Place::Scenario).text, "42 parts done");
}

// Both sides go through parse_action here, not the file parser, so the messages carry no file name
// or line and can be compared whole.
TEST(ActionGrammar, AMistakeIsExplainedAlikeInBothPlaces) {
    // Only the telling part of each message is listed. One bad name refuses the whole action, as
    // with IN77 after a valid IN08. The pattern IN1? names four variables, IN10 to IN13, because
    // the question mark stands for one character and IN12_RELEASED is longer.
    const struct {
        const char *text, *explanation_part;
    } cases[] = {
        {"force", "usage: force NAME=VALUE"},
        {"force IN08=TRUE IN77=TRUE", "unknown variable 'IN77'"},
        {"write IN09=maybe", "; nothing was written"},
        {"release", "'release' needs at least one variable name; usage: release NAME..."},
        {"release --restor IN10",
         "unknown option '--restor' of release; did you mean '--restore'?"},
        {"pulse", "usage: pulse NAME [for TIME]"},
        {"pulse IN12 for ever", "usage: pulse NAME [for TIME]"},
        {"pulse IN12 for", "'for' needs a duration"},
        {"pulse IN12 for 0 ms", "at least 1 ms"},
        {"pulse IN12 IN13", "'pulse' takes one variable"},
        {"pulse IN1?", "'IN1?' names 4"},
        {"pulse INW0", "needs a BOOL variable; INW0 is WORD"},
        {"pulse IN88", "did you mean 'IN08'?"},
        {"log", "'log' needs a message text"},
        {"log 9 bad level", "log level 9 is none of 0..3"},
        {"trace STEP*X", "no variable matches 'STEP*X'"},
        {"capture rise OUTW0 --vcd a.vcd", "needs a BOOL variable"},
        {"stop now", "'stop' takes nothing after it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const Action prompt = parse_action(c.text, Place::Prompt);
        const Action scenario = parse_action(c.text, Place::Scenario);
        ASSERT_EQ(prompt.kind, ActionKind::Invalid);
        ASSERT_EQ(scenario.kind, ActionKind::Invalid);
        EXPECT_TRUE(contains(prompt.text, c.explanation_part)) << prompt.text;
        // The listed part could appear in two different messages; this makes the whole texts
        // agree.
        EXPECT_EQ(prompt.text, scenario.text);
    }
}

TEST(ActionGrammar, AVerbOfOnePlaceIsRefusedInTheOtherWithItsReason) {
    // Not only whole verbs are bound to a place: capture with a condition works in both, but
    // "capture off" and capture alone belong to the prompt. The page rows for the prompt are plain
    // usage mistakes, since a page is a single number from 1 up or "auto".
    const struct {
        const char *text;
        Place place;
        const char *reason_part;
    } cases[] = {
        {"expect STEP1=TRUE", Place::Prompt, "'expect' works in scenario files only: "},
        {"show IN08", Place::Scenario, "'show' works at the console's prompt only: "},
        {"stats", Place::Scenario, "summary"},
        {"wait 500 ms", Place::Scenario, "'at +500 ms: ...'"},
        {"vars", Place::Scenario, "korvel1-host vars"},
        {"forces", Place::Scenario, "'forces' works at the console's prompt only"},
        {"plc stop", Place::Scenario, "'stop' ends the run"},
        {"help", Place::Scenario, "korvel1-host help scenario"},
        {"capture off", Place::Scenario, "'capture off' works at the console's prompt only"},
        {"capture", Place::Scenario, "'capture': "},
        {"page 2", Place::Scenario, "'page' works at the console's prompt only"},
        {"page 0", Place::Prompt, "usage: page N"},
        {"page", Place::Prompt, "usage: page N"},
        {"page 2x", Place::Prompt, "usage: page N"},
        {"page 2 3", Place::Prompt, "usage: page N"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const Action a = parse_action(c.text, c.place);
        ASSERT_EQ(a.kind, ActionKind::Invalid);
        EXPECT_TRUE(contains(a.text, c.reason_part)) << a.text;
    }
    // What each place does accept of the same verbs.
    EXPECT_EQ(parse_action("expect STEP1=TRUE within 1 s", Place::Scenario).duration_ms, 1000);
    // The two capture forms refused in scenario files above have kinds of their own at the prompt.
    EXPECT_EQ(parse_action("capture off", Place::Prompt).kind, ActionKind::CaptureOff);
    EXPECT_EQ(parse_action("capture", Place::Prompt).kind, ActionKind::CaptureStatus);
    EXPECT_EQ(parse_action("page 12", Place::Prompt).page, 12);
    // Page 0 stands for turning by itself. This is why "page 0" must be refused when typed: it
    // would otherwise mean the same as "page auto".
    const Action turning = parse_action("page auto", Place::Prompt);
    EXPECT_EQ(turning.kind, ActionKind::Page);
    EXPECT_EQ(turning.page, 0);
    const ParsedScenario file =
        parse_scenario("at 0: force IN08=TRUE\nat 1 s: show IN08\n", "s.scn");
    // Searching backwards from position 0 finds the text only at the very start. The line number
    // counts from 1, so the second action is at s.scn:2.
    EXPECT_EQ(file.error.rfind("s.scn:2: 'show' works at the console's prompt only", 0), 0u)
        << file.error;
}

TEST(ActionGrammar, AMistypedVerbGetsTheNearestInBothPlaces) {
    // With a near verb the message suggests it; with none near, the prompt points to 'help' and a
    // scenario file lists the actions it accepts.
    EXPECT_EQ(parse_action("forse IN08=TRUE", Place::Prompt).text,
              "unknown command 'forse'; did you mean 'force'?");
    EXPECT_EQ(parse_action("frobnicate", Place::Prompt).text,
              "unknown command 'frobnicate'; type 'help' for the list");
    EXPECT_EQ(parse_action("exepct STEP1=TRUE", Place::Prompt).text,
              "unknown command 'exepct'; did you mean 'expect'?")
        << "a verb of the other place is named too; it then says why it is refused";
    const ParsedScenario typo = parse_scenario("at 0: trace STEP1\nat 5: pulce IN12\n", "t.scn");
    EXPECT_EQ(typo.error, "t.scn:2: unknown action 'pulce'; did you mean 'pulse'?");
    const ParsedScenario far = parse_scenario("at 0: frobnicate\n", "t.scn");
    // The list holds the verbs that scenario files accept. A verb added to the grammar for
    // scenario files has to be added to this text.
    EXPECT_EQ(far.error, "t.scn:1: unknown action 'frobnicate' (force, release, write, pulse, "
                         "trace, untrace, expect, log, capture, stop)");
    EXPECT_TRUE(
        contains(parse_action("help frobnicate", Place::Prompt).text, "no command 'frobnicate'"));
}

// The lines under "example:" of a help text.
std::vector<std::string> example_lines(const std::string &help) {
    std::vector<std::string> lines;
    // Ten is the length of the heading with its two newlines. The example has to be the last part
    // of the help, since everything after the heading is taken as a line of it.
    std::istringstream in(help.substr(help.find("\nexample:\n") + 10));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(2));
    return lines;
}

// The help is checked in two ways: by rows that must or must not be there, and by running its own
// example through the parser, so an example that the grammar no longer accepts fails here.
TEST(ActionGrammar, EachPlacesHelpListsItsVerbsTheRefusedOnesAndAnExampleThatParses) {
    const std::string console = grammar_help(Place::Prompt);
    const std::string scenario = grammar_help(Place::Scenario);
    // The two leading spaces belong to the rows: they tie the match to an indented entry of the
    // list, not to a mention within a sentence.
    for (const char *row :
         {"  force NAME=VALUE...", "  pulse NAME [for TIME]", "  release --restore",
          "  write NAME=VALUE", "  log [LEVEL] TEXT", "  capture COND"}) {
        EXPECT_TRUE(contains(console, row)) << row;
        EXPECT_TRUE(contains(scenario, row)) << row;
    }
    // These forms are for the prompt alone. The scenario help may still name the verbs among the
    // refused ones, but not with their usage.
    for (const char *row :
         {"  show [NAME...]", "  wait DURATION", "  plc stop", "  capture [off]"}) {
        EXPECT_TRUE(contains(console, row)) << row;
        EXPECT_FALSE(contains(scenario, row)) << row;
    }
    EXPECT_TRUE(contains(scenario, "  expect NAME=VALUE... [within TIME]"));
    EXPECT_FALSE(contains(console, "  expect NAME=VALUE"));
    // Verbs of the other place are listed under a heading of their own, with the reason.
    EXPECT_TRUE(contains(console, "not at the prompt:\n  expect  an expect checks"));
    EXPECT_TRUE(contains(scenario, "not in scenario files:\n  show "));
    EXPECT_TRUE(contains(scenario, "at TIME: ACTION"));

    const std::vector<std::string> typed = example_lines(console);
    // Without a least number, a help text with no example lines would pass the loop below
    // unchecked.
    ASSERT_GE(typed.size(), 3u);
    for (const std::string &line : typed) {
        SCOPED_TRACE(line);
        const Action a = parse_action(line, Place::Prompt);
        EXPECT_NE(a.kind, ActionKind::Invalid) << a.text;
        // An empty line parses without a mistake but shows the reader nothing.
        EXPECT_NE(a.kind, ActionKind::Empty);
    }
    // Prompt lines stand alone and were parsed one by one; a scenario is a file, so its lines are
    // joined and parsed together.
    std::string file;
    for (const std::string &line : example_lines(scenario))
        file += line + "\n";
    const ParsedScenario parsed = parse_scenario(file, "example.scn");
    ASSERT_TRUE(parsed.ok) << parsed.error << "\n" << file;
    EXPECT_GE(parsed.scenario.steps.size(), 4u);
}

TEST(ActionGrammar, EveryFurtherFormSitsUnderItsVerb) { EXPECT_TRUE(forms_follow_their_verb()); }

TEST(ActionGrammar, TheShortHelpFitsEightyColumnsAndNamesEveryCommand) {
    const std::string &text = prompt_help_short();
    std::istringstream in(text);
    // The loop counts a line only after checking its width, so lines ends as the number of lines,
    // at most five.
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines)
        EXPECT_LE(line.size(), 80u) << line;
    EXPECT_LE(lines, 5);
    for (const char *verb :
         {"force", "release", "write", "pulse", "trace", "untrace", "show", "stats", "log", "wait",
          "vars", "forces", "capture", "plc", "help", "stop"})
        EXPECT_TRUE(contains(text, verb)) << verb;
    // The verb is left out of the prompt's short help, but asking for it by name still explains
    // where it works.
    EXPECT_FALSE(contains(text, "expect"));
    EXPECT_TRUE(contains(verb_help("expect"), "in scenario files only"));
    EXPECT_TRUE(contains(verb_help("release"), "release --restore NAME..."))
        << "every form of the verb";
    // An unknown verb gives an empty text, which lets a caller tell it from a verb with help.
    EXPECT_EQ(verb_help("frobnicate"), "");
}

TEST(ActionGrammar, TabCompletesVerbsKeywordsNamesAndBoolValues) {
    using List = std::vector<std::string>;
    // before is what stands left of the word, and word is the part being completed. Each expected
    // entry replaces the whole word, so "IN08=f" gives "IN08=FALSE", while "t" after "force IN08="
    // gives just "TRUE". Letter case does not matter: "step" finds STEP1. Names after force come
    // with their equals sign, those after release without. INW0 is a WORD, so it has no values to
    // offer, and a verb that the prompt does not accept completes nothing.
    const struct {
        const char *before, *word;
        List expected;
    } cases[] = {
        {"", "re", {"release"}},
        {"", "s", {"show", "stats", "stop"}},
        {"", "ex", {}}, // expect is no command of the prompt
        {"  ", "unt", {"untrace"}},
        {"trace ",
         "step",
         {"STEP1", "STEP2", "STEP3", "STEP4", "STEP5", "STEP6", "STEP7", "STEP8"}},
        {"release ", "IN1", {"IN10", "IN11", "IN12", "IN12_RELEASED", "IN13"}},
        {"release ", "a", {"all"}},
        {"release ", "--", {"--restore"}},
        {"force ",
         "out0",
         {"OUT00=", "OUT01=", "OUT02=", "OUT03=", "OUT04=", "OUT05=", "OUT06=", "OUT06_RESET=",
          "OUT06_SET=", "OUT07=", "OUT08=", "OUT09="}},
        {"force IN08=", "t", {"TRUE"}},
        {"force ", "IN08=f", {"IN08=FALSE"}},
        {"force INW0=", "", {}},
        {"plc ", "st", {"start", "stop"}},
        {"pulse IN12 ", "f", {"for"}},
        {"stats ", "", {}},
        {"expect ", "STEP", {}},
        {"frobnicate ", "IN", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.before) + "|" + c.word);
        // The lists are compared as vectors, so the order of the suggestions counts as well.
        EXPECT_EQ(complete_action(c.before, c.word), c.expected);
    }
    // The one beyond the variable count is the word "all".
    EXPECT_EQ(complete_action("trace ", "").size(), kVariableCount + 1) << "every name and all";
}

} // namespace
