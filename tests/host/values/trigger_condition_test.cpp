// A capture's trigger: the conditions it reads, when each holds, and the
// errors for what it cannot read.
#include <gtest/gtest.h>

#include <map>

#include "values/catalogue.h"
#include "values/trigger_condition.h"

namespace {

using namespace korvel1::host;

// Trigger texts are parsed and then judged on two hand-made fills, the previous one and the
// current one. Values are parsed with the type of their own variable, stored by catalogue index
// and handed to the condition as lookups, so no running program is needed. Names given to the
// helpers must exist in the catalogue, because the result of find_variable is dereferenced
// directly. The later tests cover the error texts and parse_capture_words, which reads a time
// window and output files along with the condition.
RawValue value_of(const char *name, const char *text) {
    return parse_value(catalogue()[*find_variable(name)].type_code, text).value;
}

// A fill of NAME=VALUE words; "" for the fill before the first.
using Pairs = std::vector<std::pair<const char *, const char *>>;

// The values of one moment, keyed by catalogue index. An absent key means that the fill does not
// carry the variable, which differs from carrying FALSE or 0.
struct Fill {
    std::map<uint32_t, RawValue> values;
    // The returned function captures this and hands out pointers into the map. The Fill must
    // therefore outlive the lookup and stay unchanged while a pointer is in use. Null tells the
    // condition that the variable is not carried.
    ValueLookup lookup() const {
        return [this](uint32_t index) {
            const auto found = values.find(index);
            return found == values.end() ? nullptr : &found->second;
        };
    }
};

// If a name is given twice, the later value replaces the earlier one.
Fill fill(const Pairs &pairs) {
    Fill f;
    for (const auto &[name, text] : pairs)
        f.values[*find_variable(name)] = value_of(name, text);
    return f;
}

bool holds_on(const char *text, const Fill &previous, const Fill &current) {
    const ParsedTrigger parsed = parse_trigger(text);
    // An ASSERT cannot be used in a function that returns a value, so a failed parse is recorded
    // here and evaluation goes on. Tests that must stop at a bad text assert on their own parse
    // first.
    EXPECT_TRUE(parsed.ok) << parsed.error;
    return parsed.condition.holds(previous.lookup(), current.lookup());
}

// Comparisons look at the current fill alone, while rise and fall need both. With STEP5 at TRUE in
// both fills, "STEP5=TRUE" holds but "rise STEP5" does not, because nothing changed.
TEST(TriggerCondition, ConditionsAreReadAndJudgedOnTwoFills) {
    const struct {
        const char *text;
        const char *variable, *previous, *current;
        bool holds;
    } cases[] = {
        {"STEP5=TRUE", "STEP5", "TRUE", "TRUE", true},
        {"step5 = false", "STEP5", "FALSE", "TRUE", false},
        {"OUTW0!=0", "OUTW0", "0", "7", true},
        {"OUTW0 != 7", "OUTW0", "0", "7", false},
        {"TON0.ET=T#300ms", "TON0.ET", "T#0s", "T#300ms", true},
        {"rise STEP5", "STEP5", "FALSE", "TRUE", true},
        {"rise STEP5", "STEP5", "TRUE", "TRUE", false},
        {"fall STEP5", "STEP5", "TRUE", "FALSE", true},
        {"fall STEP5", "STEP5", "FALSE", "FALSE", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedTrigger parsed = parse_trigger(c.text);
        ASSERT_TRUE(parsed.ok) << parsed.error;
        // The index must be the same however the name was typed: "step5 = false", in lower case
        // and with spaces around the sign, still refers to STEP5.
        EXPECT_EQ(parsed.condition.indices(), std::vector<uint32_t>{*find_variable(c.variable)});
        EXPECT_EQ(
            holds_on(c.text, fill({{c.variable, c.previous}}), fill({{c.variable, c.current}})),
            c.holds);
    }
    // The first fill that carries a variable shows no edge; a value does hold.
    EXPECT_FALSE(holds_on("rise STEP5", fill({}), fill({{"STEP5", "TRUE"}})));
    EXPECT_TRUE(holds_on("STEP5=TRUE", fill({}), fill({{"STEP5", "TRUE"}})));
    // A variable the fill does not carry holds nothing, not even !=.
    EXPECT_FALSE(holds_on("OUTW0!=0", fill({}), fill({{"STEP5", "TRUE"}})));
    // The text is rebuilt from the parsed condition, not echoed. Names take the catalogue's
    // spelling, spaces around the operator go, and numbers become decimal: 16#10 is 10 in base 16,
    // hence 16.
    EXPECT_EQ(parse_trigger("rise step5").condition.text(), "rise STEP5");
    EXPECT_EQ(parse_trigger("OUTW0 != 16#10").condition.text(), "OUTW0!=16");
}

TEST(TriggerCondition, AndBindsTighterThanOr) {
    // Everything starts at FALSE or 0 and is shared by all cases, so a rise holds exactly where a
    // case sets that variable to TRUE.
    const Fill before = fill({{"STEP5", "FALSE"}, {"OUT00", "FALSE"}, {"OUTW0", "0"}});
    const struct {
        const char *text;
        Pairs now;
        bool holds;
    } cases[] = {
        {"STEP5=TRUE and OUT00=TRUE", {{"STEP5", "TRUE"}, {"OUT00", "TRUE"}, {"OUTW0", "0"}}, true},
        {"STEP5=TRUE and OUT00=TRUE",
         {{"STEP5", "TRUE"}, {"OUT00", "FALSE"}, {"OUTW0", "0"}},
         false},
        {"STEP5=TRUE or OUT00=TRUE", {{"STEP5", "FALSE"}, {"OUT00", "TRUE"}, {"OUTW0", "0"}}, true},
        {"STEP5=TRUE OR OUT00=TRUE",
         {{"STEP5", "FALSE"}, {"OUT00", "FALSE"}, {"OUTW0", "0"}},
         false},
        // a or (b and c): a alone is enough ...
        {"OUTW0=7 or STEP5=TRUE and OUT00=TRUE",
         {{"STEP5", "FALSE"}, {"OUT00", "FALSE"}, {"OUTW0", "7"}},
         true},
        // ... and b without c is not; (a or b) and c would hold here.
        {"OUTW0=0 or STEP5=TRUE and OUT00=TRUE",
         {{"STEP5", "TRUE"}, {"OUT00", "FALSE"}, {"OUTW0", "1"}},
         false},
        {"rise STEP5 and OUTW0 != 0",
         {{"STEP5", "TRUE"}, {"OUT00", "FALSE"}, {"OUTW0", "3"}},
         true},
        {"rise STEP5 and rise OUT00",
         {{"STEP5", "TRUE"}, {"OUT00", "FALSE"}, {"OUTW0", "0"}},
         false},
    };
    // The case with OUTW0 at 7 tells the two groupings apart. Read as a or (b and c) it is true or
    // (false and false), which holds; read as (a or b) and c it would be true and false, which
    // does not.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(holds_on(c.text, before, fill(c.now)), c.holds);
    }
    // Keywords come back in lower case and the text has no brackets, so a reader of it must apply
    // the same precedence. Each of the three variables is listed in indices().
    const ParsedTrigger parsed = parse_trigger("outw0=7 OR step5=true AND rise out00");
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.condition.text(), "OUTW0=7 or STEP5=TRUE and rise OUT00");
    EXPECT_EQ(parsed.condition.indices().size(), 3u);
}

