// The host's variable catalogue held against the library's own layout: the
// program record of the public header and the library's variable table.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvel1.h"
#include "values/catalogue.h"

namespace {

using namespace korvel1::host;

// Holds three descriptions of the same variables against each other: the record in the public
// header, the library's table and the host's catalogue. The header side is built at compile time
// from member paths, with code_of turning a member's C type into the type code the other two use,
// or 0 for a type it does not list. One index must mean the same variable in all three, since the
// tests walk them in step. The remaining tests take the catalogue as given and check the ways of
// finding entries in it: by name, number, pattern, and as the default trace.
template <typename T> constexpr uint32_t code_of() {
    if constexpr (std::is_same_v<T, IEC_BOOL>)
        return 15;
    else if constexpr (std::is_same_v<T, IEC_SINT>)
        return 2;
    else if constexpr (std::is_same_v<T, IEC_UINT>)
        return 12;
    else if constexpr (std::is_same_v<T, IEC_TIME>)
        return 10;
    else
        return 0;
}

// One cell as the header declares it: its member path as text, such as "TON0.PT", its distance in
// bytes from the start of the record, and its type code.
struct HeaderField {
    std::string name;
    size_t offset;
    uint32_t type_code;
};

// Member paths and their names cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define FIELD(path)                                                                                \
    HeaderField {                                                                                  \
#path, offsetof(KORVEL1, path),                                                            \
            code_of < decltype(std::declval <KORVEL1 &>().path.value)>()                           \
    }
// Expands to ten initialisers in the order of the block's members. The instance is put in before
// FIELD turns the path into text, so the names read "TON0.EN" and not "t.EN".
#define TON_FIELDS(t)                                                                              \
    FIELD(t.EN), FIELD(t.ENO), FIELD(t.IN), FIELD(t.PT), FIELD(t.Q), FIELD(t.ET), FIELD(t.STATE),  \
        FIELD(t.PREV_IN), FIELD(t.CURRENT_TIME), FIELD(t.START_TIME)
// Five cells per instance, with the same rule of order as above.
#define R_TRIG_FIELDS(r) FIELD(r.EN), FIELD(r.ENO), FIELD(r.CLK), FIELD(r.Q), FIELD(r.M)
// NOLINTEND(bugprone-macro-parentheses)

// Every cell of the program record in storage order, read off the header.
const std::vector<HeaderField> &header_fields() {
    // The order carries meaning: an entry's position is the index it is compared under. There are
    // 56 plain cells, 6 * 10 for the TONs, 5 * 8 for the R_TRIGs and 2 at the end, 158 in all, so
    // TON0 starts at 56 and TON0.PT is 59. A cell added to the record has to be added here at the
    // same place.
    static const std::vector<HeaderField> fields{FIELD(IN00),
                                                 FIELD(IN01),
                                                 FIELD(IN02),
                                                 FIELD(IN03),
                                                 FIELD(IN04),
                                                 FIELD(IN05),
                                                 FIELD(IN06),
                                                 FIELD(IN07),
                                                 FIELD(IN08),
                                                 FIELD(IN09),
                                                 FIELD(IN10),
                                                 FIELD(IN11),
                                                 FIELD(IN12),
                                                 FIELD(IN13),
                                                 FIELD(OUT00),
                                                 FIELD(OUT01),
                                                 FIELD(OUT02),
                                                 FIELD(OUT03),
                                                 FIELD(OUT04),
                                                 FIELD(OUT05),
                                                 FIELD(OUT06),
                                                 FIELD(OUT07),
                                                 FIELD(OUT08),
                                                 FIELD(OUT09),
                                                 FIELD(INW0),
                                                 FIELD(INW1),
                                                 FIELD(OUTW0),
                                                 FIELD(OUTW1),
                                                 FIELD(NOT_IN04),
                                                 FIELD(NOT_IN05),
                                                 FIELD(NOT_IN06),
                                                 FIELD(NOT_IN07),
                                                 FIELD(READY),
                                                 FIELD(SEQ_MODE),
                                                 FIELD(OUT06_RESET),
                                                 FIELD(OUT06_SET),
                                                 FIELD(CYCLE_ON),
                                                 FIELD(IN12_RELEASED),
                                                 FIELD(STOP_PENDING),
                                                 FIELD(T0_DONE),
                                                 FIELD(STEP1),
                                                 FIELD(STEP2),
                                                 FIELD(T2_DONE),
                                                 FIELD(STEP3),
                                                 FIELD(STEP4),
                                                 FIELD(STEP5),
                                                 FIELD(T4_DONE),
                                                 FIELD(STEP6),
                                                 FIELD(STEP7),
                                                 FIELD(STEP8),
                                                 FIELD(INHIBIT_CLEAR),
                                                 FIELD(INHIBIT),
                                                 FIELD(INHIBIT_LATCH),
                                                 FIELD(BLINK_PULSE),
                                                 FIELD(BLINK_RESET),
                                                 FIELD(BLINK),
                                                 TON_FIELDS(TON0),
                                                 TON_FIELDS(TON1),
                                                 TON_FIELDS(TON2),
                                                 TON_FIELDS(TON3),
                                                 TON_FIELDS(TON4),
                                                 TON_FIELDS(TON5),
                                                 R_TRIG_FIELDS(R_TRIG0),
                                                 R_TRIG_FIELDS(R_TRIG1),
                                                 R_TRIG_FIELDS(R_TRIG2),
                                                 R_TRIG_FIELDS(R_TRIG3),
                                                 R_TRIG_FIELDS(R_TRIG4),
                                                 R_TRIG_FIELDS(R_TRIG5),
                                                 R_TRIG_FIELDS(R_TRIG6),
                                                 R_TRIG_FIELDS(R_TRIG7),
                                                 FIELD(TMPW0),
                                                 FIELD(TMPW1)};
    return fields;
}

// The library's walk calls a plain function with nothing but the entry, so the results have to go
// into a variable outside the test. A test that walks the table clears it first.
std::vector<dbgvardsc_t> visited;
// Copies the entry, so the checks do not depend on the pointer after the call.
void collect(dbgvardsc_t *entry) { visited.push_back(*entry); }

TEST(Catalogue, NamesTypesAndOrderMatchTheProgramRecord) {
    const auto &fields = header_fields();
    // Both sizes are asserted before the loop, which indexes the two lists up to kVariableCount
    // without further checks.
    ASSERT_EQ(fields.size(), kVariableCount);
    ASSERT_EQ(catalogue().size(), kVariableCount);
    for (uint32_t i = 0; i < kVariableCount; ++i) {
        SCOPED_TRACE("index " + std::to_string(i));
        EXPECT_EQ(catalogue()[i].index, i);
        EXPECT_EQ(catalogue()[i].name, fields[i].name);
        EXPECT_EQ(catalogue()[i].type_code, fields[i].type_code);
        // The first field has no predecessor, and i - 1 would wrap for it. A strictly growing
        // offset also rules out a field listed twice.
        if (i > 0) {
            EXPECT_GT(fields[i].offset, fields[i - 1].offset) << "storage order is index order";
        }
    }
}

TEST(Catalogue, EveryEntryIsTheLibrarysTableEntryOfThatIndex) {
    visited.clear();
    __for_each_variable_do(collect);
    ASSERT_EQ(visited.size(), kVariableCount);
    // Taken as bytes, so that adding an offset from the header gives the address of the cell in
    // the one instance of the program.
    const auto *record = reinterpret_cast<const unsigned char *>(&RES0__INSTANCE0);
    uint32_t bytes = 0;
    for (uint32_t i = 0; i < kVariableCount; ++i) {
        SCOPED_TRACE(catalogue()[i].name);
        EXPECT_EQ(visited[i].type_code, catalogue()[i].type_code);
        // Equal types are not enough, as most neighbours are BOOLs: only the address proves that
        // the table's entry is this very cell.
        EXPECT_EQ(static_cast<const unsigned char *>(visited[i].cell),
                  record + header_fields()[i].offset);
        void *real = nullptr;
        uint8_t flags = 0;
        // The cell comes back twice, as the result and through real; both must be the address
        // worked out from the header.
        void *shown = UnpackVar(&visited[i], &real, &flags);
        EXPECT_EQ(real, static_cast<void *>(
                            const_cast<unsigned char *>(record + header_fields()[i].offset)));
        EXPECT_EQ(shown, real);
        bytes += value_size(catalogue()[i].type_code);
    }
    // The sum by blocks: the 56 plain cells take 60 bytes, four of them being words; a TON takes 6
    // + 4 * 8 = 38, six of them 228; eight R_TRIGs take 40, and the two last words 4.
    EXPECT_EQ(bytes, 332u) << "the size of a fill that traces everything";
}

TEST(Catalogue, FindsNamesWithoutRegardToCaseAndIndicesInRange) {
    // The text must fit as a whole: a trailing space, a sign or a block name without its member
    // finds nothing. The large numbers are chosen for what cutting to 32 bits would make of them:
    // 4294967296 would become 0 and 4294967304 would become 8, both valid indices. The last one
    // does not even fit 64 bits.
    const struct {
        const char *text;
        int expected; // -1: not found
    } cases[] = {{"IN08", 8},
                 {"in08", 8},
                 {"TON0.PT", 59},
                 {"r_trig3.m", 135},
                 {"STEP8", 49},
                 {"TMPW1", 157},
                 {"0", 0},
                 {"157", 157},
                 {"158", -1},
                 {"IN14", -1},
                 {"TON6.PT", -1},
                 {"TON0.", -1},
                 {"", -1},
                 {"-1", -1},
                 {"IN08 ", -1},
                 // Beyond 32 bits: out of range, never a wrapped or zero index.
                 {"4294967296", -1},
                 {"4294967304", -1},
                 {"99999999999999999999", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto found = find_variable(c.text);
        if (c.expected < 0) {
            EXPECT_FALSE(found.has_value());
        } else {
            EXPECT_EQ(found, std::optional<uint32_t>(static_cast<uint32_t>(c.expected)));
        }
    }
    // The message quotes the name as it was typed.
    EXPECT_NE(unknown_variable_message("IN99").find("'IN99'"), std::string::npos);
}

TEST(Catalogue, UnknownNamesSuggestTheNearestOrSayWhereNamesComeFrom) {
    // IN88 is one character away from IN08, and ton0pt lacks only the dot once case is ignored.
    // OUTW3 has three names at one changed character, and all are offered. STEP9 is as close to
    // each of STEP1 to STEP8, so the message points to the command that lists the names.
    const struct {
        const char *name;
        const char *part;
    } cases[] = {{"IN88", "did you mean 'IN08'?"},
                 {"ton0pt", "did you mean 'TON0.PT'?"},
                 {"OUTW3", "did you mean 'OUT03', 'OUTW0' or 'OUTW1'?"},
                 {"STEP9", "korvel1-host vars"}, // eight are as near: no guess
                 {"FLUX_CAPACITOR", "korvel1-host vars"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = unknown_variable_message(c.name);
        EXPECT_NE(message.find(c.part), std::string::npos) << message;
        // The first and the last occurrence coincide if the hint appears once, and also if it is
        // absent, since both searches then give npos.
        EXPECT_EQ(message.find("did you mean"), message.rfind("did you mean")) << "one hint";
    }
}

TEST(Catalogue, PatternsFitNamesWithoutRegardToCase) {
    // Joins the matches in the order they are returned, each followed by a space, hence the space
    // at the end of the expected texts.
    const auto names = [](std::string_view pattern) {
        std::string text;
        for (uint32_t index : variables_matching(pattern))
            text += catalogue()[index].name + " ";
        return text;
    };
    EXPECT_EQ(names("STEP*"), "STEP1 STEP2 STEP3 STEP4 STEP5 STEP6 STEP7 STEP8 ");
    // A '?' stands for exactly one character.
    EXPECT_EQ(names("in1?"), "IN10 IN11 IN12 IN13 ");
    EXPECT_EQ(names("TON?.Q"), "TON0.Q TON1.Q TON2.Q TON3.Q TON4.Q TON5.Q ");
    EXPECT_EQ(names("*.M"), "R_TRIG0.M R_TRIG1.M R_TRIG2.M R_TRIG3.M R_TRIG4.M R_TRIG5.M "
                            "R_TRIG6.M R_TRIG7.M ");
    // A '*' may also stand for nothing, as the first one does between OUT and W in OUTW0.
    EXPECT_EQ(names("OUT*W*"), "OUTW0 OUTW1 ");
    // This would need a name with one character between STEP and 0, such as STEP10, and the steps
    // end at STEP8.
    EXPECT_EQ(names("STEP?0"), "");
    EXPECT_EQ(variables_matching("*").size(), kVariableCount);
    EXPECT_TRUE(is_name_pattern("STEP*"));
    EXPECT_TRUE(is_name_pattern("IN0?"));
    EXPECT_FALSE(is_name_pattern("STEP1"));
}

// Compared as a list, so the order counts too: it is that of the catalogue, outputs before steps.
// The cells that lie between the steps there, such as T2_DONE and T4_DONE, are not part of the
// set.
TEST(Catalogue, DefaultTraceIsEveryOutputAndEveryStepLatch) {
    std::vector<std::string> names;
    for (uint32_t index : default_trace_set())
        names.push_back(catalogue()[index].name);
    const std::vector<std::string> expected{
        "OUT00", "OUT01", "OUT02", "OUT03", "OUT04", "OUT05", "OUT06", "OUT07", "OUT08", "OUT09",
        "OUTW0", "OUTW1", "STEP1", "STEP2", "STEP3", "STEP4", "STEP5", "STEP6", "STEP7", "STEP8"};
    EXPECT_EQ(names, expected);
}

} // namespace
