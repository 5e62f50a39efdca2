// The debug variable table and its traversal: dbgvardsc, UnpackVar and the
// sum of the retained sizes.
//
// Sections: the application's table; the active table (the seam through
// which tests supply tables of their own); the exported operations. The
// cell layouts behind each type code are in the header, for the cycle's
// inline pass.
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
#include "iec/korvel1_layout.h"
#include "korvel1.h"

namespace iec = korvel1::iec;
namespace dbg = korvel1::debugger;

extern "C" {
// Written by GetRetainSize on the control thread before the PLC thread starts.
KORVEL1_API uint32_t retain_size;
}

namespace {

// ---- The application's table ------------------------------------------------------
// Expanded from the program's layout, so that the two cannot disagree. The
// entries are address constants: the compiler lays them out as initialised
// data, and nothing runs at load to fill them.
template <std::size_t... Index>
const dbgvardsc_t program_entries[sizeof...(Index)] = {
    {reinterpret_cast<uint8_t *>(&RES0__INSTANCE0) + iec::kKorvel1Layout[Index].offset,
     iec::kKorvel1Layout[Index].type_code}...};

template <std::size_t... Index>
constexpr const dbgvardsc_t (&program_table(std::index_sequence<Index...>))[sizeof...(Index)] {
    return program_entries<Index...>;
}

constexpr uint32_t count_code(uint32_t code) {
    uint32_t found = 0;
    for (const iec::CellLayout &cell : iec::kKorvel1Layout)
        found += cell.type_code == code ? 1 : 0;
    return found;
}

constexpr uint32_t sum_layout_sizes() {
    uint32_t sum = 0;
    for (const iec::CellLayout &cell : iec::kKorvel1Layout)
        sum += iec::type_size(cell.type_code);
    return sum;
}

constexpr bool all_value_cells() {
    for (const iec::CellLayout &cell : iec::kKorvel1Layout) {
        if (iec::cell_kind(cell.type_code) != iec::CellKind::Value) return false;
    }
    return true;
}

static_assert(iec::kKorvel1Layout.size() == dbg::kApplicationVariableCount);
static_assert(count_code(iec::kBoolCode) == 122);
static_assert(count_code(iec::kTimeCode) == 24);
static_assert(count_code(iec::kUintCode) == 6);
static_assert(count_code(iec::kSintCode) == 6);
static_assert(sum_layout_sizes() == dbg::kDebugBufferCapacity,
              "debug_buffer holds one fill of all");
static_assert(all_value_cells(), "the program declares value cells only");

constexpr uint32_t sum_sizes(const dbgvardsc_t *entries, uint32_t count) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (entries[i].type_code != iec::kSkippedCode) sum += iec::type_size(entries[i].type_code);
    }
    return sum;
}

} // namespace

namespace korvel1::debugger {

constinit const dbgvardsc_t (&dbgvardsc)[kApplicationVariableCount] =
    program_table(std::make_index_sequence<kApplicationVariableCount>{});

} // namespace korvel1::debugger

namespace {

// ---- The active table -------------------------------------------------------------
// The traversals only read entries; the table is handed to them without
// const because the visiting functions of the interface take plain pointers.
constinit dbg::VariableTable application_table{const_cast<dbgvardsc_t *>(dbg::dbgvardsc),
                                               dbg::kApplicationVariableCount};

// Set by tests while no traversal runs; read by every traversal.
constinit dbg::VariableTable test_table{nullptr, 0};
std::atomic<const dbg::VariableTable *> active{&application_table};

} // namespace

namespace korvel1::debugger {

VariableTable active_table() { return *active.load(std::memory_order_acquire); }

uint32_t table_capacity(const dbgvardsc_t *entries, uint32_t count) {
    return sum_sizes(entries, count);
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
