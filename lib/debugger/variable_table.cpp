// The debug variable table and its traversal: dbgvardsc, UnpackVar and the
// sum of the retained sizes.
//
// Sections: the application's table; tables and their traversal (what the
// exported operations apply to dbgvardsc, and tests to tables of their own);
// the exported operations. The cell layouts behind each type code are in
// the header, for the cycle's inline pass.
//
// Threads: the table is constant. UnpackVar and the traversal take no lock;
// they run on the control thread at start and on the PLC thread in every
// cycle, while host threads may change a cell's flags byte (always through
// the atomic helpers of iec/cells.h) or its forced value.
#include "debugger/variable_table.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>

#include "iec/cells.h"
#include "iec/korvel1_layout.h"
#include "korvel1.h"
#include "retain/retain_store.h"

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

} // namespace

namespace korvel1::debugger {

constinit const dbgvardsc_t (&dbgvardsc)[kApplicationVariableCount] =
    program_table(std::make_index_sequence<kApplicationVariableCount>{});

// ---- Tables and their traversal -----------------------------------------------------

VariableTable application_table() {
    return {const_cast<dbgvardsc_t *>(dbgvardsc), kApplicationVariableCount};
}

uint32_t table_capacity(const dbgvardsc_t *entries, uint32_t count) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (entries[i].type_code != iec::kSkippedCode) sum += iec::type_size(entries[i].type_code);
    }
    return sum;
}

std::optional<VariableTable> table_of(dbgvardsc_t *entries, uint32_t count) {
    if (table_capacity(entries, count) > kDebugBufferCapacity) return std::nullopt;
    return VariableTable{entries, count};
}

void for_each_variable(VariableTable table, void (*visit)(dbgvardsc_t *)) {
    for (uint32_t index = 0; index < table.count; ++index) {
        if (table.entries[index].type_code != iec::kSkippedCode) visit(&table.entries[index]);
    }
}

uint32_t retained_size(VariableTable table) {
    retain_size = 0;
    for_each_variable(table, GetRetainSizeIterator);
    return retain_size;
}

} // namespace korvel1::debugger

// ---- The exported operations --------------------------------------------------------

extern "C" {

KORVEL1_API void __for_each_variable_do(void (*visit)(dbgvardsc_t *)) {
    dbg::for_each_variable(dbg::application_table(), visit);
}

KORVEL1_API void *UnpackVar(dbgvardsc_t *entry, void **real_out, uint8_t *flags_out) {
    const std::optional<dbg::Resolved> resolved = dbg::resolve(*entry);
    *flags_out = 0;
    if (!resolved) return *real_out;
    *real_out = resolved->real;
    *flags_out = resolved->flags;
    return resolved->visible;
}

KORVEL1_API void GetRetainSizeIterator(dbgvardsc_t *entry) {
    void *real = nullptr;
    uint8_t flags = 0;
    UnpackVar(entry, &real, &flags);
    if ((flags & iec::RETAIN_FLAG) != 0) retain_size += iec::type_size(entry->type_code);
}

KORVEL1_API uint32_t GetRetainSize(void) { return dbg::retained_size(dbg::application_table()); }

} // extern "C"

namespace {

// The retain store sizes its files with GetRetainSize. It sits below this
// table and does not reach up to it, so the table names the function to the
// store when the library loads, before any export can be called.
struct RetainedSizeNamed {
    RetainedSizeNamed() { korvel1::retain::take_retained_size_from(GetRetainSize); }
};
const RetainedSizeNamed retained_size_named;

} // namespace
