// The variable table and its traversal: which cell each debug index names,
// the skip rule, UnpackVar for every kind of cell, and the retained size.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "debugger/debugger_tables.h"
#include "debugger/variable_table.h"
#include "iec/cells.h"
#include "korvel1.h"

namespace {

using korvel1::test::retain_size_of_table;
using korvel1::test::ScopedTable;
using korvel1::test::unpack;
using korvel1::test::visit_all;
namespace iec = korvel1::iec;

const uint8_t *instance_start() { return reinterpret_cast<const uint8_t *>(&RES0__INSTANCE0); }

// The result is a byte distance; an address below the instance would wrap to a huge size_t instead
// of going negative.
size_t offset_in_instance(const void *address) {
    return static_cast<size_t>(static_cast<const uint8_t *>(address) - instance_start());
}

// Bytes of a value cell of the application's codes: value, flags, padding.
size_t value_cell_bytes(uint32_t code) {
    switch (code) {
    case iec::kBoolCode:
        return sizeof(IEC_BOOL_CELL);
    case iec::kSintCode:
        return sizeof(IEC_SINT_CELL);
    case iec::kUintCode:
        return sizeof(IEC_UINT_CELL);
    case iec::kTimeCode:
        return sizeof(IEC_TIME_CELL);
    default:
        // Zero marks a code that has no cell size here; the traversal test stops on it, because a
        // zero size would let the next cell overlap unnoticed.
        return 0;
    }
}

// Walks the table with a running end offset, so order, overlap and bounds are checked in one pass
// while the codes are tallied for the totals at the end.
TEST(ApplicationTable, VisitsEveryProgramCellOnceInStorageOrder) {
    const std::vector<dbgvardsc_t *> entries = visit_all();
    ASSERT_EQ(entries.size(), 158u);
    uint32_t value_bytes = 0;
    uint32_t per_code[61] = {};
    size_t next_free = 0;
    for (size_t index = 0; index < entries.size(); ++index) {
        const uint32_t code = entries[index]->type_code;
        // Guards the per_code increment below, whose last valid index is 60.
        ASSERT_LT(code, 61u);
        ASSERT_NE(value_cell_bytes(code), 0u) << "index " << index << " code " << code;
        const size_t offset = offset_in_instance(entries[index]->cell);
        // Greater-or-equal rather than equal, since alignment may leave gaps between fields.
        EXPECT_GE(offset, next_free) << "index " << index << " overlaps or goes backwards";
        next_free = offset + value_cell_bytes(code);
        EXPECT_LE(next_free, sizeof(KORVEL1)) << "index " << index << " leaves the instance";
        // Adds the bare value size without flags or padding: a TIME adds 8 here, while its cell
        // takes 12 bytes of storage.
        value_bytes += iec::type_size(code);
        ++per_code[code];
    }
    EXPECT_EQ(per_code[iec::kBoolCode], 122u);
    EXPECT_EQ(per_code[iec::kTimeCode], 24u);
    EXPECT_EQ(per_code[iec::kUintCode], 6u);
    EXPECT_EQ(per_code[iec::kSintCode], 6u);
    // 122 BOOL of 1 byte, 24 TIME of 8, 6 UINT of 2 and 6 SINT of 1 give 122 + 192 + 12 + 6 = 332.
    // The four counts also add up to the 158 entries.
    EXPECT_EQ(value_bytes, 332u);
}

TEST(ApplicationTable, IndicesNameTheProgramsFields) {
    struct Case {
        uint32_t index;
        const void *field;
        uint32_t code;
    };
    KORVEL1 &p = RES0__INSTANCE0;
    // Samples the ends of each group of fields. A TON takes 10 indices, so PT moves from 59 to 69
    // between TON0 and TON1; an R_TRIG takes 5, which puts R_TRIG7.M at 120 + 7 * 5 = 155.
    const Case cases[] = {
        {0, &p.IN00, 15},
        {13, &p.IN13, 15},
        {14, &p.OUT00, 15},
        {23, &p.OUT09, 15},
        {24, &p.INW0, 12},
        {27, &p.OUTW1, 12},
        {28, &p.NOT_IN04, 15},
        {55, &p.BLINK, 15},
        {56, &p.TON0.EN, 15},
        {59, &p.TON0.PT, 10},
        {61, &p.TON0.ET, 10},
        {62, &p.TON0.STATE, 2},
        {65, &p.TON0.START_TIME, 10},
        {69, &p.TON1.PT, 10},
        {112, &p.TON5.STATE, 2},
        {115, &p.TON5.START_TIME, 10},
        {116, &p.R_TRIG0.EN, 15},
        {118, &p.R_TRIG0.CLK, 15},
        {120, &p.R_TRIG0.M, 15},
        {155, &p.R_TRIG7.M, 15},
        {156, &p.TMPW0, 12},
        {157, &p.TMPW1, 12},
    };
    const std::vector<dbgvardsc_t *> entries = visit_all();
    // Must stop the test on a mismatch, because the cases index the vector directly, up to 157.
    ASSERT_EQ(entries.size(), 158u);
    for (const Case &c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index));
        EXPECT_EQ(entries[c.index]->cell, c.field);
        EXPECT_EQ(entries[c.index]->type_code, c.code);
        EXPECT_EQ(unpack(entries[c.index]).real, c.field) << "a value cell's value is its start";
    }
}

