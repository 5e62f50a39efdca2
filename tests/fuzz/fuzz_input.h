// Reads a fuzzer's input as a stream of small values; past the end every
// read answers zeros, so a target never has to check the length itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace korvel1::fuzz {

class Input {
  public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return position_ >= size_; }
    size_t remaining() const { return empty() ? 0 : size_ - position_; }

    uint8_t byte() { return empty() ? 0 : data_[position_++]; }

    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }

    uint32_t u32() {
        const uint32_t low = u16();
        return low | static_cast<uint32_t>(u16()) << 16;
    }

    // Up to count bytes, fewer when the input ends first.
    std::vector<uint8_t> bytes(size_t count) {
        const size_t taken = count < remaining() ? count : remaining();
        std::vector<uint8_t> out(data_ + position_, data_ + position_ + taken);
        position_ += taken;
        return out;
    }

    // Exactly count bytes: the input's, then zeros.
    void fill(void *destination, size_t count) {
        const std::vector<uint8_t> taken = bytes(count);
        std::memset(destination, 0, count);
        if (!taken.empty()) std::memcpy(destination, taken.data(), taken.size());
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t position_ = 0;
};

} // namespace korvel1::fuzz
