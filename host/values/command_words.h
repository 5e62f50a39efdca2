// The small pieces of text that the command line, the scenario files and the
// console share: words, NAME=VALUE assignments and durations in ms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "values/values.h"

namespace korvel1::host {

// Splits at blanks (spaces and tabs); no quoting.
std::vector<std::string> split_words(std::string_view text);

std::string_view trim(std::string_view text);

struct Assignment {
    uint32_t index = 0;
    RawValue value;
};

struct ParsedAssignment {
    bool ok = false;
    Assignment assignment;
    std::string error;
};

// "IN08=TRUE", "TON0.PT=T#500ms": a known name and a value of its type.
ParsedAssignment parse_assignment(std::string_view token);

struct ParsedVariables {
    bool ok = false;
    std::vector<uint32_t> indices; // each once, in the order given
    std::vector<uint32_t> named;   // those given by their own name (not by a pattern or all)
    std::string error;
};

// A list of names, each one known, or patterns ("STEP*", "TON?.Q") that fit
// at least one name, or "all" for every variable; commas separate names as
// blanks do.
ParsedVariables parse_variables(const std::vector<std::string> &names);

// "release --restor IN10": the error for an option of release other than
// --restore, with the nearest. Empty when the word is no option.
std::string unknown_release_option(std::string_view word);

// The longest time the host accepts, about 292 years: every time it works
// with, counted in nanoseconds, still fits a signed 64-bit count.
inline constexpr int64_t kLongestTimeMs = INT64_MAX / 1000000;

// "500", "500ms", "1.5s", "2min": a non-negative duration in whole ms (a
// bare number counts default_unit_ms each), at most kLongestTimeMs. False
// for anything else.
bool parse_milliseconds(std::string_view text, int64_t default_unit_ms, int64_t &out_ms);

// A time in ns as seconds with three decimals: "1.520 s".
std::string format_seconds(int64_t ns);

} // namespace korvel1::host