TEST(ApplicationTable, RetainedAfterInitialisationAreTheEightEdgeMemories) {
    // The retain bits are read from the cells, so initialisation has to run before the flags are
    // inspected.
    config_init__();
    // The M fields of the eight R_TRIG instances, 5 indices apart from 120 on.
    const std::set<size_t> edge_memories = {120, 125, 130, 135, 140, 145, 150, 155};
    const std::vector<dbgvardsc_t *> entries = visit_all();
    ASSERT_EQ(entries.size(), 158u);
    for (size_t index = 0; index < entries.size(); ++index) {
        const bool retained = (unpack(entries[index]).flags & iec::RETAIN_FLAG) != 0;
        EXPECT_EQ(retained, edge_memories.count(index) == 1) << "index " << index;
    }
    // Eight BOOL values of one byte each; their flags bytes are not counted.
    EXPECT_EQ(GetRetainSize(), 8u);
    // A second initialisation would show 16 if the size were accumulated.
    config_init__();
    EXPECT_EQ(GetRetainSize(), 8u) << "formed afresh, not added to";
    EXPECT_EQ(retain_size, 8u);
}

TEST(VariableTraversal, SkipsCode60OnlyAndKeepsIndexOrder) {
    IEC_BOOL_CELL cells[6] = {};
    // Codes 61 and 0xFFFFFFFF have no type size either, yet their entries must be visited; entries
    // 1 and 3, with code 60, are the ones dropped.
    dbgvardsc_t table[6] = {{&cells[0], 15}, {&cells[1], 60},          {&cells[2], 61},
                            {&cells[3], 60}, {&cells[4], 0xFFFFFFFFu}, {&cells[5], 10}};
    ScopedTable scoped(table);
    const std::vector<dbgvardsc_t *> visited = visit_all();
    const std::vector<dbgvardsc_t *> expected = {&table[0], &table[2], &table[4], &table[5]};
    EXPECT_EQ(visited, expected);
}

// One cell of every kind and of several value types, so that the flags and
// forced-value places are checked for 1-, 2-, 8- and 127-byte values.
struct KindCells {
    IEC_UINT_CELL word{0x1111, 0};
    IEC_TIME_CELL time{{3, 4}, 0};
    korvel1_ref_cell<IEC_UINT> word_ref{nullptr, 0, 0x2222};
    korvel1_ref_cell<int64_t> wide_ref{nullptr, 0, 0x3333};
    korvel1_ref_cell<IEC_BOOL> bool_out{nullptr, 0, 1};
    korvel1_ref_cell<IEC_TIME> time_out{nullptr, 0, {5, 6}};
    korvel1_ref_cell<IEC_STRING> text_ref{nullptr, 0, {}};
    korvel1_ref_cell<IEC_STRING> text_out{nullptr, 0, {}};
    IEC_UINT word_target = 0x4444;
    int64_t wide_target = 0x5555;
    IEC_BOOL bool_target = 0;
    IEC_TIME time_target{7, 8};
    IEC_STRING text_target{};
    // The pointers lead into this same object, so a copy would still refer to the original's
    // targets. The tests therefore keep one local instance and use the addresses of its members.
    KindCells() {
        word_ref.value_ptr = &word_target;
        wide_ref.value_ptr = &wide_target;
        bool_out.value_ptr = &bool_target;
        time_out.value_ptr = &time_target;
        // Both string cells can share one target because the checks compare addresses and never
        // write through them.
        text_ref.value_ptr = &text_target;
        text_out.value_ptr = &text_target;
    }
};

