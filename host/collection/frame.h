// A frame: what the host keeps of one fill of the debug buffer. The debug
// thread copies the fill into a frame and hands the buffer back at once;
// everything that shows or records values works on frames, on threads of
// its own, so nothing it does can hold up the collection of fills.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "values/value_holds.h"
#include "values/values.h"

namespace korvel1::host {

// The traced and forced set that a fill was made with. It changes only
// between fills, so consecutive frames share one layout until it changes.
struct FrameLayout {
    std::vector<uint32_t> indices;        // traced and held together, ascending
    std::map<uint32_t, Holder> forced_by; // held by a force, and by whom
    std::map<uint32_t, Holder> set_by;    // held by a set value (under any force), and by whom

    bool is_forced(uint32_t index) const { return forced_by.count(index) > 0; }
};

struct Frame {
    uint64_t sequence = 0; // 1 for the first fill of the run
    uint32_t tick = 0;     // the tick of the cycle that filled the buffer
    // When the fill arrived, on the monotonic clock, in ns since the run
    // began: the cycle's real time (it trails the cycle's start by the
    // cycle's own work and the debug thread's wake-up, both small).
    int64_t time_ns = 0;
    std::shared_ptr<const FrameLayout> layout;
    std::vector<RawValue> values; // one per layout->indices entry

    // The value of a variable in this frame; null when the fill did not carry it.
    const RawValue *find(uint32_t index) const;
    const std::vector<uint32_t> &indices() const;
    bool is_forced(uint32_t index) const { return layout && layout->is_forced(index); }
};

// Frames are shared, read-only, between every consumer that takes them.
using FramePtr = std::shared_ptr<const Frame>;

} // namespace korvel1::host
