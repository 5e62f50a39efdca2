// Cells: type codes and their sizes, the two cell layouts, the force-guarded
// assignment, the initialisation rule and the atomic flags access.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "iec/cells.h"
#include "korvel1.h"

namespace {

using namespace korvel1::iec;

TEST(TypeCodes, SizeKindAndStringnessOfEveryCode) {
    const uint32_t base_sizes[20] = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 8, 1, 2, 4, 8, 1, 127, 8, 8, 8};
    const CellKind kinds[3] = {CellKind::Value, CellKind::Reference, CellKind::OutputReference};
    for (uint32_t code = 0; code < 60; ++code) {
        EXPECT_EQ(type_size(code), base_sizes[code % 20]) << "code " << code;
        EXPECT_EQ(cell_kind(code), kinds[code / 20]) << "code " << code;
        EXPECT_EQ(is_string_code(code), code == 16 || code == 36 || code == 56) << "code " << code;
    }
    for (const uint32_t code : {60u, 61u, 80u, 0x80000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(type_size(code), 0u) << "code " << code;
        EXPECT_EQ(cell_kind(code), CellKind::None) << "code " << code;
        EXPECT_FALSE(is_string_code(code)) << "code " << code;
    }
}

// The debugger finds the flags byte right behind the value, and a reference
// cell's forced value behind its flags at the value's alignment, on the
// 32-bit and the 64-bit build alike.
template <typename T> void expect_cell_layouts() {
    EXPECT_EQ(offsetof(korvel1_value_cell<T>, value), 0u);
    EXPECT_EQ(offsetof(korvel1_value_cell<T>, flags), sizeof(T));
    EXPECT_EQ(offsetof(korvel1_ref_cell<T>, flags), sizeof(T *));
    const size_t after_flags = sizeof(T *) + 1;
    const size_t aligned = (after_flags + alignof(T) - 1) / alignof(T) * alignof(T);
    EXPECT_EQ(offsetof(korvel1_ref_cell<T>, forced_value), aligned);
}

TEST(Cells, FlagsFollowTheValueAndForcedValueFollowsTheFlags) {
    expect_cell_layouts<IEC_BOOL>();
    expect_cell_layouts<IEC_SINT>();
    expect_cell_layouts<IEC_UINT>();
    expect_cell_layouts<IEC_UDINT>();
    expect_cell_layouts<IEC_TIME>();
    expect_cell_layouts<IEC_STRING>();
    EXPECT_EQ(sizeof(IEC_STRING), 127u);
    EXPECT_EQ(sizeof(IEC_STRING_CELL), 128u);
    EXPECT_EQ(sizeof(IEC_TIME_CELL), 12u);
}

TEST(Cells, AssignmentSkipsAForcedCellAndStoresComputedBoolsAsZeroOrOne) {
    IEC_BOOL_CELL flag{};
    assign(flag, 2 > 1);
    EXPECT_EQ(flag.value, 1);
    const IEC_BOOL_CELL source{2, 0};
    assign(flag, source.value);
    EXPECT_EQ(flag.value, 2) << "a copied byte stays as it is";

    IEC_UINT_CELL word{};
    set_flags(word.flags, DEBUG_FLAG);
    assign(word, 7);
    EXPECT_EQ(word.value, 7) << "tracing does not block assignment";
    set_flags(word.flags, FORCE_FLAG);
    assign(word, 9);
    EXPECT_EQ(word.value, 7);
    clear_flags(word.flags, FORCE_FLAG | DEBUG_FLAG);
    EXPECT_EQ(word.value, 7) << "releasing only clears the bits";
    assign(word, 9);
    EXPECT_EQ(word.value, 9);
}

TEST(Cells, InitialisationStoresThroughForceAndOnlyAddsRetain) {
    struct Case {
        uint8_t flags_before;
        IEC_BOOL retain;
        uint8_t flags_after;
    };
    const Case cases[] = {
        {0, 0, 0},
        {0, 1, RETAIN_FLAG},
        {0, 0x80, RETAIN_FLAG}, // a retain argument is TRUE for any non-zero byte
        {DEBUG_FLAG | FORCE_FLAG, 0, DEBUG_FLAG | FORCE_FLAG},
        {DEBUG_FLAG | FORCE_FLAG, 1, DEBUG_FLAG | FORCE_FLAG | RETAIN_FLAG},
        {RETAIN_FLAG, 0, RETAIN_FLAG},
    };
    for (const Case &c : cases) {
        IEC_TIME_CELL cell{{9, 9}, c.flags_before};
        init_cell(cell, IecTime{1, 2}, c.retain);
        EXPECT_EQ(cell.value.tv_sec, 1);
        EXPECT_EQ(cell.value.tv_nsec, 2);
        EXPECT_EQ(cell.flags, c.flags_after)
            << "before " << int(c.flags_before) << ", retain " << int(c.retain);
    }
}

// A host thread setting and clearing its bits must never lose a bit that
// another thread set in the same byte meanwhile.
TEST(Cells, ConcurrentFlagUpdatesLoseNoBit) {
    IEC_BOOL_CELL cell{};
    constexpr int kRounds = 200000;
    auto toggler = [&cell](uint8_t bit) {
        for (int i = 0; i < kRounds; ++i) {
            set_flags(cell.flags, bit);
            clear_flags(cell.flags, bit);
        }
        set_flags(cell.flags, bit);
    };
    std::thread first(toggler, DEBUG_FLAG);
    std::thread second(toggler, RETAIN_FLAG);
    int foreign_bits = 0;
    for (int i = 0; i < kRounds; ++i)
        foreign_bits += (load_flags(cell.flags) & ~(DEBUG_FLAG | RETAIN_FLAG)) != 0 ? 1 : 0;
    first.join();
    second.join();
    EXPECT_EQ(foreign_bits, 0) << "a bit nobody set appeared";
    EXPECT_EQ(load_flags(cell.flags), DEBUG_FLAG | RETAIN_FLAG);
}

} // namespace
