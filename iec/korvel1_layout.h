// Where each debuggable variable of the KORVEL1 program lives: for every debug
// index 0..157, the offset of its value cell in a KORVEL1 record and its type
// code. Hosts name variables by these indices, so the table is part of the
// library's interface; the checks at the end pin it to the record in
// korvel1.h, so that an edit of either cannot shift an index silently.
//
// Use: the cell of index i in RES0__INSTANCE0 starts at
// reinterpret_cast<char *>(&RES0__INSTANCE0) + kKorvel1Layout[i].offset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "iec/cells.h"
#include "korvel1.h"

namespace korvel1::iec {

struct CellLayout {
    uint32_t offset;    // of the value cell within its enclosing record
    uint32_t type_code; // all value cells here: the base code itself
};

inline constexpr uint32_t kKorvel1VariableCount = KORVEL1_VARIABLE_COUNT;

namespace layout_detail {

// Fields of the two block types, in declaration order.
inline constexpr CellLayout kTonFields[] = {
    {offsetof(TON, EN), kBoolCode},
    {offsetof(TON, ENO), kBoolCode},
    {offsetof(TON, IN), kBoolCode},
    {offsetof(TON, PT), kTimeCode},
    {offsetof(TON, Q), kBoolCode},
    {offsetof(TON, ET), kTimeCode},
    {offsetof(TON, STATE), kSintCode},
    {offsetof(TON, PREV_IN), kBoolCode},
    {offsetof(TON, CURRENT_TIME), kTimeCode},
    {offsetof(TON, START_TIME), kTimeCode},
};

inline constexpr CellLayout kRTrigFields[] = {
    {offsetof(R_TRIG, EN), kBoolCode},  {offsetof(R_TRIG, ENO), kBoolCode},
    {offsetof(R_TRIG, CLK), kBoolCode}, {offsetof(R_TRIG, Q), kBoolCode},
    {offsetof(R_TRIG, M), kBoolCode},
};

// A member of KORVEL1: one cell, or a block instance that contributes its
// fields as consecutive indices.
enum class MemberKind { Cell, Ton, RTrig };

struct Member {
    uint32_t offset;
    MemberKind kind;
    uint32_t type_code; // for a cell
};

constexpr Member cell(size_t offset, uint32_t code) {
    return {static_cast<uint32_t>(offset), MemberKind::Cell, code};
}
constexpr Member ton(size_t offset) { return {static_cast<uint32_t>(offset), MemberKind::Ton, 0}; }
constexpr Member r_trig(size_t offset) {
    return {static_cast<uint32_t>(offset), MemberKind::RTrig, 0};
}

// The members of KORVEL1 in declaration order, which is debug-index order.
inline constexpr Member kMembers[] = {
    cell(offsetof(KORVEL1, IN00), kBoolCode), // 0
    cell(offsetof(KORVEL1, IN01), kBoolCode),
    cell(offsetof(KORVEL1, IN02), kBoolCode),
    cell(offsetof(KORVEL1, IN03), kBoolCode),
    cell(offsetof(KORVEL1, IN04), kBoolCode),
    cell(offsetof(KORVEL1, IN05), kBoolCode),
    cell(offsetof(KORVEL1, IN06), kBoolCode),
    cell(offsetof(KORVEL1, IN07), kBoolCode),
    cell(offsetof(KORVEL1, IN08), kBoolCode),
    cell(offsetof(KORVEL1, IN09), kBoolCode),
    cell(offsetof(KORVEL1, IN10), kBoolCode), // 10
    cell(offsetof(KORVEL1, IN11), kBoolCode),
    cell(offsetof(KORVEL1, IN12), kBoolCode),
    cell(offsetof(KORVEL1, IN13), kBoolCode),
    cell(offsetof(KORVEL1, OUT00), kBoolCode),
    cell(offsetof(KORVEL1, OUT01), kBoolCode),
    cell(offsetof(KORVEL1, OUT02), kBoolCode),
    cell(offsetof(KORVEL1, OUT03), kBoolCode),
    cell(offsetof(KORVEL1, OUT04), kBoolCode),
    cell(offsetof(KORVEL1, OUT05), kBoolCode),
    cell(offsetof(KORVEL1, OUT06), kBoolCode), // 20
    cell(offsetof(KORVEL1, OUT07), kBoolCode),
    cell(offsetof(KORVEL1, OUT08), kBoolCode),
    cell(offsetof(KORVEL1, OUT09), kBoolCode),
    cell(offsetof(KORVEL1, INW0), kUintCode),
    cell(offsetof(KORVEL1, INW1), kUintCode),
    cell(offsetof(KORVEL1, OUTW0), kUintCode),
    cell(offsetof(KORVEL1, OUTW1), kUintCode),
    cell(offsetof(KORVEL1, NOT_IN04), kBoolCode),
    cell(offsetof(KORVEL1, NOT_IN05), kBoolCode),
    cell(offsetof(KORVEL1, NOT_IN06), kBoolCode), // 30
    cell(offsetof(KORVEL1, NOT_IN07), kBoolCode),
    cell(offsetof(KORVEL1, READY), kBoolCode),
    cell(offsetof(KORVEL1, SEQ_MODE), kBoolCode),
    cell(offsetof(KORVEL1, OUT06_RESET), kBoolCode),
    cell(offsetof(KORVEL1, OUT06_SET), kBoolCode),
    cell(offsetof(KORVEL1, CYCLE_ON), kBoolCode),
    cell(offsetof(KORVEL1, IN12_RELEASED), kBoolCode),
    cell(offsetof(KORVEL1, STOP_PENDING), kBoolCode),
    cell(offsetof(KORVEL1, T0_DONE), kBoolCode),
    cell(offsetof(KORVEL1, STEP1), kBoolCode), // 40
    cell(offsetof(KORVEL1, STEP2), kBoolCode),
    cell(offsetof(KORVEL1, T2_DONE), kBoolCode),
    cell(offsetof(KORVEL1, STEP3), kBoolCode),
    cell(offsetof(KORVEL1, STEP4), kBoolCode),
    cell(offsetof(KORVEL1, STEP5), kBoolCode),
    cell(offsetof(KORVEL1, T4_DONE), kBoolCode),
    cell(offsetof(KORVEL1, STEP6), kBoolCode),
    cell(offsetof(KORVEL1, STEP7), kBoolCode),
    cell(offsetof(KORVEL1, STEP8), kBoolCode),
    cell(offsetof(KORVEL1, INHIBIT_CLEAR), kBoolCode), // 50
    cell(offsetof(KORVEL1, INHIBIT), kBoolCode),
    cell(offsetof(KORVEL1, INHIBIT_LATCH), kBoolCode),
    cell(offsetof(KORVEL1, BLINK_PULSE), kBoolCode),
    cell(offsetof(KORVEL1, BLINK_RESET), kBoolCode),
    cell(offsetof(KORVEL1, BLINK), kBoolCode),
    ton(offsetof(KORVEL1, TON0)),              // 56
    ton(offsetof(KORVEL1, TON1)),              // 66
    ton(offsetof(KORVEL1, TON2)),              // 76
    ton(offsetof(KORVEL1, TON3)),              // 86
    ton(offsetof(KORVEL1, TON4)),              // 96
    ton(offsetof(KORVEL1, TON5)),              // 106
    r_trig(offsetof(KORVEL1, R_TRIG0)),        // 116
    r_trig(offsetof(KORVEL1, R_TRIG1)),        // 121
    r_trig(offsetof(KORVEL1, R_TRIG2)),        // 126
    r_trig(offsetof(KORVEL1, R_TRIG3)),        // 131
    r_trig(offsetof(KORVEL1, R_TRIG4)),        // 136
    r_trig(offsetof(KORVEL1, R_TRIG5)),        // 141
    r_trig(offsetof(KORVEL1, R_TRIG6)),        // 146
    r_trig(offsetof(KORVEL1, R_TRIG7)),        // 151
    cell(offsetof(KORVEL1, TMPW0), kUintCode), // 156
    cell(offsetof(KORVEL1, TMPW1), kUintCode), // 157
};

template <size_t N>
constexpr size_t expand_fields(std::array<CellLayout, kKorvel1VariableCount> &table, size_t next,
                               uint32_t base, const CellLayout (&fields)[N]) {
    for (const CellLayout &field : fields)
        table[next++] = {base + field.offset, field.type_code};
    return next;
}

constexpr std::array<CellLayout, kKorvel1VariableCount> expand() {
    std::array<CellLayout, kKorvel1VariableCount> table{};
    size_t next = 0;
    for (const Member &member : kMembers) {
        switch (member.kind) {
        case MemberKind::Cell:
            table[next++] = {member.offset, member.type_code};
            break;
        case MemberKind::Ton:
            next = expand_fields(table, next, member.offset, kTonFields);
            break;
        case MemberKind::RTrig:
            next = expand_fields(table, next, member.offset, kRTrigFields);
            break;
        }
    }
    return table;
}

} // namespace layout_detail

// Debug index -> (offset in KORVEL1, type code).
inline constexpr std::array<CellLayout, kKorvel1VariableCount> kKorvel1Layout =
    layout_detail::expand();

// ---- Checks that pin the table to the record --------------------------------------

namespace layout_detail {

constexpr size_t expanded_count() {
    size_t count = 0;
    for (const Member &member : kMembers)
        count += member.kind == MemberKind::Cell  ? 1
                 : member.kind == MemberKind::Ton ? std::size(kTonFields)
                                                  : std::size(kRTrigFields);
    return count;
}

constexpr uint32_t count_of_code(uint32_t code) {
    uint32_t count = 0;
    for (const CellLayout &entry : kKorvel1Layout)
        count += entry.type_code == code ? 1 : 0;
    return count;
}

constexpr uint32_t total_value_bytes() {
    uint32_t total = 0;
    for (const CellLayout &entry : kKorvel1Layout)
        total += type_size(entry.type_code);
    return total;
}

// Bytes of a value cell of the code: its value, the flags byte, padding.
constexpr uint32_t cell_bytes(uint32_t code) {
    switch (code) {
    case kBoolCode:
        return sizeof(IEC_BOOL_CELL);
    case kSintCode:
        return sizeof(IEC_SINT_CELL);
    case kUintCode:
        return sizeof(IEC_UINT_CELL);
    case kTimeCode:
        return sizeof(IEC_TIME_CELL);
    default:
        return 0;
    }
}

constexpr bool all_value_cells() {
    for (const CellLayout &entry : kKorvel1Layout) {
        if (cell_kind(entry.type_code) != CellKind::Value) return false;
    }
    return true;
}

// Every cell lies after the one before it, without overlap, and inside the
// record: a swapped pair of fields in either place breaks this.
constexpr bool cells_in_record_order() {
    for (size_t i = 0; i < kKorvel1Layout.size(); ++i) {
        const CellLayout &entry = kKorvel1Layout[i];
        const uint32_t end = entry.offset + cell_bytes(entry.type_code);
        if (cell_bytes(entry.type_code) == 0) return false;
        if (i + 1 < kKorvel1Layout.size() && end > kKorvel1Layout[i + 1].offset) return false;
        if (end > sizeof(KORVEL1)) return false;
    }
    return true;
}

// Counts the direct members of an aggregate: the largest N for which it can
// be initialised from N values of a type that converts to anything. A field
// added to a record in korvel1.h changes this count even where it would fit
// into existing padding.
struct AnyMember {
    template <typename T> constexpr operator T() const noexcept { return T{}; }
};

template <typename T, size_t... I> constexpr bool initialisable_from(std::index_sequence<I...>) {
    return requires { T{(static_cast<void>(I), AnyMember{})...}; };
}

template <typename T, size_t N = 0> constexpr size_t member_count() {
    if constexpr (!initialisable_from<T>(std::make_index_sequence<N + 1>{})) {
        return N;
    } else {
        return member_count<T, N + 1>();
    }
}

static_assert(member_count<TON>() == std::size(kTonFields), "TON fields changed");
static_assert(member_count<R_TRIG>() == std::size(kRTrigFields), "R_TRIG fields changed");
static_assert(member_count<KORVEL1>() == std::size(kMembers), "KORVEL1 members changed");
static_assert(expanded_count() == kKorvel1VariableCount);
static_assert(cells_in_record_order(), "the layout table is out of the record's order");
static_assert(count_of_code(kBoolCode) == 122);
static_assert(count_of_code(kTimeCode) == 24);
static_assert(count_of_code(kUintCode) == 6);
static_assert(count_of_code(kSintCode) == 6);
static_assert(total_value_bytes() == 332, "the debug buffer holds exactly one of each value");
static_assert(all_value_cells(), "the program declares value cells only");
// The natural layout, the same in the 32-bit and the 64-bit build.
static_assert(sizeof(TON) == 64 && sizeof(R_TRIG) == 10 && sizeof(KORVEL1) == 592);

} // namespace layout_detail

// Bytes of one value of every variable: what a fill of all of them takes.
inline constexpr uint32_t kKorvel1ValueBytes = layout_detail::total_value_bytes();

} // namespace korvel1::iec
