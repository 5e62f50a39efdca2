// Where each debuggable variable of the KORVEL1 program lives: for every debug
// index 0..157, the offset of its value cell in a KORVEL1 record and its type
// code. Hosts name variables by these indices, so the table is part of the
// library's interface; the checks at the end pin it to the record in
// korvel1.h, so that an edit of either cannot shift an index silently.
//
// Use: the cell of index i in RES0__INSTANCE0 starts at
// reinterpret_cast<char *>(&RES0__INSTANCE0) + kKorvel1Layout[i].offset.
//
// The member and field lists below also carry each variable's name. The build
// reads their KORVEL1_CELL, KORVEL1_TON, KORVEL1_R_TRIG and KORVEL1_FIELD
// entries in this order to write the public korvel1_variables.h
// (KORVEL1_IDX_IN08, the names table): spell every entry with these macros.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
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

// A field of a block type: its name, where its cell lies in the block's record.
struct Field {
    const char *name;
    uint32_t offset;
    uint32_t type_code;
};

#define KORVEL1_FIELD(block, field, code)                                                          \
    Field { #field, offsetof(block, field), code }

// Fields of the two block types, in declaration order.
inline constexpr Field kTonFields[] = {
    KORVEL1_FIELD(TON, EN, kBoolCode),
    KORVEL1_FIELD(TON, ENO, kBoolCode),
    KORVEL1_FIELD(TON, IN, kBoolCode),
    KORVEL1_FIELD(TON, PT, kTimeCode),
    KORVEL1_FIELD(TON, Q, kBoolCode),
    KORVEL1_FIELD(TON, ET, kTimeCode),
    KORVEL1_FIELD(TON, STATE, kSintCode),
    KORVEL1_FIELD(TON, PREV_IN, kBoolCode),
    KORVEL1_FIELD(TON, CURRENT_TIME, kTimeCode),
    KORVEL1_FIELD(TON, START_TIME, kTimeCode),
};

inline constexpr Field kRTrigFields[] = {
    KORVEL1_FIELD(R_TRIG, EN, kBoolCode),  KORVEL1_FIELD(R_TRIG, ENO, kBoolCode),
    KORVEL1_FIELD(R_TRIG, CLK, kBoolCode), KORVEL1_FIELD(R_TRIG, Q, kBoolCode),
    KORVEL1_FIELD(R_TRIG, M, kBoolCode),
};

#undef KORVEL1_FIELD

// A member of KORVEL1: one cell, or a block instance that contributes its
// fields as consecutive indices.
enum class MemberKind { Cell, Ton, RTrig };

struct Member {
    const char *name; // as hosts spell it; a block's fields follow after a dot
    uint32_t offset;
    MemberKind kind;
    uint32_t type_code; // for a cell
};

// Each spells the member once: the name is the member's own, so a renamed
// field cannot leave a stale name behind.
#define KORVEL1_CELL(member, code)                                                                 \
    Member { #member, offsetof(KORVEL1, member), MemberKind::Cell, code }
#define KORVEL1_TON(member)                                                                        \
    Member { #member, offsetof(KORVEL1, member), MemberKind::Ton, 0 }
#define KORVEL1_R_TRIG(member)                                                                     \
    Member { #member, offsetof(KORVEL1, member), MemberKind::RTrig, 0 }

// The members of KORVEL1 in declaration order, which is debug-index order.
inline constexpr Member kMembers[] = {
    KORVEL1_CELL(IN00, kBoolCode), // 0
    KORVEL1_CELL(IN01, kBoolCode),
    KORVEL1_CELL(IN02, kBoolCode),
    KORVEL1_CELL(IN03, kBoolCode),
    KORVEL1_CELL(IN04, kBoolCode),
    KORVEL1_CELL(IN05, kBoolCode),
    KORVEL1_CELL(IN06, kBoolCode),
    KORVEL1_CELL(IN07, kBoolCode),
    KORVEL1_CELL(IN08, kBoolCode),
    KORVEL1_CELL(IN09, kBoolCode),
    KORVEL1_CELL(IN10, kBoolCode), // 10
    KORVEL1_CELL(IN11, kBoolCode),
    KORVEL1_CELL(IN12, kBoolCode),
    KORVEL1_CELL(IN13, kBoolCode),
    KORVEL1_CELL(OUT00, kBoolCode),
    KORVEL1_CELL(OUT01, kBoolCode),
    KORVEL1_CELL(OUT02, kBoolCode),
    KORVEL1_CELL(OUT03, kBoolCode),
    KORVEL1_CELL(OUT04, kBoolCode),
    KORVEL1_CELL(OUT05, kBoolCode),
    KORVEL1_CELL(OUT06, kBoolCode), // 20
    KORVEL1_CELL(OUT07, kBoolCode),
    KORVEL1_CELL(OUT08, kBoolCode),
    KORVEL1_CELL(OUT09, kBoolCode),
    KORVEL1_CELL(INW0, kUintCode),
    KORVEL1_CELL(INW1, kUintCode),
    KORVEL1_CELL(OUTW0, kUintCode),
    KORVEL1_CELL(OUTW1, kUintCode),
    KORVEL1_CELL(NOT_IN04, kBoolCode),
    KORVEL1_CELL(NOT_IN05, kBoolCode),
    KORVEL1_CELL(NOT_IN06, kBoolCode), // 30
    KORVEL1_CELL(NOT_IN07, kBoolCode),
    KORVEL1_CELL(READY, kBoolCode),
    KORVEL1_CELL(SEQ_MODE, kBoolCode),
    KORVEL1_CELL(OUT06_RESET, kBoolCode),
    KORVEL1_CELL(OUT06_SET, kBoolCode),
    KORVEL1_CELL(CYCLE_ON, kBoolCode),
    KORVEL1_CELL(IN12_RELEASED, kBoolCode),
    KORVEL1_CELL(STOP_PENDING, kBoolCode),
    KORVEL1_CELL(T0_DONE, kBoolCode),
    KORVEL1_CELL(STEP1, kBoolCode), // 40
    KORVEL1_CELL(STEP2, kBoolCode),
    KORVEL1_CELL(T2_DONE, kBoolCode),
    KORVEL1_CELL(STEP3, kBoolCode),
    KORVEL1_CELL(STEP4, kBoolCode),
    KORVEL1_CELL(STEP5, kBoolCode),
    KORVEL1_CELL(T4_DONE, kBoolCode),
    KORVEL1_CELL(STEP6, kBoolCode),
    KORVEL1_CELL(STEP7, kBoolCode),
    KORVEL1_CELL(STEP8, kBoolCode),
    KORVEL1_CELL(INHIBIT_CLEAR, kBoolCode), // 50
    KORVEL1_CELL(INHIBIT, kBoolCode),
    KORVEL1_CELL(INHIBIT_LATCH, kBoolCode),
    KORVEL1_CELL(BLINK_PULSE, kBoolCode),
    KORVEL1_CELL(BLINK_RESET, kBoolCode),
    KORVEL1_CELL(BLINK, kBoolCode),
    KORVEL1_TON(TON0),              // 56
    KORVEL1_TON(TON1),              // 66
    KORVEL1_TON(TON2),              // 76
    KORVEL1_TON(TON3),              // 86
    KORVEL1_TON(TON4),              // 96
    KORVEL1_TON(TON5),              // 106
    KORVEL1_R_TRIG(R_TRIG0),        // 116
    KORVEL1_R_TRIG(R_TRIG1),        // 121
    KORVEL1_R_TRIG(R_TRIG2),        // 126
    KORVEL1_R_TRIG(R_TRIG3),        // 131
    KORVEL1_R_TRIG(R_TRIG4),        // 136
    KORVEL1_R_TRIG(R_TRIG5),        // 141
    KORVEL1_R_TRIG(R_TRIG6),        // 146
    KORVEL1_R_TRIG(R_TRIG7),        // 151
    KORVEL1_CELL(TMPW0, kUintCode), // 156
    KORVEL1_CELL(TMPW1, kUintCode), // 157
};

#undef KORVEL1_CELL
#undef KORVEL1_TON
#undef KORVEL1_R_TRIG

// The debug indices a member takes: one, or one per field of its block.
constexpr uint32_t cells_of(const Member &member) {
    return member.kind == MemberKind::Cell  ? 1
           : member.kind == MemberKind::Ton ? std::size(kTonFields)
                                            : std::size(kRTrigFields);
}

template <size_t N>
constexpr size_t expand_fields(std::array<CellLayout, kKorvel1VariableCount> &table, size_t next,
                               uint32_t base, const Field (&fields)[N]) {
    for (const Field &field : fields)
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

namespace layout_detail {

// Whether name is member, or member.field.
constexpr bool spells(std::string_view name, std::string_view member, std::string_view field) {
    if (field.empty()) return name == member;
    return name.size() == member.size() + 1 + field.size() && name.starts_with(member) &&
           name[member.size()] == '.' && name.ends_with(field);
}

template <size_t N>
constexpr bool field_named(std::string_view name, const Member &member, const Field (&fields)[N],
                           uint32_t rank) {
    return rank < N && spells(name, member.name, fields[rank].name);
}

} // namespace layout_detail

// Whether the variable at a debug index is called name (IN08, TON0.PT, ...).
// Lets a compile-time check hold a list of names against this table.
constexpr bool korvel1_variable_named(uint32_t index, std::string_view name) {
    using namespace layout_detail;
    uint32_t first = 0;
    for (const Member &member : kMembers) {
        const uint32_t count = cells_of(member);
        if (index < first + count) {
            const uint32_t rank = index - first;
            switch (member.kind) {
            case MemberKind::Cell:
                return spells(name, member.name, {});
            case MemberKind::Ton:
                return field_named(name, member, kTonFields, rank);
            case MemberKind::RTrig:
                return field_named(name, member, kRTrigFields, rank);
            }
        }
        first += count;
    }
    return false;
}

// ---- Checks that pin the table to the record --------------------------------------

namespace layout_detail {

constexpr size_t expanded_count() {
    size_t count = 0;
    for (const Member &member : kMembers)
        count += cells_of(member);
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
