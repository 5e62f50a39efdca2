// korvel1_variables.h against the layout table that the build writes it
// from: every index, name and type code is checked at compile time, so a
// generator that skipped, reordered or misread an entry does not build.
#include <gtest/gtest.h>

#include <cstdint>

#include "iec/cells.h"
#include "iec/korvel1_layout.h"
#include "korvel1_variables.h"

namespace {

using namespace korvel1::iec;

// Expands to four compile-time checks per variable. The ident is the form usable in a macro name,
// such as TON0_PT, and the name is the spelling a host uses, such as TON0.PT. The name must be a
// string literal, because it is joined with the message text.
#define CHECK_VARIABLE(index, ident, name, code)                                                   \
    static_assert(KORVEL1_IDX_##ident == (index));                                                 \
    static_assert(KORVEL1_TYPE_##ident == (code));                                                 \
    static_assert(korvel1_variable_named(index, name), name " is another index's name");           \
    static_assert(kKorvel1Layout[index].type_code == (code), name " has another type code");
KORVEL1_FOR_EACH_VARIABLE(CHECK_VARIABLE)
#undef CHECK_VARIABLE

constexpr bool every_index_once_in_order() {
    uint32_t next = 0;
    bool in_order = true;
// Compares each index with a running count from 0. After the first mismatch && no longer evaluates
// next++, so the count stops there and the result stays false.
#define NEXT_INDEX(index, ident, name, code) in_order = in_order && (index) == next++;
    // A list that merely ends too early has all its indices in order, which is why the return line
    // also compares the count with both totals.
    KORVEL1_FOR_EACH_VARIABLE(NEXT_INDEX)
#undef NEXT_INDEX
    return in_order && next == KORVEL1_VARIABLE_COUNT && next == kKorvel1VariableCount;
}
static_assert(every_index_once_in_order());

// The array has a fixed size, so a names table with too many entries does not compile.
constexpr const char *kNames[KORVEL1_VARIABLE_COUNT] = KORVEL1_VARIABLE_NAMES;

TEST(Korvel1Variables, NamesTableFollowsTheIndices) {
    for (uint32_t index = 0; index < KORVEL1_VARIABLE_COUNT; ++index)
        EXPECT_TRUE(korvel1_variable_named(index, kNames[index])) << index << " " << kNames[index];
}

TEST(Korvel1Variables, NamesAHostUses) {
    struct Case {
        uint32_t index, expected, code;
    };
    // The expected indices are written out as numbers, so a renumbering that changes header and
    // table alike is still noticed here.
    const Case cases[] = {
        {KORVEL1_IDX_IN08, 8, KORVEL1_TYPE_IN08},
        {KORVEL1_IDX_OUT07, 21, KORVEL1_TYPE_OUT07},
        {KORVEL1_IDX_INW1, 25, KORVEL1_TYPE_INW1},
        {KORVEL1_IDX_READY, 32, KORVEL1_TYPE_READY},
        {KORVEL1_IDX_TON0_PT, 59, KORVEL1_TYPE_TON0_PT},
        {KORVEL1_IDX_TON5_START_TIME, 115, KORVEL1_TYPE_TON5_START_TIME},
        {KORVEL1_IDX_R_TRIG7_M, 155, KORVEL1_TYPE_R_TRIG7_M},
        {KORVEL1_IDX_TMPW1, 157, KORVEL1_TYPE_TMPW1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.index, c.expected);
        EXPECT_EQ(c.code, kKorvel1Layout[c.expected].type_code) << c.expected;
    }
    EXPECT_EQ(KORVEL1_TYPE_IN08, static_cast<uint32_t>(KORVEL1_CODE_BOOL));
    EXPECT_EQ(KORVEL1_TYPE_TON0_PT, static_cast<uint32_t>(KORVEL1_CODE_TIME));
}

TEST(Korvel1Variables, ValueSizesAreTheLibrarys) {
    // STRING is included although no variable of the layout has that type, because the header
    // offers a size for its code as well.
    const uint32_t codes[] = {KORVEL1_CODE_SINT, KORVEL1_CODE_TIME, KORVEL1_CODE_UINT,
                              KORVEL1_CODE_BOOL, KORVEL1_CODE_STRING};
    for (uint32_t code : codes)
        EXPECT_EQ(KORVEL1_VALUE_SIZE(code), type_size(code)) << code;
}

TEST(Korvel1Layout, VariableNamedRejectsOtherSpellings) {
    struct Case {
        uint32_t index;
        const char *name;
        bool named;
    };
    // The rejected names are near misses: a shorter prefix (IN0, and IN12 for IN12_RELEASED), a
    // trailing space, an underscore or nothing in place of the dot, a neighbouring member or
    // block, and an index behind the last variable.
    const Case cases[] = {
        {8, "IN08", true},           {8, "IN09", false},     {8, "IN0", false},
        {59, "TON0.PT", true},       {59, "TON0.ET", false}, {59, "TON0PT", false},
        {59, "TON0_PT", false},      {59, "TON1.PT", false}, {120, "R_TRIG0.M", true},
        {157, "TMPW1", true},        {157, "TMPW1 ", false}, {158, "TMPW1", false},
        {37, "IN12_RELEASED", true}, {37, "IN12", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(korvel1_variable_named(c.index, c.name), c.named) << c.index << " " << c.name;
}

} // namespace
