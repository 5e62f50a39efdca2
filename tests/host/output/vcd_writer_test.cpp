// The VCD writer: a file that a waveform viewer reads, with scopes per block,
// one change line per changed value and timestamps that never go back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/host_process.h"
#include "host/output/vcd_reader.h"
#include "output/vcd_writer.h"
#include "values/catalogue.h"
#include "values/values.h"

namespace {

using namespace korvel1::host;
using korvel1::test::read_file;
using korvel1::test::read_vcd;

// Samples go through a VcdWriter into a file, and most checks read it back with the strict
// read_vcd, so each such test covers the structure as well as the values. The order of calls is
// open, declare, sample for each time, close; the file is read only after close. A sample's values
// stand in the order of the declared variables, and an empty optional means that the variable has
// no value at that time. value_of parses a text by the type the catalogue gives the variable.
RawValue value_of(const char *name, const char *text) {
    return parse_value(catalogue()[*find_variable(name)].type_code, text).value;
}

TEST(VcdWriter, WritesAWellFormedDumpOfTheChanges) {
    const std::vector<uint32_t> declared{*find_variable("STEP1"), *find_variable("OUTW0"),
                                         *find_variable("TON0.PT"), *find_variable("TON0.STATE")};
    VcdWriter vcd;
    std::string error;
    ASSERT_TRUE(vcd.open("t.vcd", error)) << error;
    vcd.declare(declared, "today");
    using V = std::optional<RawValue>;
    // The missing TON0.STATE must be dumped as x, so that its signal has a value from time 0 on.
    vcd.sample(0, {value_of("STEP1", "FALSE"), value_of("OUTW0", "5"),
                   value_of("TON0.PT", "T#-1ms"), std::nullopt});
    // Nothing differs from the sample before, so no signal may gain a change at 20000.
    vcd.sample(20000, {value_of("STEP1", "FALSE"), value_of("OUTW0", "5"),
                       value_of("TON0.PT", "T#-1ms"), V()});
    vcd.sample(40000, {value_of("STEP1", "TRUE"), value_of("OUTW0", "65535"),
                       value_of("TON0.PT", "T#-1ms"), value_of("TON0.STATE", "2")});
    vcd.sample(30000,
               {value_of("STEP1", "FALSE"), value_of("OUTW0", "0"), V(), V()}); // late: joins 40000
    vcd.close();

    const auto file = read_vcd(read_file("t.vcd"));
    ASSERT_TRUE(file.ok) << file.error << "\n" << read_file("t.vcd");
    EXPECT_EQ(file.timescale, "1us");
    const auto *step1 = file.find("KORVEL1.STEP1");
    const auto *word = file.find("KORVEL1.OUTW0");
    const auto *preset = file.find("KORVEL1.TON0.PT");
    const auto *state = file.find("KORVEL1.TON0.STATE");
    // All four must be found before their pointers are used below.
    ASSERT_TRUE(step1 && word && preset && state);
    EXPECT_EQ(step1->width, 1);
    EXPECT_EQ(word->width, 16);
    EXPECT_EQ(preset->width, 64);
    EXPECT_EQ(state->width, 8);
    using Changes = std::vector<std::pair<uint64_t, std::string>>;
    // The late sample's FALSE stands at 40000, after the TRUE of the same time, so the order
    // within one timestamp matters.
    EXPECT_EQ(step1->changes, (Changes{{0, "0"}, {40000, "1"}, {40000, "0"}}));
    // Leading zeros are dropped: 5 is b101 and 0 is b0, though the signal is 16 bits wide.
    EXPECT_EQ(word->changes, (Changes{{0, "b101"}, {40000, "b1111111111111111"}, {40000, "b0"}}));
    // Two's complement in 64 bits: 2^20 - 1000000 = 48576 fills the low 20 bits, and the 44 bits
    // above them are ones.
    EXPECT_EQ(preset->changes[0].second, "b" + std::string(44, '1') + "00001011110111000000")
        << "-1000000 ns";
    EXPECT_EQ(preset->changes.back().second, "bx") << "no longer traced";
    // Missing at 0 and still missing at 20000 makes one x, not two.
    EXPECT_EQ(state->changes, (Changes{{0, "bx"}, {40000, "b10"}, {40000, "bx"}}));
}

// A change is a change of the text: two bytes that are both TRUE are none.
TEST(VcdWriter, AnotherByteOfTheSameTruthIsNoChange) {
    const uint32_t step1 = *find_variable("STEP1");
    VcdWriter vcd;
    std::string error;
    ASSERT_TRUE(vcd.open("t.vcd", error)) << error;
    vcd.declare({step1}, "today");
    RawValue other_true = value_of("STEP1", "TRUE");
    // Any byte but the usual one for TRUE will do, as long as it still formats as TRUE.
    other_true.bytes[0] = 2;
    vcd.sample(0, {value_of("STEP1", "TRUE")});
    vcd.sample(10, {other_true});
    vcd.sample(20, {value_of("STEP1", "FALSE")});
    vcd.sample(30, {other_true});
    vcd.close();
    const auto file = read_vcd(read_file("t.vcd"));
    ASSERT_TRUE(file.ok) << file.error;
    using Changes = std::vector<std::pair<uint64_t, std::string>>;
    // Time 10 is absent because the text stayed TRUE. Time 30 is there because the text before it
    // was FALSE, so the odd byte still counts as a change when the truth differs.
    EXPECT_EQ(file.find("KORVEL1.STEP1")->changes, (Changes{{0, "1"}, {20, "0"}, {30, "1"}}));
}

TEST(VcdWriter, TheDumpEndsAtTheLastSampleNotTheLastChange) {
    VcdWriter vcd;
    std::string error;
    ASSERT_TRUE(vcd.open("t.vcd", error)) << error;
    vcd.declare({*find_variable("STEP1")}, "today");
    vcd.sample(0, {value_of("STEP1", "FALSE")});
    vcd.sample(20000, {value_of("STEP1", "TRUE")});
    vcd.sample(40000, {value_of("STEP1", "TRUE")});
    vcd.sample(60000, {value_of("STEP1", "TRUE")});
    vcd.close();
    const auto file = read_vcd(read_file("t.vcd"));
    ASSERT_TRUE(file.ok) << file.error;
    // The samples at 40000 and 60000 change nothing, yet the dump has to run to 60000; otherwise a
    // viewer would show the signal ending at 20000.
    EXPECT_EQ(file.end_time, 60000u) << read_file("t.vcd");
    EXPECT_EQ(file.find("KORVEL1.STEP1")->changes.back().first, 20000u);

    // A dump whose last sample changed something ends there, once.
    ASSERT_TRUE(vcd.open("u.vcd", error)) << error;
    vcd.close();
    VcdWriter changed;
    ASSERT_TRUE(changed.open("u.vcd", error)) << error;
    changed.declare({*find_variable("STEP1")}, "today");
    changed.sample(0, {value_of("STEP1", "FALSE")});
    changed.sample(20000, {value_of("STEP1", "TRUE")});
    changed.close();
    const std::string text = read_file("u.vcd");
    // The closing timestamp is left out when the last change already stands at that time. The text
    // is compared directly because read_vcd accepts a repeated timestamp and would not notice. The
    // exclamation mark is the first variable's identifier.
    EXPECT_TRUE(text.ends_with("#20000\n1!\n")) << text;
}

TEST(VcdWriter, IdentifiersStayUniqueAndPrintable) {
    std::vector<std::string> seen;
    // There are 94 characters from ! to ~, which give 94 + 94 * 94 = 8930 identifiers of one or
    // two characters, so 9000 forces some of three.
    for (size_t n = 0; n < 9000; ++n) {
        const std::string id = VcdWriter::identifier(n);
        for (char c : id)
            ASSERT_TRUE(c >= '!' && c <= '~');
        seen.push_back(id);
    }
    // Sorting puts equal identifiers side by side, which is where adjacent_find looks.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

} // namespace
