// GetLogMessage over whatever the rings hold: records of any size, rings
// full of older inputs' bytes (and of messages forged to look like
// trailers), cursors at any offset, any level, number and buffer size.
// Every message whose record is still wholly in its ring must read back
// exactly; everything else may be refused, but no read or write may leave
// the rings or the caller's buffer.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "korvel1.h"
#include "logs/log_rings.h"

namespace {

namespace logs = korvel1::logs;
using Bytes = std::vector<uint8_t>;

constexpr char kTooBig[] = "Logging error : message too big";

// What each level has received since the last reset, oldest first.
std::array<std::vector<Bytes>, logs::kLevels> model;

void record(uint8_t level, Bytes message) { model[level].push_back(std::move(message)); }

// A message is intact while its record and every newer record fit the ring.
bool intact(uint8_t level, uint32_t number) {
    uint64_t behind = 0;
    for (size_t i = number; i < model[level].size(); ++i)
        behind += model[level][i].size() + logs::kTrailerBytes;
    return behind <= logs::kRingBytes;
}

void log(korvel1::fuzz::Input &in) {
    const uint8_t level = in.byte() % (logs::kLevels + 2);
    const uint8_t shape = in.byte();
    uint32_t size = 0;
    switch (shape % 4) {
    case 0:
        size = shape / 4;
        break;
    case 1:
        size = in.u16() % 1024;
        break;
    case 2:
        size = logs::kMaxMessageBytes - 2 + shape / 64;
        break; // 16361..16364
    default:
        size = in.u16() % (logs::kMaxMessageBytes + 40);
        break;
    }
    // The message is the input's bytes repeated, and may carry forged trailers.
    Bytes message(size);
    const Bytes pattern = in.bytes(1 + in.byte() % 64);
    for (uint32_t i = 0; i < size; ++i)
        message[i] = pattern.empty() ? 0 : pattern[i % pattern.size()];
    const int logged = LogMessage(level, reinterpret_cast<const char *>(message.data()), size);
    if (level >= logs::kLevels) return;
    if (size > logs::kMaxMessageBytes) {
        if (logged != 0) std::abort();
        record(0, Bytes(kTooBig, kTooBig + sizeof kTooBig));
        return;
    }
    if (logged != 1) std::abort();
    record(level, std::move(message));
}

void fetch(korvel1::fuzz::Input &in) {
    const uint8_t level = in.byte() % (logs::kLevels + 2);
    const uint8_t how = in.byte();
    const uint32_t count = level < logs::kLevels ? static_cast<uint32_t>(model[level].size()) : 0;
    uint32_t number = 0;
    if ((how & 3) == 0) {
        number = in.u32();
    } else if (count != 0) {
        number = count - 1 - in.byte() % count; // one of the received messages
    }
    const uint32_t max_size = (how & 4) != 0 ? in.u16() % (logs::kRingBytes + 64) : in.byte();
    // Exactly max_size bytes on the heap, so a copy past it is caught.
    std::vector<uint8_t> buffer(max_size);
    uint32_t tick = 0xCCCCCCCCu, seconds = 0xCCCCCCCCu, nanoseconds = 0xCCCCCCCCu;
    const uint32_t answer = GetLogMessage(level, number, reinterpret_cast<char *>(buffer.data()),
                                          max_size, &tick, &seconds, &nanoseconds);
    if (level >= logs::kLevels || number >= count) {
        if (answer != 0) std::abort();
        return;
    }
    if (!intact(level, number)) return;
    const Bytes &want = model[level][number];
    if (answer != want.size()) std::abort();
    const size_t copied = std::min<size_t>(max_size, want.size());
    if (copied != 0 && std::memcmp(buffer.data(), want.data(), copied) != 0) std::abort();
}

void reset() {
    ResetLogCount();
    for (auto &level : model)
        level.clear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    korvel1::fuzz::Input in(data, size);
    // The rings keep the bytes of earlier inputs: arbitrary ring contents
    // behind a fresh count.
    reset();
    for (int steps = 0; !in.empty() && steps < 64; ++steps) {
        switch (in.byte() % 8) {
        case 0:
            reset();
            break;
        case 1:
        case 2:
        case 3:
            log(in);
            break;
        default:
            fetch(in);
            break;
        }
        for (uint8_t level = 0; level < logs::kLevels; ++level) {
            if (GetLogCount(level) != model[level].size()) std::abort();
            if (logs::testing::write_offset(level) >= logs::kRingBytes) std::abort();
        }
    }
    return 0;
}
