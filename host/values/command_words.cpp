/*
 * Turns typed text into checked values. split_words() and trim() cut the text up,
 * parse_assignment() and parse_variables() resolve names through the catalogue, and the remaining
 * functions deal with durations and the wording of an option error. Bad input is reported through
 * the return value. In the two parse results ok turns true just before the successful return, so
 * callers must test it before they use the other fields.
 */
#include "values/command_words.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "values/catalogue.h"
#include "values/near_names.h"

namespace korvel1::host {

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < text.size()) {
        // Runs of blanks are skipped as a whole. Blanks at the end of the text leave start equal
        // to pos, so no empty word is added.
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
            ++pos;
        const size_t start = pos;
        while (pos < text.size() && text[pos] != ' ' && text[pos] != '\t')
            ++pos;
        if (pos > start) words.emplace_back(text.substr(start, pos - start));
    }
    return words;
}

std::string_view trim(std::string_view text) {
    // The cast matters because isspace is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

ParsedAssignment parse_assignment(std::string_view token) {
    ParsedAssignment result;
    // The first '=' separates name and value, so any further one belongs to the value. "=TRUE" and
    // "IN08=" are both refused, as one side is empty.
    const size_t equals = token.find('=');
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == token.size()) {
        result.error =
            "'" + std::string(token) + "' is no assignment: write NAME=VALUE, e.g. IN08=TRUE";
        return result;
    }
    const std::string_view name = token.substr(0, equals);
    const auto index = find_variable(name);
    if (!index) {
        result.error = unknown_variable_message(name);
        return result;
    }
    const Variable &variable = catalogue()[*index];
    // The name has to be resolved first, because the variable's type decides how the value text is
    // read.
    const ParsedValue parsed = parse_value(variable.type_code, token.substr(equals + 1));
    if (!parsed.ok) {
        // "bad BOOL value 'x' for IN08: expected ..."
        const size_t colon = parsed.error.find("': ");
        // The search finds the quote that closes the bad value. The text up to and including it is
        // kept, the variable's name is inserted, and the rest follows from the colon on. A message
        // without that spot gets the name at its end.
        result.error = colon == std::string::npos
                           ? parsed.error + " for " + variable.name
                           : parsed.error.substr(0, colon + 1) + " for " + variable.name +
                                 parsed.error.substr(colon + 1);
        return result;
    }
    result.ok = true;
    result.assignment = {*index, parsed.value};
    return result;
}

namespace {

bool is_all(std::string_view word) {
    return word.size() == 3 && std::tolower(static_cast<unsigned char>(word[0])) == 'a' &&
           std::tolower(static_cast<unsigned char>(word[1])) == 'l' &&
           std::tolower(static_cast<unsigned char>(word[2])) == 'l';
}

// What one name of a list stands for; false with the error set when nothing.
bool resolve_name(std::string_view name, std::vector<uint32_t> &out, bool &one_by_name,
                  std::string &error) {
    // Stays false for "all" and for patterns, and turns true for a name or an index that picks out
    // one variable.
    one_by_name = false;
    if (is_all(name)) {
        for (const Variable &v : catalogue())
            out.push_back(v.index);
        return true;
    }
    if (is_name_pattern(name)) {
        // A pattern that fits nothing is an error, so a mistyped one cannot pass as an empty
        // selection.
        out = variables_matching(name);
        if (out.empty())
            error = "no variable matches '" + std::string(name) +
                    "' ('*' stands for any characters, '?' for one; korvel1-host vars lists the "
                    "names)";
        return !out.empty();
    }
    const auto index = find_variable(name);
    if (!index) {
        error = unknown_variable_message(name);
        return false;
    }
    out.push_back(*index);
    one_by_name = true;
    return true;
}

} // namespace

ParsedVariables parse_variables(const std::vector<std::string> &names) {
    ParsedVariables result;
    // Marks the indices already listed, which keeps each at its first mention. "STEP2,STEP*" puts
    // STEP2 first and then the other steps without repeating it.
    std::vector<bool> taken(kVariableCount, false);
    for (const std::string &word : names) {
        size_t start = 0;
        // The bound includes the size because start may stand just behind a final comma. For
        // "IN08," the second round sees an empty name at position 5, skips it and ends with start
        // at 6.
        while (start <= word.size()) {
            size_t comma = word.find(',', start);
            if (comma == std::string::npos) comma = word.size();
            const std::string_view name = std::string_view(word).substr(start, comma - start);
            start = comma + 1;
            if (name.empty()) continue;
            std::vector<uint32_t> found;
            bool one_by_name = false;
            // The names before the bad one are already in the result at this point, but ok is
            // still false.
            if (!resolve_name(name, found, one_by_name, result.error)) return result;
            for (uint32_t index : found) {
                // Recorded before the duplicate test, so a variable that a pattern brought in
                // earlier still counts as named. Repeated names appear here repeatedly.
                if (one_by_name) result.named.push_back(index);
                if (taken[index]) continue;
                taken[index] = true;
                result.indices.push_back(index);
            }
        }
    }
    result.ok = true;
    return result;
}

bool parse_milliseconds(std::string_view text, int64_t default_unit_ms, int64_t &out_ms) {
    // Takes digits and dots alone, so a sign leaves the count at 0 and "-5" is refused.
    size_t digits = 0;
    while (digits < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.'))
        ++digits;
    if (digits == 0) return false;
    double number = 0;
    const std::string number_text(text.substr(0, digits));
    try {
        size_t used = 0;
        number = std::stod(number_text, &used);
        // Catches a second dot: for "1.2.3" stod reads three of the five characters. A lone "." or
        // a number too large for a double makes it throw, which also ends in false.
        if (used != number_text.size()) return false;
    } catch (...) {
        return false;
    }
    const std::string_view unit = text.substr(digits);
    double unit_ms = 0;
    if (unit.empty())
        unit_ms = static_cast<double>(default_unit_ms);
    else if (unit == "ms")
        unit_ms = 1;
    else if (unit == "s")
        unit_ms = 1000;
    else if (unit == "min")
        unit_ms = 60000;
    else
        return false;
    const double ms = number * unit_ms;
    // The limit is checked before rounding, since llround has no defined result for a value that
    // does not fit. "1.5s" gives 1500, and "0.4ms" passes but rounds to 0.
    if (!std::isfinite(ms) || ms > static_cast<double>(kLongestTimeMs)) return false;
    out_ms = static_cast<int64_t>(std::llround(ms));
    return true;
}

std::string format_seconds(int64_t ns) {
    char text[32];
    // The third decimal is rounded, so 1999600000 ns print as "2.000 s".
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ns) / 1e9);
    return text;
}

std::string unknown_release_option(std::string_view word) {
    // Words without the two dashes, and the valid option itself, give an empty string, which
    // callers must read as no error.
    if (!word.starts_with("--") || word == "--restore") return "";
    const std::string hint = did_you_mean(word, {"--restore"});
    return "unknown option '" + std::string(word) + "' of release; " +
           (hint.empty() ? "its only option is --restore" : hint);
}

} // namespace korvel1::host