TEST(UnpackVar, ResolvesEachKindOfCell) {
    KindCells k;
    struct Case {
        const char *what;
        void *cell;
        uint32_t code;
        uint8_t *flags;
        uint8_t own_flags;
        void *real;
        void *shown_unforced;
        // Equals shown_unforced for a value cell, which has no separate forced place; a reference
        // cell switches to its own forced_value.
        void *shown_forced;
        // Bits that UnpackVar adds to the reported flags without storing them in the cell.
        uint8_t reported_extra;
    };
    // Codes repeat in steps of 20 per kind: UINT is 12 as a value and 32 as a reference, BOOL is
    // 15 as a value and 55 as an output.
    const Case cases[] = {
        {"value UINT", &k.word, 12, &k.word.flags, 0, &k.word.value, &k.word.value, &k.word.value,
         0},
        {"value TIME", &k.time, 10, &k.time.flags, 0x04, &k.time.value, &k.time.value,
         &k.time.value, 0},
        {"reference UINT", &k.word_ref, 32, &k.word_ref.flags, 0x01, &k.word_target, &k.word_target,
         &k.word_ref.forced_value, 0},
        {"reference 8-byte", &k.wide_ref, 25, &k.wide_ref.flags, 0, &k.wide_target, &k.wide_target,
         &k.wide_ref.forced_value, 0},
        {"reference STRING", &k.text_ref, 36, &k.text_ref.flags, 0x04, &k.text_target,
         &k.text_target, &k.text_ref.forced_value, 0},
        {"output BOOL, flags 0", &k.bool_out, 55, &k.bool_out.flags, 0, &k.bool_target,
         &k.bool_target, &k.bool_out.forced_value, iec::OUTPUT_FLAG},
        {"output TIME", &k.time_out, 50, &k.time_out.flags, 0x05, &k.time_target, &k.time_target,
         &k.time_out.forced_value, iec::OUTPUT_FLAG},
        {"output STRING", &k.text_out, 56, &k.text_out.flags, 0, &k.text_target, &k.text_target,
         &k.text_out.forced_value, iec::OUTPUT_FLAG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dbgvardsc_t entry{c.cell, c.code};
        for (const bool forced : {false, true}) {
            *c.flags = static_cast<uint8_t>(c.own_flags | (forced ? iec::FORCE_FLAG : 0));
            const korvel1::test::Unpacked got = unpack(&entry);
            EXPECT_EQ(got.flags, *c.flags | c.reported_extra) << "forced " << forced;
            // Forcing changes the visible pointer only; the real one keeps naming the target.
            EXPECT_EQ(got.real, c.real) << "forced " << forced;
            EXPECT_EQ(got.visible, forced ? c.shown_forced : c.shown_unforced)
                << "forced " << forced;
            EXPECT_EQ(*c.flags, c.own_flags | (forced ? iec::FORCE_FLAG : 0)) << "flags untouched";
        }
    }
}

TEST(UnpackVar, CodesAbove59ReportNothingAndLeaveTheCallersPointer) {
    // The cell has non-zero flags, so the 0 expected below cannot have been read from it, and the
    // 0xEE preset shows that UnpackVar does write the flags.
    IEC_BOOL_CELL cell{1, 0x07};
    for (const uint32_t code : {60u, 61u, 79u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("code " + std::to_string(code));
        dbgvardsc_t entry{&cell, code};
        void *real = nullptr;
        uint8_t flags = 0xEE;
        EXPECT_EQ(UnpackVar(&entry, &real, &flags), nullptr);
        EXPECT_EQ(real, nullptr);
        EXPECT_EQ(flags, 0);
        int marker = 0;
        // For these codes the return value is whatever the caller's pointer already held, so a
        // caller has to initialise it before the call, as the unpack helper does with nullptr.
        real = &marker;
        EXPECT_EQ(UnpackVar(&entry, &real, &flags), &marker);
        EXPECT_EQ(real, &marker);
    }
}

TEST(GetRetainSize, SumsFullSizesOfRetainedEntriesOnly) {
    KindCells k;
    IEC_STRING_CELL text{{2, {'h', 'i'}}, iec::RETAIN_FLAG};
    IEC_BOOL_CELL flag{1, iec::RETAIN_FLAG | iec::DEBUG_FLAG};
    IEC_BOOL_CELL plain{1, iec::DEBUG_FLAG | iec::FORCE_FLAG};
    // Has the retain bit set, so only its codes, 60 and 61, can keep it out of the sum.
    IEC_BOOL_CELL skipped{1, iec::RETAIN_FLAG};
    // An output cell counts with the 8 bytes of its TIME value, not with the size of its pointer
    // or of the whole cell.
    k.time_out.flags = iec::RETAIN_FLAG;
    dbgvardsc_t table[] = {{&text, 16},    {&flag, 15},    {&plain, 15},
                           {&skipped, 60}, {&skipped, 61}, {&k.time_out, 50}};
    ScopedTable scoped(table);
    EXPECT_EQ(retain_size_of_table(), 127u + 1u + 8u)
        << "a string counts 127 bytes whatever its length";
    // Asking again gives the same 127 + 1 + 8 = 136, so the sum starts from zero on every call.
    EXPECT_EQ(retain_size_of_table(), 136u);
}

TEST(VariableTables, RefusesATableLargerThanTheDebugBuffer) {
    // Three strings come to 3 * 127 = 381 value bytes and are refused; two come to 254 and fit.
    IEC_STRING_CELL texts[3] = {};
    dbgvardsc_t table[3] = {{&texts[0], 16}, {&texts[1], 16}, {&texts[2], 16}};
    EXPECT_FALSE(korvel1::debugger::table_of(table, 3).has_value());
    // table_of only returns its result; without a ScopedTable the helpers keep using the exported
    // operations.
    EXPECT_EQ(visit_all().size(), 158u) << "the application's table stays in use";
    const auto fitting = korvel1::debugger::table_of(table, 2);
    ASSERT_TRUE(fitting.has_value());
    EXPECT_EQ(fitting->count, 2u);
}

} // namespace
