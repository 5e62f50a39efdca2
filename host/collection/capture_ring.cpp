/*
 * Keeps the newest frames in a fixed circle of slots: first_ marks the oldest, and count_ grows
 * until the ring is full.
 */
#include "collection/capture_ring.h"

#include <algorithm>

namespace korvel1::host {

size_t capture_ring_capacity(int64_t pre_ms, uint64_t tick_ns) {
    if (tick_ns == 0) tick_ns = 1000000;
    const uint64_t pre_ns = static_cast<uint64_t>(std::max<int64_t>(pre_ms, 0)) * 1000000u;
    // Rounds up: 10 ms at a 3 ms tick gives 4, plus 2 makes 6.
    return static_cast<size_t>((pre_ns + tick_ns - 1) / tick_ns) + 2;
}

CaptureRing::CaptureRing(size_t capacity) : slots_(std::max<size_t>(capacity, 1)) {}

void CaptureRing::push(const Frame &frame) {
    if (count_ < slots_.size()) {
        slots_[(first_ + count_) % slots_.size()] = frame;
        ++count_;
        return;
    }
    // Copy-assigning into a used slot reuses its value storage.
    slots_[first_] = frame;
    first_ = (first_ + 1) % slots_.size();
    ++overwritten_;
}

void CaptureRing::clear() {
    first_ = count_ = 0;
    overwritten_ = 0;
}

// Needs n < size(); beyond that the modulo still lands on some slot, stale or repeated.
const Frame &CaptureRing::at(size_t n) const { return slots_[(first_ + n) % slots_.size()]; }

} // namespace korvel1::host
