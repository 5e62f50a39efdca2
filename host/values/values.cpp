/*
 * Turns text into raw typed values and raw values back into text. parse_value() picks a parser by
 * type code; each parser checks the range before it writes bytes, and answers through success() or
 * failure(), so bad text comes back as a message. Plain numbers go through parse_integer(), text
 * with units through parse_duration_body(). A TIME is held as two 32-bit fields, seconds and
 * nanoseconds; time_from_ns() and time_ns() convert between that pair and one signed count. The
 * functions share no changing state.
 */
#include "values/values.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "values/catalogue.h"

namespace korvel1::host {

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

// The cast to unsigned char is needed because std::toupper() is undefined for a negative char. The
// length stays the same, so parse_time() can use a position found in the upper-case copy on the
// original text.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

ParsedValue failure(uint32_t type_code, std::string_view text, const char *expected) {
    ParsedValue result;
    result.error = "bad " + std::string(type_name(type_code)) + " value '" + std::string(text) +
                   "': expected " + expected;
    return result;
}

ParsedValue success(const RawValue &value) {
    ParsedValue result;
    result.ok = true;
    result.value = value;
    return result;
}

// A whole decimal integer, optionally signed; also 16#.. and 0x.. hex.
bool parse_integer(std::string_view text, int64_t &out) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    std::string digits;
    std::string up = upper(text);
    if (up.starts_with("16#")) {
        base = 16;
        up.erase(0, 3);
    } else if (up.starts_with("0X")) {
        base = 16;
        up.erase(0, 2);
    }
    // Underscores are dropped wherever they stand among the digits: "1_000" reads as 1000 and
    // "16#FF_FF" as 65535.
    for (char c : up)
        if (c != '_') digits.push_back(c);
    if (digits.empty()) return false;
    uint64_t magnitude = 0;
    const char *end = digits.data() + digits.size();
    // An unsigned target makes from_chars() refuse a second sign, so "--5" fails. The ptr check
    // refuses trailing text: "12ab" stops at the 'a' and is not taken as 12.
    auto [ptr, ec] = std::from_chars(digits.data(), end, magnitude, base);
    if (ec != std::errc() || ptr != end) return false;
    // The magnitude has to fit int64_t before the sign is applied, so that neither the cast nor
    // the negation overflows.
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// "1s500ms", "1.5s", "2h_30m": components of a number and a unit, in any
// order; the sum in ns, or false.
bool parse_duration_body(std::string_view body, int64_t &total) {
    // The first match wins, so MS must stand before M: otherwise "500MS" would match M and leave
    // an S with no number in front of it.
    static const struct {
        const char *unit;
        int64_t ns;
    } kUnits[] = {{"MS", 1000000},
                  {"US", 1000},
                  {"NS", 1},
                  {"D", 86400 * kNsPerSecond},
                  {"H", 3600 * kNsPerSecond},
                  {"M", 60 * kNsPerSecond},
                  {"S", kNsPerSecond}};
    std::string text = upper(body);
    std::erase(text, '_');
    if (text.empty()) return false;
    long double sum = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t number_start = pos;
        while (pos < text.size() &&
               (std::isdigit(static_cast<unsigned char>(text[pos])) || text[pos] == '.'))
            ++pos;
        if (pos == number_start) return false;
        const std::string number = text.substr(number_start, pos - number_start);
        if (std::count(number.begin(), number.end(), '.') > 1 || number == ".") return false;
        int64_t unit_ns = 0;
        for (const auto &u : kUnits) {
            if (text.compare(pos, std::strlen(u.unit), u.unit) == 0) {
                unit_ns = u.ns;
                pos += std::strlen(u.unit);
                break;
            }
        }
        // A number without a unit ends here, as the 5 in "1s5" does.
        if (unit_ns == 0) return false;
        // strtold, not stold: a number too large for long double answers
        // HUGE_VALL instead of throwing, and is refused below.
        const long double value = std::strtold(number.c_str(), nullptr);
        if (!std::isfinite(value)) return false;
        sum += value * static_cast<long double>(unit_ns);
        if (!std::isfinite(sum)) return false;
    }
    if (sum > static_cast<long double>(std::numeric_limits<int64_t>::max())) return false;
    // Adding a half before the cut rounds to the nearest nanosecond: "1.6ns" gives 2. The sum has
    // no sign here; parse_time() applies it afterwards.
    total = static_cast<int64_t>(sum + 0.5L);
    return true;
}

ParsedValue parse_bool(std::string_view text) {
    const std::string up = upper(text);
    RawValue value{kBoolCode, {}};
    if (up == "TRUE" || up == "1")
        value.bytes[0] = 1;
    else if (up == "FALSE" || up == "0")
        value.bytes[0] = 0;
    else
        return failure(kBoolCode, text, "TRUE, FALSE, 1 or 0");
    return success(value);
}

ParsedValue parse_time(std::string_view text) {
    const char *expected = "a duration such as T#1s500ms, T#-250ms or a plain count of ns";
    const std::string up = upper(text);
    int64_t ns = 0;
    if (up.starts_with("T#") || up.starts_with("TIME#")) {
        std::string_view body = text.substr(up.find('#') + 1);
        bool negative = false;
        // The minus is taken once, right after the prefix. The body itself knows no sign, so
        // "T#1s-5ms" is refused.
        if (!body.empty() && body[0] == '-') {
            negative = true;
            body.remove_prefix(1);
        }
        if (!parse_duration_body(body, ns)) return failure(kTimeCode, text, expected);
        if (negative) ns = -ns;
    } else if (!parse_integer(text, ns)) {
        return failure(kTimeCode, text, expected);
    }
    // tv_sec is a signed 32-bit count.
    if (ns / kNsPerSecond > std::numeric_limits<int32_t>::max() ||
        ns / kNsPerSecond < std::numeric_limits<int32_t>::min())
        return failure(kTimeCode, text, "a duration within +-68 years");
    return success(time_from_ns(ns));
}

