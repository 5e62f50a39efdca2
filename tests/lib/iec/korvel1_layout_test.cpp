// The debug-index table against the named fields of the program instance:
// what a host means by an index is what the table resolves it to.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "iec/cells.h"
#include "iec/korvel1_layout.h"
#include "korvel1.h"

namespace {

using namespace korvel1::iec;

// The cast to a char pointer makes the addition count bytes, which is the unit the table's offset
// is in. The index is not checked here, so callers must keep it below kKorvel1VariableCount.
const char *cell_address(uint32_t index) {
    return reinterpret_cast<const char *>(&RES0__INSTANCE0) + kKorvel1Layout[index].offset;
}

// Brings the address of a member of any type to the type cell_address returns, so EXPECT_EQ
// compares two addresses.
const char *field_address(const void *field) { return static_cast<const char *>(field); }

TEST(Korvel1Layout, IndicesNameTheirFields) {
    const KORVEL1 &p = RES0__INSTANCE0;
    struct Case {
        uint32_t index;
        const void *field;
        uint32_t code;
    };
    // The rows sit mostly where one group of variables ends and the next begins, because a missing
    // or extra table entry shifts every index behind it. For instance 115 and 116 are the last
    // cell of TON5 and the first of R_TRIG0.
    const Case cases[] = {
        {0, &p.IN00, kBoolCode},
        {13, &p.IN13, kBoolCode},
        {14, &p.OUT00, kBoolCode},
        {23, &p.OUT09, kBoolCode},
        {24, &p.INW0, kUintCode},
        {27, &p.OUTW1, kUintCode},
        {28, &p.NOT_IN04, kBoolCode},
        {36, &p.CYCLE_ON, kBoolCode},
        {49, &p.STEP8, kBoolCode},
        {55, &p.BLINK, kBoolCode},
        {56, &p.TON0.EN, kBoolCode},
        {59, &p.TON0.PT, kTimeCode},
        {62, &p.TON0.STATE, kSintCode},
        {63, &p.TON0.PREV_IN, kBoolCode},
        {65, &p.TON0.START_TIME, kTimeCode},
        {66, &p.TON1.EN, kBoolCode},
        {73, &p.TON1.PREV_IN, kBoolCode},
        {115, &p.TON5.START_TIME, kTimeCode},
        {116, &p.R_TRIG0.EN, kBoolCode},
        {118, &p.R_TRIG0.CLK, kBoolCode},
        {120, &p.R_TRIG0.M, kBoolCode},
        {151, &p.R_TRIG7.EN, kBoolCode},
        {155, &p.R_TRIG7.M, kBoolCode},
        {156, &p.TMPW0, kUintCode},
        {157, &p.TMPW1, kUintCode},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cell_address(c.index), field_address(c.field)) << "index " << c.index;
        // The type is checked apart from the address, since an entry can point at the right cell
        // and still carry the wrong code.
        EXPECT_EQ(kKorvel1Layout[c.index].type_code, c.code) << "index " << c.index;
    }
}

// Each TON starts 10 indices after the previous one, each R_TRIG 5.
TEST(Korvel1Layout, BlockInstancesStartAtTheirIndices) {
    const KORVEL1 &p = RES0__INSTANCE0;
    const TON *timers[] = {&p.TON0, &p.TON1, &p.TON2, &p.TON3, &p.TON4, &p.TON5};
    const R_TRIG *edges[] = {&p.R_TRIG0, &p.R_TRIG1, &p.R_TRIG2, &p.R_TRIG3,
                             &p.R_TRIG4, &p.R_TRIG5, &p.R_TRIG6, &p.R_TRIG7};
    // For i = 5 the three indices are 106, 109 and 115, and 115 is directly followed by the first
    // R_TRIG index, 116.
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(cell_address(56 + 10 * i), field_address(&timers[i]->EN)) << "TON" << i;
        EXPECT_EQ(cell_address(56 + 10 * i + 3), field_address(&timers[i]->PT)) << "TON" << i;
        EXPECT_EQ(cell_address(56 + 10 * i + 9), field_address(&timers[i]->START_TIME))
            << "TON" << i;
    }
    // For i = 7 the indices are 151 and 155, so the eight blocks fill 116 to 155 and TMPW0 follows
    // at 156.
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(cell_address(116 + 5 * i), field_address(&edges[i]->EN)) << "R_TRIG" << i;
        EXPECT_EQ(cell_address(116 + 5 * i + 4), field_address(&edges[i]->M)) << "R_TRIG" << i;
    }
}

// Every entry has a distinct cell whose flags byte is where the debugger
// looks for it: right behind the value.
TEST(Korvel1Layout, EveryEntryIsADistinctValueCellWithItsFlagsBehindTheValue) {
    std::set<uint32_t> offsets;
    for (uint32_t i = 0; i < kKorvel1VariableCount; ++i) {
        const CellLayout &entry = kKorvel1Layout[i];
        // insert reports false in second when the offset is already in the set, which means two
        // indices share a cell.
        EXPECT_TRUE(offsets.insert(entry.offset).second) << "index " << i;
        EXPECT_EQ(cell_kind(entry.type_code), CellKind::Value) << "index " << i;
        const char *cell = cell_address(i);
        const char *flags = nullptr;
        // Each case takes the flags address from the cell struct itself, so the compiler's own
        // layout is what type_size is measured against below.
        switch (entry.type_code) {
        case kBoolCode:
            flags = field_address(&reinterpret_cast<const IEC_BOOL_CELL *>(cell)->flags);
            break;
        case kSintCode:
            flags = field_address(&reinterpret_cast<const IEC_SINT_CELL *>(cell)->flags);
            break;
        case kUintCode:
            flags = field_address(&reinterpret_cast<const IEC_UINT_CELL *>(cell)->flags);
            break;
        case kTimeCode:
            flags = field_address(&reinterpret_cast<const IEC_TIME_CELL *>(cell)->flags);
            break;
        default:
            ADD_FAILURE() << "index " << i << " has code " << entry.type_code;
            // Leaves this entry and goes on with the next index, because flags is still null and
            // there is nothing to compare.
            continue;
        }
        EXPECT_EQ(flags, cell + type_size(entry.type_code)) << "index " << i;
    }
}

} // namespace
