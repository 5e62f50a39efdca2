// Reads one variable's visible value straight from the library's variable
// table, traced or not: what a force is about to replace, so that a release
// can put it back. Call it only where no cycle's program runs, on the debug
// thread while it holds a fill.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "driver/library_api.h"
#include "values/values.h"

namespace korvel1::host {

// Empty when the library does not export the table's operations or its
// table does not match the catalogue.
std::optional<RawValue> read_variable(const LibraryApi &api, uint32_t index);

// Which variables the application retains, by index: the flag that its
// initialisation sets. Runs that initialisation, so call it only on a
// library whose PLC never started in this process. Empty as read_variable.
std::optional<std::vector<bool>> read_retained_flags(const LibraryApi &api);

} // namespace korvel1::host
