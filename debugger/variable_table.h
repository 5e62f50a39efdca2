// The debugger's internal view of the variable table: the application's
// table, where the debugger reaches into a cell, and the table that every
// traversal currently works on.
//
// The traversals and RegisterDebugVariable never name dbgvardsc directly;
// they ask for the active table. In the library that is always dbgvardsc.
// Tests install tables of their own (reference cells, strings, skipped
// entries: kinds the application does not have) through the testing seam.
#pragma once

#include <cstdint>

#include "iec/cells.h"
#include "korvel1.h"

namespace korvel1::debugger {

// Entries of the application's table, and the sum of their sizes: the
// capacity of debug_buffer, since a fill writes each entry at most once and
// never more than its size.
inline constexpr uint32_t kApplicationVariableCount = 158;
inline constexpr uint32_t kDebugBufferCapacity = 332;

// One entry per debug index, pointing into RES0__INSTANCE0. Constant; the
// cells it points to are not.
extern const dbgvardsc_t (&dbgvardsc)[kApplicationVariableCount];

struct VariableTable {
    dbgvardsc_t *entries;
    uint32_t count;
};

// The table that the traversals, RegisterDebugVariable and
// ResetDebugVariables use. Any thread.
VariableTable active_table();

// Sum of the sizes of a table's entries (entries the traversal skips count 0).
uint32_t table_capacity(const dbgvardsc_t *entries, uint32_t count);

// Where the debugger reaches into an entry's cell. All null for a code above
// 59: such an entry has no cell the debugger may touch.
struct CellPlaces {
    uint8_t *flags;     // the cell's flags byte; change it only through iec/cells.h helpers
    void *forced_store; // value cell: its value; reference cells: forced_value
    void *real_value;   // value cell: its value; reference cells: what value_ptr points to
    iec::CellKind kind;
};
CellPlaces cell_places(const dbgvardsc_t &entry);

namespace testing {
// Makes every traversal and the host operations of the debugger work on
// entries[0..count) instead of dbgvardsc. Refused (false, nothing changes)
// when the entries' sizes add up to more than debug_buffer holds. Call it
// only while no traversal runs: with the PLC stopped, or from the thread
// that drives the traversals itself.
bool use_table(dbgvardsc_t *entries, uint32_t count);
// Back to dbgvardsc.
void use_application_table();
} // namespace testing

} // namespace korvel1::debugger
