// The debug variable table and its traversal: dbgvardsc, UnpackVar and the
// sum of the retained sizes.
//
// Sections: the cell layouts behind each type code; the application's table;
// the active table (the seam through which tests supply tables of their
// own); the exported operations.
//
// Threads: the table is constant. UnpackVar and the traversal take no lock;
// they run on the control thread at start and on the PLC thread in every
// cycle, while host threads may change a cell's flags byte (always through
// the atomic helpers of iec/cells.h) or its forced value.
#include "debugger/variable_table.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <tuple>
#include <utility>

#include "iec/cells.h"
#include "korvel1.h"

namespace iec = korvel1::iec;
namespace dbg = korvel1::debugger;

extern "C" {
// Written by GetRetainSize on the control thread before the PLC thread starts.
KORVEL1_API uint32_t retain_size;
}

namespace {

// ---- Cell layouts ---------------------------------------------------------------
// The value type that generated code stores for each base code. The cell
// rules fix only the sizes; the types add the alignment, and with it the
// place of a reference cell's forced value.
using BaseTypes = std::tuple<float, double, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
                             uint32_t, uint64_t, IEC_TIME, uint8_t, uint16_t, uint32_t, uint64_t,
                             IEC_BOOL, IEC_STRING, IEC_TIME, IEC_TIME, IEC_TIME>;
static_assert(std::tuple_size_v<BaseTypes> == iec::kKindStride);

struct CellLayout {
    uint32_t value_cell_flags; // offset of the flags byte in a value cell
    uint32_t ref_cell_flags;   // offset of the flags byte in a reference cell
    uint32_t ref_cell_forced;  // offset of forced_value in a reference cell
};

template <typename T> constexpr CellLayout layout_of() {
    return {offsetof(korvel1_value_cell<T>, flags), offsetof(korvel1_ref_cell<T>, flags),
            offsetof(korvel1_ref_cell<T>, forced_value)};
}

template <std::size_t... Base>
constexpr std::array<CellLayout, iec::kKindStride> layouts_of(std::index_sequence<Base...>) {
    return {layout_of<std::tuple_element_t<Base, BaseTypes>>()...};
}

template <std::size_t... Base> constexpr bool sizes_agree(std::index_sequence<Base...>) {
    return ((sizeof(std::tuple_element_t<Base, BaseTypes>) == iec::type_size(Base)) && ...);
}

constexpr auto kBaseCodes = std::make_index_sequence<iec::kKindStride>{};
constexpr std::array<CellLayout, iec::kKindStride> kLayouts = layouts_of(kBaseCodes);
static_assert(sizes_agree(kBaseCodes), "a base type does not have the size of its code");
static_assert(kLayouts[iec::kStringCode].value_cell_flags == 127);
static_assert(kLayouts[iec::kBoolCode].ref_cell_flags == sizeof(void *));

// ---- The application's table ------------------------------------------------------
constexpr uint32_t kBool = iec::kBoolCode;
constexpr uint32_t kTime = iec::kTimeCode;
constexpr uint32_t kUint = iec::kUintCode;
constexpr uint32_t kSint = iec::kSintCode;

// A table row for a value cell; refuses to compile when the code does not
// name a value cell of the field's size.
template <typename T>
consteval dbgvardsc_t value_entry(korvel1_value_cell<T> &cell, uint32_t code) {
    if (iec::cell_kind(code) != iec::CellKind::Value || iec::type_size(code) != sizeof(T)) {
        throw "the type code does not fit the cell";
    }
    return {&cell, code};
}

constexpr uint32_t count_code(const dbgvardsc_t *entries, uint32_t count, uint32_t code) {
    uint32_t found = 0;
    for (uint32_t i = 0; i < count; ++i)
        found += entries[i].type_code == code ? 1 : 0;
    return found;
}

constexpr uint32_t sum_sizes(const dbgvardsc_t *entries, uint32_t count) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (entries[i].type_code != iec::kSkippedCode) sum += iec::type_size(entries[i].type_code);
    }
    return sum;
}

} // namespace

