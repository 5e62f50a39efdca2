// The capture's ring: sized from the window and the tick, it keeps the
// newest frames in order and never grows.
#include <gtest/gtest.h>

#include "collection/capture_ring.h"

namespace {

using namespace korvel1::host;

// The tick doubles as sequence number and, at 20 ms a tick, as time, so one number identifies a
// frame.
Frame frame(uint32_t tick) {
    Frame f;
    f.tick = tick;
    f.sequence = tick;
    // Widened before multiplying: in 32 bits the product would wrap from tick 215 on.
    f.time_ns = int64_t{tick} * 20000000;
    return f;
}

TEST(CaptureRing, ItsCapacityFollowsFromTheWindowAndTheTick) {
    EXPECT_EQ(capture_ring_capacity(500, 20000000), 27u) << "25 fills, the trigger's, one spare";
    EXPECT_EQ(capture_ring_capacity(510, 20000000), 28u) << "a part of a tick counts whole";
    // With an empty window the trigger's frame and the spare still need their places, so the
    // capacity never falls to 0 here.
    EXPECT_EQ(capture_ring_capacity(0, 20000000), 2u);
    EXPECT_EQ(capture_ring_capacity(1000, 1000000), 1002u);
}

TEST(CaptureRing, AFullRingDropsItsOldestFrameOnly) {
    CaptureRing ring(3);
    // Seven pushes into three places overwrite ticks 1 to 4 and leave 5, 6 and 7, with the oldest
    // at index 0.
    for (uint32_t tick = 1; tick <= 7; ++tick)
        ring.push(frame(tick));
    ASSERT_EQ(ring.size(), 3u);
    EXPECT_EQ(ring.capacity(), 3u);
    EXPECT_EQ(ring.overwritten(), 4u);
    for (size_t n = 0; n < 3; ++n)
        EXPECT_EQ(ring.at(n).tick, 5u + n);
    ring.clear();
    EXPECT_EQ(ring.size(), 0u);
    // After clear() the next frame must be found at index 0 again, wherever the earlier pushes had
    // stopped.
    ring.push(frame(9));
    EXPECT_EQ(ring.at(0).tick, 9u);
}

} // namespace
