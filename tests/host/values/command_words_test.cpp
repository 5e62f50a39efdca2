// The words that carry values: NAME=VALUE assignments and durations.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "values/catalogue.h"
#include "values/command_words.h"

namespace {

using namespace korvel1::host;

// Turns typed command words into data and checks the result: single assignments, lists of variable
// names and patterns, and durations. Each test runs a table through one parser. Refused
// assignments and name lists must also carry a given piece of error text, while a refused duration
// shows only in the returned flag. The rows share no state, but expected counts and first names
// depend on what the catalogue holds.
TEST(CommandWords, AssignmentsNameWhatWasWrong) {
    const struct {
        const char *token;
        const char *error_part; // nullptr: accepted
    } cases[] = {{"IN08=TRUE", nullptr},
                 {"ton0.pt=T#1s", nullptr},
                 {"INW0=42", nullptr},
                 {"IN99=TRUE", "unknown variable 'IN99'"},
                 {"IN08=maybe", "bad BOOL value 'maybe'"},
                 {"IN08=maybe", "for IN08"},
                 {"TON0.PT=fast", "bad TIME value 'fast'"},
                 {"IN08", "NAME=VALUE"},
                 {"=TRUE", "NAME=VALUE"},
                 {"IN08=", "NAME=VALUE"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.token);
        const ParsedAssignment parsed = parse_assignment(c.token);
        if (!c.error_part) {
            EXPECT_TRUE(parsed.ok) << parsed.error;
        } else {
            EXPECT_FALSE(parsed.ok);
            EXPECT_NE(parsed.error.find(c.error_part), std::string::npos) << parsed.error;
        }
    }
}

// Indices drop repeats while the named list keeps each mention: "STEP1,STEP1" plus "step1" gives
// one index and three named entries. Pattern and "all" matches add nothing to the named list.
TEST(CommandWords, NameListsTakePatternsAndAllEachVariableOnce) {
    const struct {
        std::vector<std::string> words;
        // Zero marks a refusal here, so a row cannot describe an accepted but empty list.
        size_t count;      // 0: refused
        const char *first; // name of the first index
        size_t named;      // how many were given by their own name
        const char *error; // part of the refusal
    } cases[] = {
        {{"STEP*"}, 8, "STEP1", 0, nullptr},
        {{"STEP2", "STEP*"}, 8, "STEP2", 1, nullptr},
        {{"STEP1,STEP1", "step1"}, 1, "STEP1", 3, nullptr},
        {{"all"}, 158, "IN00", 0, nullptr},
        {{"ALL", "IN08"}, 158, "IN00", 1, nullptr},
        {{"TON?.ET,OUT0?"}, 16, "TON0.ET", 0, nullptr},
        {{"STEP*", "NOPE*"}, 0, nullptr, 0, "no variable matches 'NOPE*'"},
        {{"STEP1", "STEP11"}, 0, nullptr, 0, "unknown variable 'STEP11'; did you mean 'STEP1'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words.front());
        const ParsedVariables parsed = parse_variables(c.words);
        if (c.count == 0) {
            EXPECT_FALSE(parsed.ok);
            EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
            continue;
        }
        ASSERT_TRUE(parsed.ok) << parsed.error;
        EXPECT_EQ(parsed.indices.size(), c.count);
        EXPECT_EQ(catalogue()[parsed.indices.front()].name, c.first);
        EXPECT_EQ(parsed.named.size(), c.named);
    }
}

TEST(CommandWords, DurationsInMilliseconds) {
    const struct {
        const char *text;
        // Milliseconds per bare number: "30" with unit 1000 gives 30000. A written suffix decides
        // for itself, so "1.5s" gives 1500 although the unit is 1.
        int64_t unit;
        int64_t ms; // -1: refused
    } cases[] = {{"500", 1, 500},     {"500ms", 1, 500}, {"1.5s", 1, 1500}, {"2min", 1, 120000},
                 {"30", 1000, 30000}, {"", 1, -1},       {"5h", 1, -1},     {"-3", 1, -1},
                 {"ms", 1, -1},       {"1.2.3s", 1, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int64_t ms = 0;
        const bool ok = parse_milliseconds(c.text, c.unit, ms);
        EXPECT_EQ(ok, c.ms >= 0);
        // The output is compared only after success; a refused text promises nothing about it.
        if (ok) {
            EXPECT_EQ(ms, c.ms);
        }
    }
}

} // namespace
