// Reads one variable's visible value straight from the library's variable
// table, traced or not: what a force is about to replace, so that a release
// can put it back. Call it only where no cycle's program runs, on the debug
// thread while it holds a fill.
#pragma once

#include <cstdint>
#include <optional>

#include "driver/library_api.h"
#include "values/values.h"

namespace korvel1::host {

// Empty when the library does not export the table's operations or its
// table does not match the catalogue.
std::optional<RawValue> read_variable(const LibraryApi &api, uint32_t index);

} // namespace korvel1::host