namespace korvel1::debugger {

// Every cell of the program instance once, in storage order; the position is
// the debug index by which the host names the variable.
constexpr dbgvardsc_t dbgvardsc[kApplicationVariableCount] = {
    value_entry(RES0__INSTANCE0.IN00, kBool),              // 0
    value_entry(RES0__INSTANCE0.IN01, kBool),              // 1
    value_entry(RES0__INSTANCE0.IN02, kBool),              // 2
    value_entry(RES0__INSTANCE0.IN03, kBool),              // 3
    value_entry(RES0__INSTANCE0.IN04, kBool),              // 4
    value_entry(RES0__INSTANCE0.IN05, kBool),              // 5
    value_entry(RES0__INSTANCE0.IN06, kBool),              // 6
    value_entry(RES0__INSTANCE0.IN07, kBool),              // 7
    value_entry(RES0__INSTANCE0.IN08, kBool),              // 8
    value_entry(RES0__INSTANCE0.IN09, kBool),              // 9
    value_entry(RES0__INSTANCE0.IN10, kBool),              // 10
    value_entry(RES0__INSTANCE0.IN11, kBool),              // 11
    value_entry(RES0__INSTANCE0.IN12, kBool),              // 12
    value_entry(RES0__INSTANCE0.IN13, kBool),              // 13
    value_entry(RES0__INSTANCE0.OUT00, kBool),             // 14
    value_entry(RES0__INSTANCE0.OUT01, kBool),             // 15
    value_entry(RES0__INSTANCE0.OUT02, kBool),             // 16
    value_entry(RES0__INSTANCE0.OUT03, kBool),             // 17
    value_entry(RES0__INSTANCE0.OUT04, kBool),             // 18
    value_entry(RES0__INSTANCE0.OUT05, kBool),             // 19
    value_entry(RES0__INSTANCE0.OUT06, kBool),             // 20
    value_entry(RES0__INSTANCE0.OUT07, kBool),             // 21
    value_entry(RES0__INSTANCE0.OUT08, kBool),             // 22
    value_entry(RES0__INSTANCE0.OUT09, kBool),             // 23
    value_entry(RES0__INSTANCE0.INW0, kUint),              // 24
    value_entry(RES0__INSTANCE0.INW1, kUint),              // 25
    value_entry(RES0__INSTANCE0.OUTW0, kUint),             // 26
    value_entry(RES0__INSTANCE0.OUTW1, kUint),             // 27
    value_entry(RES0__INSTANCE0.NOT_IN04, kBool),          // 28
    value_entry(RES0__INSTANCE0.NOT_IN05, kBool),          // 29
    value_entry(RES0__INSTANCE0.NOT_IN06, kBool),          // 30
    value_entry(RES0__INSTANCE0.NOT_IN07, kBool),          // 31
    value_entry(RES0__INSTANCE0.READY, kBool),             // 32
    value_entry(RES0__INSTANCE0.SEQ_MODE, kBool),          // 33
    value_entry(RES0__INSTANCE0.OUT06_RESET, kBool),       // 34
    value_entry(RES0__INSTANCE0.OUT06_SET, kBool),         // 35
    value_entry(RES0__INSTANCE0.CYCLE_ON, kBool),          // 36
    value_entry(RES0__INSTANCE0.IN12_RELEASED, kBool),     // 37
    value_entry(RES0__INSTANCE0.STOP_PENDING, kBool),      // 38
    value_entry(RES0__INSTANCE0.T0_DONE, kBool),           // 39
    value_entry(RES0__INSTANCE0.STEP1, kBool),             // 40
    value_entry(RES0__INSTANCE0.STEP2, kBool),             // 41
    value_entry(RES0__INSTANCE0.T2_DONE, kBool),           // 42
    value_entry(RES0__INSTANCE0.STEP3, kBool),             // 43
    value_entry(RES0__INSTANCE0.STEP4, kBool),             // 44
    value_entry(RES0__INSTANCE0.STEP5, kBool),             // 45
    value_entry(RES0__INSTANCE0.T4_DONE, kBool),           // 46
    value_entry(RES0__INSTANCE0.STEP6, kBool),             // 47
    value_entry(RES0__INSTANCE0.STEP7, kBool),             // 48
    value_entry(RES0__INSTANCE0.STEP8, kBool),             // 49
    value_entry(RES0__INSTANCE0.INHIBIT_CLEAR, kBool),     // 50
    value_entry(RES0__INSTANCE0.INHIBIT, kBool),           // 51
    value_entry(RES0__INSTANCE0.INHIBIT_LATCH, kBool),     // 52
    value_entry(RES0__INSTANCE0.BLINK_PULSE, kBool),       // 53
    value_entry(RES0__INSTANCE0.BLINK_RESET, kBool),       // 54
    value_entry(RES0__INSTANCE0.BLINK, kBool),             // 55
    value_entry(RES0__INSTANCE0.TON0.EN, kBool),           // 56
    value_entry(RES0__INSTANCE0.TON0.ENO, kBool),          // 57
    value_entry(RES0__INSTANCE0.TON0.IN, kBool),           // 58
    value_entry(RES0__INSTANCE0.TON0.PT, kTime),           // 59
    value_entry(RES0__INSTANCE0.TON0.Q, kBool),            // 60
    value_entry(RES0__INSTANCE0.TON0.ET, kTime),           // 61
    value_entry(RES0__INSTANCE0.TON0.STATE, kSint),        // 62
    value_entry(RES0__INSTANCE0.TON0.PREV_IN, kBool),      // 63
    value_entry(RES0__INSTANCE0.TON0.CURRENT_TIME, kTime), // 64
    value_entry(RES0__INSTANCE0.TON0.START_TIME, kTime),   // 65
    value_entry(RES0__INSTANCE0.TON1.EN, kBool),           // 66
    value_entry(RES0__INSTANCE0.TON1.ENO, kBool),          // 67
    value_entry(RES0__INSTANCE0.TON1.IN, kBool),           // 68
    value_entry(RES0__INSTANCE0.TON1.PT, kTime),           // 69
    value_entry(RES0__INSTANCE0.TON1.Q, kBool),            // 70
    value_entry(RES0__INSTANCE0.TON1.ET, kTime),           // 71
    value_entry(RES0__INSTANCE0.TON1.STATE, kSint),        // 72
    value_entry(RES0__INSTANCE0.TON1.PREV_IN, kBool),      // 73
    value_entry(RES0__INSTANCE0.TON1.CURRENT_TIME, kTime), // 74
    value_entry(RES0__INSTANCE0.TON1.START_TIME, kTime),   // 75
    value_entry(RES0__INSTANCE0.TON2.EN, kBool),           // 76
    value_entry(RES0__INSTANCE0.TON2.ENO, kBool),          // 77
    value_entry(RES0__INSTANCE0.TON2.IN, kBool),           // 78
    value_entry(RES0__INSTANCE0.TON2.PT, kTime),           // 79
    value_entry(RES0__INSTANCE0.TON2.Q, kBool),            // 80
    value_entry(RES0__INSTANCE0.TON2.ET, kTime),           // 81
    value_entry(RES0__INSTANCE0.TON2.STATE, kSint),        // 82
    value_entry(RES0__INSTANCE0.TON2.PREV_IN, kBool),      // 83
    value_entry(RES0__INSTANCE0.TON2.CURRENT_TIME, kTime), // 84
    value_entry(RES0__INSTANCE0.TON2.START_TIME, kTime),   // 85
    value_entry(RES0__INSTANCE0.TON3.EN, kBool),           // 86
    value_entry(RES0__INSTANCE0.TON3.ENO, kBool),          // 87
    value_entry(RES0__INSTANCE0.TON3.IN, kBool),           // 88
    value_entry(RES0__INSTANCE0.TON3.PT, kTime),           // 89
    value_entry(RES0__INSTANCE0.TON3.Q, kBool),            // 90
    value_entry(RES0__INSTANCE0.TON3.ET, kTime),           // 91
    value_entry(RES0__INSTANCE0.TON3.STATE, kSint),        // 92
    value_entry(RES0__INSTANCE0.TON3.PREV_IN, kBool),      // 93
    value_entry(RES0__INSTANCE0.TON3.CURRENT_TIME, kTime), // 94
    value_entry(RES0__INSTANCE0.TON3.START_TIME, kTime),   // 95
    value_entry(RES0__INSTANCE0.TON4.EN, kBool),           // 96
    value_entry(RES0__INSTANCE0.TON4.ENO, kBool),          // 97
    value_entry(RES0__INSTANCE0.TON4.IN, kBool),           // 98
    value_entry(RES0__INSTANCE0.TON4.PT, kTime),           // 99
    value_entry(RES0__INSTANCE0.TON4.Q, kBool),            // 100
    value_entry(RES0__INSTANCE0.TON4.ET, kTime),           // 101
    value_entry(RES0__INSTANCE0.TON4.STATE, kSint),        // 102
    value_entry(RES0__INSTANCE0.TON4.PREV_IN, kBool),      // 103
    value_entry(RES0__INSTANCE0.TON4.CURRENT_TIME, kTime), // 104
    value_entry(RES0__INSTANCE0.TON4.START_TIME, kTime),   // 105
    value_entry(RES0__INSTANCE0.TON5.EN, kBool),           // 106
    value_entry(RES0__INSTANCE0.TON5.ENO, kBool),          // 107
    value_entry(RES0__INSTANCE0.TON5.IN, kBool),           // 108
    value_entry(RES0__INSTANCE0.TON5.PT, kTime),           // 109
    value_entry(RES0__INSTANCE0.TON5.Q, kBool),            // 110
    value_entry(RES0__INSTANCE0.TON5.ET, kTime),           // 111
    value_entry(RES0__INSTANCE0.TON5.STATE, kSint),        // 112
    value_entry(RES0__INSTANCE0.TON5.PREV_IN, kBool),      // 113
    value_entry(RES0__INSTANCE0.TON5.CURRENT_TIME, kTime), // 114
    value_entry(RES0__INSTANCE0.TON5.START_TIME, kTime),   // 115
    value_entry(RES0__INSTANCE0.R_TRIG0.EN, kBool),        // 116
    value_entry(RES0__INSTANCE0.R_TRIG0.ENO, kBool),       // 117
    value_entry(RES0__INSTANCE0.R_TRIG0.CLK, kBool),       // 118
    value_entry(RES0__INSTANCE0.R_TRIG0.Q, kBool),         // 119
    value_entry(RES0__INSTANCE0.R_TRIG0.M, kBool),         // 120
    value_entry(RES0__INSTANCE0.R_TRIG1.EN, kBool),        // 121
    value_entry(RES0__INSTANCE0.R_TRIG1.ENO, kBool),       // 122
    value_entry(RES0__INSTANCE0.R_TRIG1.CLK, kBool),       // 123
    value_entry(RES0__INSTANCE0.R_TRIG1.Q, kBool),         // 124
    value_entry(RES0__INSTANCE0.R_TRIG1.M, kBool),         // 125
    value_entry(RES0__INSTANCE0.R_TRIG2.EN, kBool),        // 126
    value_entry(RES0__INSTANCE0.R_TRIG2.ENO, kBool),       // 127
    value_entry(RES0__INSTANCE0.R_TRIG2.CLK, kBool),       // 128
    value_entry(RES0__INSTANCE0.R_TRIG2.Q, kBool),         // 129
    value_entry(RES0__INSTANCE0.R_TRIG2.M, kBool),         // 130
    value_entry(RES0__INSTANCE0.R_TRIG3.EN, kBool),        // 131
    value_entry(RES0__INSTANCE0.R_TRIG3.ENO, kBool),       // 132
    value_entry(RES0__INSTANCE0.R_TRIG3.CLK, kBool),       // 133
    value_entry(RES0__INSTANCE0.R_TRIG3.Q, kBool),         // 134
    value_entry(RES0__INSTANCE0.R_TRIG3.M, kBool),         // 135
    value_entry(RES0__INSTANCE0.R_TRIG4.EN, kBool),        // 136
    value_entry(RES0__INSTANCE0.R_TRIG4.ENO, kBool),       // 137
    value_entry(RES0__INSTANCE0.R_TRIG4.CLK, kBool),       // 138
    value_entry(RES0__INSTANCE0.R_TRIG4.Q, kBool),         // 139
    value_entry(RES0__INSTANCE0.R_TRIG4.M, kBool),         // 140
    value_entry(RES0__INSTANCE0.R_TRIG5.EN, kBool),        // 141
    value_entry(RES0__INSTANCE0.R_TRIG5.ENO, kBool),       // 142
    value_entry(RES0__INSTANCE0.R_TRIG5.CLK, kBool),       // 143
    value_entry(RES0__INSTANCE0.R_TRIG5.Q, kBool),         // 144
    value_entry(RES0__INSTANCE0.R_TRIG5.M, kBool),         // 145
    value_entry(RES0__INSTANCE0.R_TRIG6.EN, kBool),        // 146
    value_entry(RES0__INSTANCE0.R_TRIG6.ENO, kBool),       // 147
    value_entry(RES0__INSTANCE0.R_TRIG6.CLK, kBool),       // 148
    value_entry(RES0__INSTANCE0.R_TRIG6.Q, kBool),         // 149
    value_entry(RES0__INSTANCE0.R_TRIG6.M, kBool),         // 150
    value_entry(RES0__INSTANCE0.R_TRIG7.EN, kBool),        // 151
    value_entry(RES0__INSTANCE0.R_TRIG7.ENO, kBool),       // 152
    value_entry(RES0__INSTANCE0.R_TRIG7.CLK, kBool),       // 153
    value_entry(RES0__INSTANCE0.R_TRIG7.Q, kBool),         // 154
    value_entry(RES0__INSTANCE0.R_TRIG7.M, kBool),         // 155
    value_entry(RES0__INSTANCE0.TMPW0, kUint),             // 156
    value_entry(RES0__INSTANCE0.TMPW1, kUint),             // 157
};

} // namespace korvel1::debugger