TEST(TriggerCondition, BadConditionsAreExplained) {
    // An empty text has a message of its own, but an empty side is blamed on the joining word. In
    // "STEP5=TRUE and and OUT00=TRUE" nothing stands between the two words, so 'and' is named. A
    // side that has words but is incomplete, such as a lone "rise", gets the message of that
    // condition.
    const struct {
        const char *text, *error_part;
    } cases[] = {
        {"", "needs a condition"},
        {"STEP5", "bad condition 'STEP5'"},
        {"rise", "'rise' takes one variable"},
        {"rise STEP5 STEP6", "'rise' takes one variable"},
        {"fall TON0.PT", "'fall' needs a BOOL variable; TON0.PT is TIME"},
        {"rise NOSUCH", "unknown variable 'NOSUCH'"},
        {"OUTW0=lots", "OUTW0"},
        {"STEP5=TRUE and", "'and' needs a condition on each side"},
        {"or STEP5=TRUE", "'or' needs a condition on each side"},
        {"STEP5=TRUE and and OUT00=TRUE", "'and' needs a condition on each side"},
        {"STEP5=TRUE and rise", "'rise' takes one variable"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedTrigger parsed = parse_trigger(c.text);
        EXPECT_FALSE(parsed.ok);
        EXPECT_NE(parsed.error.find(c.error_part), std::string::npos) << parsed.error;
    }
}

// The words arrive already split, and the condition may take up several of them ahead of the
// options. The outcome is returned as a bool, with the settings or the error text filled in by
// reference.
TEST(TriggerCondition, TheConsoleFormTakesTheWindowAndTheFile) {
    CaptureSettings settings;
    std::string error;
    ASSERT_TRUE(parse_capture_words(
        {"rise", "STEP5", "--pre", "500ms", "--post", "2", "--vcd", "s5.vcd"}, settings, error))
        << error;
    EXPECT_EQ(settings.condition.text(), "rise STEP5");
    EXPECT_EQ(settings.pre_ms, 500);
    // This differs from the times in a scenario file, where a bare "at 500" means 500
    // milliseconds. Here "2" becomes 2000.
    EXPECT_EQ(settings.post_ms, 2000) << "a bare number counts seconds";
    EXPECT_EQ(settings.vcd_path, "s5.vcd");
    EXPECT_TRUE(settings.csv_path.empty());
    // The settings object is reused without clearing it, so the call itself has to drop what the
    // first capture left behind, such as the path s5.vcd.
    ASSERT_TRUE(
        parse_capture_words({"STEP5=TRUE", "and", "OUT00=TRUE", "--csv", "w.csv"}, settings, error))
        << error;
    EXPECT_EQ(settings.condition.text(), "STEP5=TRUE and OUT00=TRUE");
    EXPECT_EQ(settings.csv_path, "w.csv");
    EXPECT_TRUE(settings.vcd_path.empty()) << "each capture names its own files";

    const struct {
        std::vector<std::string> words;
        const char *error_part;
    } cases[] = {
        {{"rise", "STEP5"}, "needs --vcd FILE or --csv FILE"},
        {{"rise", "STEP5", "--vcd"}, "--vcd needs a value"},
        {{"rise", "STEP5", "--pre", "soon", "--vcd", "a.vcd"}, "--pre 'soon'"},
        {{"rise", "STEP5", "--width", "3", "--vcd", "a.vcd"}, "unknown capture option '--width'"},
        {{"--vcd", "a.vcd"}, "needs a condition"},
    };
    // After a failed call only the return value and the error text are checked. What the settings
    // then contain is not pinned down here, so callers should not build on it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error_part);
        EXPECT_FALSE(parse_capture_words(c.words, settings, error));
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
}

} // namespace
