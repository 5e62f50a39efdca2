// The catalogue's names, indices and type codes are korvel1_variables.h's,
// which the build writes from the library's own layout table; only the roles
// are the host's view of them.
#include "values/catalogue.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <iterator>

#include "values/near_names.h"

namespace korvel1::host {

namespace {

// One row of the table as the header's macro list supplies it, before build() adds an index and a
// role.
struct Entry {
    const char *name;
    uint32_t type_code;
};

// The macro drops the index and keeps name and code, so an entry's position is its index. The list
// must therefore stay in index order without gaps.
constexpr Entry kEntries[] = {
#define KORVEL1_CATALOGUE_ENTRY(index, ident, name, code) {name, code},
    KORVEL1_FOR_EACH_VARIABLE(KORVEL1_CATALOGUE_ENTRY)
#undef KORVEL1_CATALOGUE_ENTRY
};
// Code elsewhere checks an index against kVariableCount, or sizes a table by it, and then indexes
// the catalogue directly. A count that differs from the table would make those accesses run past
// an end.
static_assert(std::size(kEntries) == kVariableCount);

// Whether name is stem followed by digits only (IN08 for IN, not IN12_RELEASED).
bool numbered(std::string_view name, std::string_view stem) {
    // The size test is needed because all_of is true for an empty range; without it, plain "IN"
    // would count as numbered.
    if (!name.starts_with(stem) || name.size() == stem.size()) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// IN00..IN13 and INW0..INW1 are the inputs, OUT00..OUT09 and OUTW0..OUTW1 the
// outputs, STEP1..STEP8 the step latches, names with a dot the block fields.
Role role_of(std::string_view name) {
    // The dot is tested first, so a block field gets its role whatever its block is called. INW0
    // needs a stem of its own below, since the W after IN is no digit.
    if (name.find('.') != std::string_view::npos) return Role::BlockField;
    if (numbered(name, "IN") || numbered(name, "INW")) return Role::Input;
    if (numbered(name, "OUT") || numbered(name, "OUTW")) return Role::Output;
    if (numbered(name, "STEP")) return Role::StepLatch;
    return Role::Internal;
}

std::vector<Variable> build() {
    std::vector<Variable> all;
    // The size before each insertion is the index of the new entry: 0 for the first, 1 for the
    // second.
    for (const Entry &entry : kEntries)
        all.push_back(
            {static_cast<uint32_t>(all.size()), entry.name, entry.type_code, role_of(entry.name)});
    return all;
}

bool same_letter(char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) ==
           std::toupper(static_cast<unsigned char>(y));
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_letter);
}

// Glob matching of '*' and '?' by backtracking to the last star: linear in
// practice for names this short.
bool fits_pattern(std::string_view name, std::string_view pattern) {
    // star is the position of the last '*' and resume the place in the name where its match ends
    // for now. On a mismatch the star swallows one more character and matching restarts after it.
    // With "*1" against "STEP11", the first 1 uses up the pattern while a character is left, so
    // the star takes "STEP1" and the last 1 fits.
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
    // Stars left over match nothing at all, so "STEP1*" fits STEP1 too.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace

const std::vector<Variable> &catalogue() {
    // Built on the first call and kept until the program ends, so references and string views into
    // it stay valid. C++ runs this initialisation once, even when threads arrive together.
    static const std::vector<Variable> table = build();
    return table;
}

std::optional<uint32_t> find_variable(std::string_view name) {
    uint32_t index = 0;
    const char *end = name.data() + name.size();
    // A leading digit decides that the word is an index; it is not tried as a name afterwards.
    // "12AB" is refused because the conversion stops before the end.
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
    // Walking the catalogue from the front is what gives the result its ascending order.
    for (const Variable &v : catalogue())
        if (fits_pattern(v.name, pattern)) found.push_back(v.index);
    return found;
}

// The VCD writer takes both its signal widths and the number of bytes it copies from here, so a
// further type code needs a case here as well as in type_name().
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
    // The widths are minimums: a name over 18 characters pushes the type to the right. The buffer
    // size caps the line at 95 characters.
    std::snprintf(text, sizeof text, "%5u  %-18s %-5s", v.index, v.name.c_str(),
                  type_name(v.type_code));
    return text;
}

// The set comes out in ascending index, the order that VcdWriter::declare() asks for.
std::vector<uint32_t> default_trace_set() {
    std::vector<uint32_t> set;
    for (const Variable &v : catalogue())
        if (v.role == Role::Output || v.role == Role::StepLatch) set.push_back(v.index);
    return set;
}

} // namespace korvel1::host