namespace {

constexpr uint32_t kRows = sizeof(dbg::dbgvardsc) / sizeof(dbg::dbgvardsc[0]);
static_assert(kRows == 158);
static_assert(count_code(dbg::dbgvardsc, kRows, kBool) == 122);
static_assert(count_code(dbg::dbgvardsc, kRows, kTime) == 24);
static_assert(count_code(dbg::dbgvardsc, kRows, kUint) == 6);
static_assert(count_code(dbg::dbgvardsc, kRows, kSint) == 6);
static_assert(sum_sizes(dbg::dbgvardsc, kRows) == dbg::kDebugBufferCapacity);

// ---- The active table -------------------------------------------------------------
// The traversals only read entries; the table is handed to them without
// const because the visiting functions of the interface take plain pointers.
constinit dbg::VariableTable application_table{const_cast<dbgvardsc_t *>(dbg::dbgvardsc), kRows};

// Set by tests while no traversal runs; read by every traversal.
constinit dbg::VariableTable test_table{nullptr, 0};
std::atomic<const dbg::VariableTable *> active{&application_table};

} // namespace

namespace korvel1::debugger {

VariableTable active_table() { return *active.load(std::memory_order_acquire); }

uint32_t table_capacity(const dbgvardsc_t *entries, uint32_t count) {
    return sum_sizes(entries, count);
}

CellPlaces cell_places(const dbgvardsc_t &entry) {
    auto *cell = static_cast<uint8_t *>(entry.cell);
    const iec::CellKind kind = iec::cell_kind(entry.type_code);
    if (kind == iec::CellKind::None) return {nullptr, nullptr, nullptr, kind};
    const CellLayout &layout = kLayouts[entry.type_code % iec::kKindStride];
    if (kind == iec::CellKind::Value) return {cell + layout.value_cell_flags, cell, cell, kind};
    void *target = nullptr;
    std::memcpy(&target, cell, sizeof target); // value_ptr, whatever its pointee type
    return {cell + layout.ref_cell_flags, cell + layout.ref_cell_forced, target, kind};
}

bool testing::use_table(dbgvardsc_t *entries, uint32_t count) {
    if (table_capacity(entries, count) > kDebugBufferCapacity) return false;
    active.store(&application_table, std::memory_order_release);
    test_table = VariableTable{entries, count};
    active.store(&test_table, std::memory_order_release);
    return true;
}

void testing::use_application_table() {
    active.store(&application_table, std::memory_order_release);
}

} // namespace korvel1::debugger

