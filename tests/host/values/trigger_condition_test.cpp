// A capture's trigger: the conditions it reads, when each holds, and the
// errors for what it cannot read.
#include <gtest/gtest.h>

#include "values/catalogue.h"
#include "values/trigger_condition.h"

namespace {

using namespace korvel1::host;

// Reads trigger conditions such as "rise STEP5" or "OUTW0!=0" and judges them on a previous and a
// current value. This helper builds those values by looking up the variable's type and parsing the
// text as that type; it dereferences the lookup and ignores parse errors, so it must be given a
// catalogue name and a fitting value. The later tests check the refusals and the word form of a
// capture, which adds a time window and an output file to the condition.
RawValue value_of(const char *name, const char *text) {
    return parse_value(catalogue()[*find_variable(name)].type_code, text).value;
}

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
        EXPECT_EQ(parsed.condition.index, *find_variable(c.variable));
        const RawValue previous = value_of(c.variable, c.previous);
        // The previous value goes in by pointer so that null can mean there is none yet. Only rise
        // and fall depend on it: "rise STEP5" holds for FALSE then TRUE, but not for TRUE twice.
        EXPECT_EQ(parsed.condition.holds(&previous, value_of(c.variable, c.current)), c.holds);
    }
    // The first fill that carries a variable shows no edge; a value does hold.
    const RawValue on = value_of("STEP5", "TRUE");
    EXPECT_FALSE(parse_trigger("rise STEP5").condition.holds(nullptr, on));
    EXPECT_TRUE(parse_trigger("STEP5=TRUE").condition.holds(nullptr, on));
    EXPECT_EQ(parse_trigger("rise step5").condition.text(), "rise STEP5");
    // The text is rebuilt from the parsed condition, not echoed: spaces go, names take their
    // catalogue spelling and 16#10 comes back as decimal 16.
    EXPECT_EQ(parse_trigger("OUTW0 != 16#10").condition.text(), "OUTW0!=16");
}

TEST(TriggerCondition, BadConditionsAreExplained) {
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
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedTrigger parsed = parse_trigger(c.text);
        EXPECT_FALSE(parsed.ok);
        EXPECT_NE(parsed.error.find(c.error_part), std::string::npos) << parsed.error;
    }
}

TEST(TriggerCondition, TheConsoleFormTakesTheWindowAndTheFile) {
    // Both outputs are reused by the refused cases below, so settings still holds the accepted
    // capture when they start. Those cases look only at the return value and the error.
    CaptureSettings settings;
    std::string error;
    ASSERT_TRUE(parse_capture_words(
        {"rise", "STEP5", "--pre", "500ms", "--post", "2", "--vcd", "s5.vcd"}, settings, error))
        << error;
    EXPECT_EQ(settings.condition.text(), "rise STEP5");
    EXPECT_EQ(settings.pre_ms, 500);
    // A bare number means different things in different places: here 2 becomes 2000 ms, whereas
    // "at 500:" in a scenario means 500 ms.
    EXPECT_EQ(settings.post_ms, 2000) << "a bare number counts seconds";
    EXPECT_EQ(settings.vcd_path, "s5.vcd");

    const struct {
        std::vector<std::string> words;
        const char *error_part;
    } cases[] = {
        {{"rise", "STEP5"}, "needs --vcd FILE"},
        {{"rise", "STEP5", "--vcd"}, "--vcd needs a value"},
        {{"rise", "STEP5", "--pre", "soon", "--vcd", "a.vcd"}, "--pre 'soon'"},
        {{"rise", "STEP5", "--width", "3", "--vcd", "a.vcd"}, "unknown capture option '--width'"},
        {{"--vcd", "a.vcd"}, "needs a condition"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error_part);
        EXPECT_FALSE(parse_capture_words(c.words, settings, error));
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
}

} // namespace
