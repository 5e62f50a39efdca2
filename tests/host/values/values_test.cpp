// Parsing and printing of values by type.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "values/catalogue.h"
#include "values/values.h"

namespace {

using namespace korvel1::host;

// Converts text to typed raw values and back, for BOOL, TIME, WORD and SINT. Each row of this type
// gives an input with its two printed forms, the readable one and the plain number, or null for
// both when the text must be refused. Accepted values are printed and parsed again to prove that
// nothing is lost on the way. The other tests cover overlong numbers and the byte layout that raw
// values share with the running program.
struct Case {
    uint32_t type_code;
    const char *text;
    const char *shown; // format_value, or nullptr when the text must be refused
    const char *plain; // format_plain
};

TEST(Values, ParseAndPrintEveryTypeAndRefuseWhatDoesNotFit) {
    const Case cases[] = {
        {kBoolCode, "TRUE", "TRUE", "1"},
        {kBoolCode, "false", "FALSE", "0"},
        {kBoolCode, "1", "TRUE", "1"},
        {kBoolCode, "0", "FALSE", "0"},
        {kBoolCode, "yes", nullptr, nullptr},
        {kBoolCode, "2", nullptr, nullptr},
        {kBoolCode, "", nullptr, nullptr},
        {kTimeCode, "T#1s500ms", "T#1s500ms", "1500000000"},
        {kTimeCode, "t#300ms", "T#300ms", "300000000"},
        {kTimeCode, "TIME#2m", "T#2m", "120000000000"},
        {kTimeCode, "T#1.5s", "T#1s500ms", "1500000000"},
        {kTimeCode, "T#1h_2m_3s", "T#1h2m3s", "3723000000000"},
        {kTimeCode, "T#-250ms", "T#-250ms", "-250000000"},
        {kTimeCode, "299999999", "T#299ms999us999ns", "299999999"},
        {kTimeCode, "T#0s", "T#0s", "0"},
        {kTimeCode, "T#5x", nullptr, nullptr},
        {kTimeCode, "T#", nullptr, nullptr},
        {kTimeCode, "1.5s", nullptr, nullptr},
        {kTimeCode, "T#100000d", nullptr, nullptr},
        {kWordCode, "1234", "1234", "1234"},
        {kWordCode, "65535", "65535", "65535"},
        {kWordCode, "16#BEEF", "48879", "48879"},
        {kWordCode, "0x10", "16", "16"},
        {kWordCode, "-1", "65535", "65535"},
        {kWordCode, "65536", nullptr, nullptr},
        {kWordCode, "12a", nullptr, nullptr},
        {kSintCode, "-128", "-128", "-128"},
        {kSintCode, "2", "2", "2"},
        {kSintCode, "128", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(type_name(c.type_code)) + " '" + c.text + "'");
        const ParsedValue parsed = parse_value(c.type_code, c.text);
        if (!c.shown) {
            EXPECT_FALSE(parsed.ok);
            // A refusal must quote the rejected text and name the type, so that a user can tell
            // which of several values was wrong.
            EXPECT_NE(parsed.error.find(std::string("'") + c.text + "'"), std::string::npos)
                << parsed.error;
            EXPECT_NE(parsed.error.find(type_name(c.type_code)), std::string::npos) << parsed.error;
            continue;
        }
        ASSERT_TRUE(parsed.ok) << parsed.error;
        // The readable form is normalised: "T#1.5s" prints as T#1s500ms. A bare TIME number counts
        // nanoseconds, so 299999999 prints as T#299ms999us999ns. For WORD, -1 is taken as the
        // 16-bit pattern 65535, while 65536 is refused.
        EXPECT_EQ(format_value(parsed.value), c.shown);
        EXPECT_EQ(format_plain(parsed.value), c.plain);
        // What is printed reads back as the same value.
        const ParsedValue again = parse_value(c.type_code, format_value(parsed.value));
        // Stops here on failure, because the value compared next has meaning only if the printed
        // text was accepted.
        ASSERT_TRUE(again.ok) << again.error;
        EXPECT_EQ(again.value, parsed.value);
    }
}

// Numbers of any length: a clear refusal naming the type, never an exception
// that would end the host (and a running PLC without its final save).
TEST(Values, NumbersTooLongForAnyTypeAreRefused) {
    // Five thousand nines exceed any built-in integer, so a conversion that throws or wraps would
    // show up. The rows place them in the whole part, the fraction, a later unit, after a sign and
    // after the 16# prefix.
    const std::string digits(5000, '9');
    const struct {
        uint32_t type_code;
        std::string text;
    } cases[] = {
        {kTimeCode, "T#" + digits + "s"},
        {kTimeCode, "T#" + digits + "." + digits + "ms"},
        {kTimeCode, "T#-" + digits + "d"},
        {kTimeCode, "T#1s" + digits + "ns"},
        {kTimeCode, digits},
        {kWordCode, digits},
        {kWordCode, "16#" + digits},
        {kSintCode, "-" + digits},
        {kBoolCode, digits},
    };
    for (const auto &c : cases) {
        // Twelve characters are enough to tell the rows apart without printing thousands of digits
        // on a failure.
        SCOPED_TRACE(std::string(type_name(c.type_code)) + " " + c.text.substr(0, 12));
        // Declared outside the macro because the assignment runs in a block of its own, and the
        // result is read afterwards.
        ParsedValue parsed;
        ASSERT_NO_THROW(parsed = parse_value(c.type_code, c.text));
        EXPECT_FALSE(parsed.ok);
        EXPECT_NE(parsed.error.find(type_name(c.type_code)), std::string::npos) << parsed.error;
    }
}

TEST(Values, TimeBytesAreSecondsThenNanosecondsWithTheSignOnBoth) {
    const RawValue value = time_from_ns(-2500000000);
    int32_t fields[2];
    std::memcpy(fields, value.bytes.data(), sizeof fields);
    // Minus 2.5 s splits towards zero into -2 s and -500000000 ns. Rounding down would give -3 and
    // +500000000, which is the same time but not the expected bytes.
    EXPECT_EQ(fields[0], -2);
    EXPECT_EQ(fields[1], -500000000);
    // TON arithmetic may leave exactly one second in tv_nsec.
    const int32_t carry[2] = {0, 1000000000};
    EXPECT_EQ(format_value(raw_from_bytes(kTimeCode, reinterpret_cast<const uint8_t *>(carry))),
              "T#1s");
    // Any non-zero BOOL byte reads TRUE, as the program reads it.
    const uint8_t odd = 5;
    EXPECT_EQ(format_value(raw_from_bytes(kBoolCode, &odd)), "TRUE");
}

} // namespace
