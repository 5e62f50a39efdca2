// The log rings' internal interface: their fixed sizes, for the LOGGER block,
// the tests and the benchmark, and one test seam. Everyone else logs through
// the exported LogMessage.
#pragma once

#include <cstdint>

#include "korvel1.h"

namespace korvel1::logs {

// One ring per level 0..3.
inline constexpr uint8_t kLevels = KORVEL1_LOG_LEVELS;
// Bytes of one ring; a power of two, so offsets wrap with a mask.
inline constexpr uint32_t kRingBytes = 16384;
// number, size, tick, seconds, nanoseconds: five 32-bit words after the message.
inline constexpr uint32_t kTrailerBytes = 20;
inline constexpr uint32_t kMaxMessageBytes = KORVEL1_LOG_MESSAGE_MAX;

static_assert((kRingBytes & (kRingBytes - 1)) == 0);
// The largest message's record stays one byte smaller than the ring.
static_assert(kMaxMessageBytes == kRingBytes - kTrailerBytes - 1);

namespace testing {
// Where level's next record begins, 0..kRingBytes - 1; 0 for a level without a ring.
uint32_t write_offset(uint8_t level);

// Points inside LogMessage at which a test may hold a writer, to let other
// writers overtake it: after its reservation, and after its message bytes
// (before its trailer). The hook runs on the writing thread; null removes it.
enum class WriteStage { Reserved, MessageStored };
using WriteHook = void (*)(WriteStage stage);
void set_write_hook(WriteHook hook);
} // namespace testing

} // namespace korvel1::logs
