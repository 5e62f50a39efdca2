// The fills kept for a triggered capture before its trigger: a ring of
// frames of fixed capacity, its slots allocated once, the oldest frame
// overwritten when a new one comes to a full ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "collection/frame.h"

namespace korvel1::host {

// Frames a ring needs for pre_ms before a trigger at one fill per tick:
// the window's fills, the trigger's own and one to spare for a fill that
// arrives early. At least 2.
size_t capture_ring_capacity(int64_t pre_ms, uint64_t tick_ns);

class CaptureRing {
  public:
    explicit CaptureRing(size_t capacity);

    void push(const Frame &frame);
    void clear();
    size_t size() const { return count_; }
    size_t capacity() const { return slots_.size(); }
    // 0 is the oldest frame kept.
    const Frame &at(size_t n) const;
    // Frames pushed out of a full ring since the last clear().
    uint64_t overwritten() const { return overwritten_; }

  private:
    std::vector<Frame> slots_;
    size_t first_ = 0;
    size_t count_ = 0;
    uint64_t overwritten_ = 0;
};

} // namespace korvel1::host
