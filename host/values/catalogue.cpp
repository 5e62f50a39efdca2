// The catalogue is built once from the program's variable list and the field
// lists of its two block types, in the storage order of the program record:
// that order is what fixes each debug index.
#include "values/catalogue.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "values/near_names.h"

namespace korvel1::host {

namespace {

struct Field {
    const char *name;
    uint32_t type_code;
};

constexpr std::array<Field, 10> kTonFields{{{"EN", kBoolCode},
                                            {"ENO", kBoolCode},
                                            {"IN", kBoolCode},
                                            {"PT", kTimeCode},
                                            {"Q", kBoolCode},
                                            {"ET", kTimeCode},
                                            {"STATE", kSintCode},
                                            {"PREV_IN", kBoolCode},
                                            {"CURRENT_TIME", kTimeCode},
                                            {"START_TIME", kTimeCode}}};

constexpr std::array<Field, 5> kRTrigFields{{{"EN", kBoolCode},
                                             {"ENO", kBoolCode},
                                             {"CLK", kBoolCode},
                                             {"Q", kBoolCode},
                                             {"M", kBoolCode}}};

// Program variables 28..55, after the inputs, outputs and words.
constexpr std::array<const char *, 28> kInternalNames{
    "NOT_IN04",      "NOT_IN05",    "NOT_IN06",    "NOT_IN07",      "READY",         "SEQ_MODE",
    "OUT06_RESET",   "OUT06_SET",   "CYCLE_ON",    "IN12_RELEASED", "STOP_PENDING",  "T0_DONE",
    "STEP1",         "STEP2",       "T2_DONE",     "STEP3",         "STEP4",         "STEP5",
    "T4_DONE",       "STEP6",       "STEP7",       "STEP8",         "INHIBIT_CLEAR", "INHIBIT",
    "INHIBIT_LATCH", "BLINK_PULSE", "BLINK_RESET", "BLINK"};

std::string two_digits(int n) {
    return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10);
}

std::vector<Variable> build() {
    std::vector<Variable> all;
    auto add = [&all](std::string name, uint32_t code, Role role) {
        all.push_back({static_cast<uint32_t>(all.size()), std::move(name), code, role});
    };
    for (int i = 0; i <= 13; ++i)
        add("IN" + two_digits(i), kBoolCode, Role::Input);
    for (int i = 0; i <= 9; ++i)
        add("OUT" + two_digits(i), kBoolCode, Role::Output);
    add("INW0", kWordCode, Role::Input);
    add("INW1", kWordCode, Role::Input);
    add("OUTW0", kWordCode, Role::Output);
    add("OUTW1", kWordCode, Role::Output);
    for (const char *name : kInternalNames) {
        const bool step = std::string_view(name).starts_with("STEP");
        add(name, kBoolCode, step ? Role::StepLatch : Role::Internal);
    }
    for (int t = 0; t < 6; ++t)
        for (const Field &f : kTonFields)
            add("TON" + std::to_string(t) + "." + f.name, f.type_code, Role::BlockField);
    for (int r = 0; r < 8; ++r)
        for (const Field &f : kRTrigFields)
            add("R_TRIG" + std::to_string(r) + "." + f.name, f.type_code, Role::BlockField);
    add("TMPW0", kWordCode, Role::Internal);
    add("TMPW1", kWordCode, Role::Internal);
    return all;
}

bool same_letter(char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) ==
           std::toupper(static_cast<unsigned char>(y));
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_letter);
}

// Glob matching of '*' and '?' by backtracking to the last star: linear in
// practice for names this short.
bool fits_pattern(std::string_view name, std::string_view pattern) {
    size_t n = 0, p = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || same_letter(pattern[p], name[n]))) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace

const std::vector<Variable> &catalogue() {
    static const std::vector<Variable> table = build();
    return table;
}

std::optional<uint32_t> find_variable(std::string_view name) {
    uint32_t index = 0;
    const char *end = name.data() + name.size();
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) {
        // An index too large for 32 bits is out of range, not index 0.
        const auto [ptr, ec] = std::from_chars(name.data(), end, index);
        if (ptr != end) return std::nullopt;
        return ec == std::errc() && index < kVariableCount ? std::optional<uint32_t>(index)
                                                           : std::nullopt;
    }
    for (const Variable &v : catalogue())
        if (equal_ignoring_case(v.name, name)) return v.index;
    return std::nullopt;
}

std::string unknown_variable_message(std::string_view name) {
    std::vector<std::string_view> names;
    for (const Variable &v : catalogue())
        names.emplace_back(v.name);
    const std::string hint = did_you_mean(name, names);
    return "unknown variable '" + std::string(name) + "'" +
           (hint.empty() ? " (names as 'korvel1-host vars' lists them, e.g. IN08, TON0.PT, "
                           "R_TRIG3.M, or an index 0..157)"
                         : "; " + hint);
}

bool is_name_pattern(std::string_view word) {
    return word.find_first_of("*?") != std::string_view::npos;
}

std::vector<uint32_t> variables_matching(std::string_view pattern) {
    std::vector<uint32_t> found;
    for (const Variable &v : catalogue())
        if (fits_pattern(v.name, pattern)) found.push_back(v.index);
    return found;
}

uint32_t value_size(uint32_t type_code) {
    switch (type_code) {
    case kBoolCode:
    case kSintCode:
        return 1;
    case kWordCode:
        return 2;
    case kTimeCode:
        return 8;
    default:
        return 0;
    }
}

const char *type_name(uint32_t type_code) {
    switch (type_code) {
    case kBoolCode:
        return "BOOL";
    case kSintCode:
        return "SINT";
    case kWordCode:
        return "WORD";
    case kTimeCode:
        return "TIME";
    default:
        return "?";
    }
}

std::string variable_line(const Variable &v) {
    char text[96];
    std::snprintf(text, sizeof text, "%5u  %-18s %-5s", v.index, v.name.c_str(),
                  type_name(v.type_code));
    return text;
}

std::vector<uint32_t> default_trace_set() {
    std::vector<uint32_t> set;
    for (const Variable &v : catalogue())
        if (v.role == Role::Output || v.role == Role::StepLatch) set.push_back(v.index);
    return set;
}

} // namespace korvel1::host