extern "C" {

KORVEL1_API void __for_each_variable_do(void (*visit)(dbgvardsc_t *)) {
    const dbg::VariableTable table = dbg::active_table();
    for (uint32_t index = 0; index < table.count; ++index) {
        if (table.entries[index].type_code != iec::kSkippedCode) visit(&table.entries[index]);
    }
}

KORVEL1_API void *UnpackVar(dbgvardsc_t *entry, void **real_out, uint8_t *flags_out) {
    *flags_out = 0;
    const dbg::CellPlaces places = dbg::cell_places(*entry);
    if (places.flags == nullptr) return *real_out;
    const uint8_t flags = iec::load_flags(*places.flags);
    *real_out = places.real_value;
    switch (places.kind) {
    case iec::CellKind::Value:
        *flags_out = flags;
        return places.real_value;
    case iec::CellKind::OutputReference:
        *flags_out = flags | iec::OUTPUT_FLAG;
        break;
    default:
        *flags_out = flags;
        break;
    }
    return (flags & iec::FORCE_FLAG) != 0 ? places.forced_store : places.real_value;
}

KORVEL1_API void GetRetainSizeIterator(dbgvardsc_t *entry) {
    void *real = nullptr;
    uint8_t flags = 0;
    UnpackVar(entry, &real, &flags);
    if ((flags & iec::RETAIN_FLAG) != 0) retain_size += iec::type_size(entry->type_code);
}

KORVEL1_API uint32_t GetRetainSize(void) {
    retain_size = 0;
    __for_each_variable_do(GetRetainSizeIterator);
    return retain_size;
}

} // extern "C"
