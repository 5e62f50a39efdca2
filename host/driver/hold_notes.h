// What a change did to one variable's hold, as a note for machine readers
// (JSON lines): a force, a set value, a release, a write that had its cycle.
// The model of holds (driver/holds.h) makes them as it applies a change.
#pragma once

#include <cstdint>

#include "collection/note.h"
#include "values/value_holds.h"
#include "values/write_once.h"

namespace korvel1::host {

// After the force or set went into holds.
Note force_note(uint32_t index, const Hold &hold, const HoldStamp &at);
Note set_note(uint32_t index, const Hold &hold, const HoldStamp &at);
// Before the release takes index out of holds (index must be forced).
Note release_note(const ValueHolds &holds, uint32_t index, bool restore, const HoldStamp &at);
// at: the fill at which the write ended.
Note write_note(const OneCycleWrite &write, const WriteOutcome &outcome, const HoldStamp &at);
// The warning for writes whose value stood longer than one cycle.
Note late_write_note(const WriteOutcome &outcome);

} // namespace korvel1::host
