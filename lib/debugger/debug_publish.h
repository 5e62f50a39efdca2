// The debugger's operations on a given table. The exported functions apply
// them to dbgvardsc; tests apply them to tables of kinds the application
// does not have. Threads and contracts are those of the exported functions.
#pragma once

#include <cstdint>

#include "debugger/variable_table.h"
#include "korvel1.h"

namespace korvel1::debugger {

// RegisterDebugVariable: index counts within table.
void register_variable(VariableTable table, uint32_t index, void *forced);

// ResetDebugVariables.
void reset_variables(VariableTable table);

// __init_debug: the retained values are restored into table's entries. The
// retain store takes the retained size from GetRetainSize as always.
void init_debug(VariableTable table);

// __publish_debug. On dbgvardsc the cycle's inline pass runs; on any other
// table the exported iterators run over it, to the same effect.
void publish_debug(VariableTable table);

} // namespace korvel1::debugger