ParsedValue parse_word(std::string_view text) {
    int64_t n = 0;
    if (!parse_integer(text, n) || n < -32768 || n > 65535)
        return failure(kWordCode, text, "a number 0..65535 (or -32768..-1)");
    RawValue value{kWordCode, {}};
    // -1 and 65535 are stored as the same two bytes, and format_plain() prints both as 65535.
    const auto bits = static_cast<uint16_t>(n);
    std::memcpy(value.bytes.data(), &bits, sizeof bits);
    return success(value);
}

ParsedValue parse_sint(std::string_view text) {
    int64_t n = 0;
    if (!parse_integer(text, n) || n < -128 || n > 127)
        return failure(kSintCode, text, "a number -128..127");
    RawValue value{kSintCode, {}};
    value.bytes[0] = static_cast<uint8_t>(static_cast<int8_t>(n));
    return success(value);
}

// Copies instead of casting the pointer: a byte array need not be aligned for an int32_t, and
// reading it as one would break the aliasing rules.
int32_t load_i32(const uint8_t *p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

RawValue raw_from_bytes(uint32_t type_code, const uint8_t *bytes) {
    RawValue value{type_code, {}};
    // value_size() must not exceed the eight bytes of the array. Bytes past that size stay zero,
    // which matters because RawValue's == compares all eight.
    std::memcpy(value.bytes.data(), bytes, value_size(type_code));
    return value;
}

int64_t time_ns(const RawValue &value) {
    // Seconds are widened first, as the product does not fit 32 bits. Fields of one sign simply
    // add up: seconds 0 and nanoseconds -250000000 give -250 ms.
    return static_cast<int64_t>(load_i32(value.bytes.data())) * kNsPerSecond +
           load_i32(value.bytes.data() + 4);
}

RawValue boolean_value(bool on) {
    RawValue value{kBoolCode, {}};
    value.bytes[0] = on ? 1 : 0;
    return value;
}

// The seconds in ns must fit a signed 32-bit count, as parse_time() checks before it calls; the
// cast does not check again.
RawValue time_from_ns(int64_t ns) {
    // Truncating division: a negative duration gets both fields zero or
    // negative, the form the library's own TIME arithmetic produces.
    const auto sec = static_cast<int32_t>(ns / kNsPerSecond);
    const auto nsec = static_cast<int32_t>(ns % kNsPerSecond);
    RawValue value{kTimeCode, {}};
    std::memcpy(value.bytes.data(), &sec, sizeof sec);
    std::memcpy(value.bytes.data() + 4, &nsec, sizeof nsec);
    return value;
}

bool truth(const RawValue &value) { return value.bytes[0] != 0; }

ParsedValue parse_value(uint32_t type_code, std::string_view text) {
    switch (type_code) {
    case kBoolCode:
        return parse_bool(text);
    case kTimeCode:
        return parse_time(text);
    case kWordCode:
        return parse_word(text);
    case kSintCode:
        return parse_sint(text);
    default: {
        ParsedValue result;
        result.error = "type code " + std::to_string(type_code) + " is not supported";
        return result;
    }
    }
}

std::string format_duration(int64_t ns) {
    // Zero needs its own answer: the loop below skips units that do not occur and would leave a
    // bare "T#".
    if (ns == 0) return "T#0s";
    std::string out = "T#";
    // Negating as unsigned gives the right magnitude even for the lowest int64_t, which has no
    // positive counterpart.
    uint64_t rest = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
    if (ns < 0) out += '-';
    static const struct {
        const char *unit;
        uint64_t ns;
    } kUnits[] = {{"h", 3600ull * 1000000000ull},
                  {"m", 60ull * 1000000000ull},
                  {"s", 1000000000ull},
                  {"ms", 1000000ull},
                  {"us", 1000ull},
                  {"ns", 1ull}};
    // 90000000000 ns is less than an hour, gives 1m, and leaves 30000000000 for 30s: T#1m30s.
    // There is no day unit, so a day prints as T#24h.
    for (const auto &u : kUnits) {
        if (rest >= u.ns) {
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, rest / u.ns).ptr;
            out.append(digits, end);
            out += u.unit;
            rest %= u.ns;
        }
    }
    return out;
}

std::string format_value(const RawValue &value) {
    switch (value.type_code) {
    case kBoolCode:
        return truth(value) ? "TRUE" : "FALSE";
    case kTimeCode:
        return format_duration(time_ns(value));
    default:
        return format_plain(value);
    }
}

std::string format_plain(const RawValue &value) {
    switch (value.type_code) {
    case kBoolCode:
        return truth(value) ? "1" : "0";
    case kTimeCode:
        return std::to_string(time_ns(value));
    case kWordCode: {
        uint16_t bits;
        std::memcpy(&bits, value.bytes.data(), sizeof bits);
        return std::to_string(bits);
    }
    case kSintCode:
        return std::to_string(static_cast<int8_t>(value.bytes[0]));
    default:
        return "?";
    }
}

} // namespace korvel1::host
