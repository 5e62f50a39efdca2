// Values of the catalogue's types as the debug buffer and RegisterDebugVariable
// carry them: raw little-endian bytes, parsed from and printed as text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel1::host {

// One value of a catalogue type: the bytes exactly as the library stores them.
struct RawValue {
    uint32_t type_code = 0;
    std::array<uint8_t, 8> bytes{};

    bool operator==(const RawValue &) const = default;
};

// Copies value_size(type_code) bytes from memory.
RawValue raw_from_bytes(uint32_t type_code, const uint8_t *bytes);

// A BOOL value.
RawValue boolean_value(bool on);

// A TIME value as one signed count of nanoseconds.
int64_t time_ns(const RawValue &value);
RawValue time_from_ns(int64_t ns);
// A BOOL reads TRUE for any non-zero byte.
bool truth(const RawValue &value);

// The outcome of parsing: a value, or an error that says what was wrong.
struct ParsedValue {
    bool ok = false;
    RawValue value;
    std::string error;
};

// BOOL: TRUE, FALSE, 1, 0 (any case). TIME: T#1s500ms / TIME#... with units
// d h m s ms us ns, or a plain count of ns. WORD: 0..65535 (16#FF and 0xFF
// too) or -32768..-1. SINT: -128..127.
ParsedValue parse_value(uint32_t type_code, std::string_view text);

// For people: TRUE/FALSE, T#1s500ms, numbers.
std::string format_value(const RawValue &value);
// For files: 0/1 for BOOL, plain ns for TIME, numbers.
std::string format_plain(const RawValue &value);
// IEC-style duration text of a count of nanoseconds: T#299ms999us999ns.
std::string format_duration(int64_t ns);

} // namespace korvel1::host
