// Reads log messages back through the exported GetLogMessage, recording
// whether it wrote past the bytes it may use and into which outputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvel1.h"

namespace korvel1::test {

// Value the outputs and the unused buffer bytes hold before a call.
inline constexpr uint32_t kUntouched = 0xDEADBEEFu;
inline constexpr char kFiller = '~';

struct FetchedMessage {
    uint32_t result = 0;
    std::string copied;         // the first min(max_size, result) buffer bytes
    bool rest_untouched = true; // no byte beyond them changed
    uint32_t tick = kUntouched;
    uint32_t tv_sec = kUntouched;
    uint32_t tv_nsec = kUntouched;

    bool outputs_untouched() const {
        return tick == kUntouched && tv_sec == kUntouched && tv_nsec == kUntouched;
    }
};

inline FetchedMessage fetch_message(uint8_t level, uint32_t number, uint32_t max_size = 16384) {
    std::vector<char> buffer(static_cast<size_t>(max_size) + 64, kFiller);
    FetchedMessage fetched;
    fetched.result = GetLogMessage(level, number, buffer.data(), max_size, &fetched.tick,
                                   &fetched.tv_sec, &fetched.tv_nsec);
    const size_t copied = fetched.result < max_size ? fetched.result : max_size;
    fetched.copied.assign(buffer.data(), copied);
    for (size_t i = copied; i < buffer.size(); ++i) {
        if (buffer[i] != kFiller) fetched.rest_untouched = false;
    }
    return fetched;
}

// The newest message of a level, or a result of 0 when there is none.
inline FetchedMessage fetch_newest(uint8_t level, uint32_t max_size = 16384) {
    const uint32_t count = GetLogCount(level);
    if (count == 0) return FetchedMessage{};
    return fetch_message(level, count - 1, max_size);
}

} // namespace korvel1::test
