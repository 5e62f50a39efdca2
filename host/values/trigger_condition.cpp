/*
 * Parses the condition that starts a capture, evaluates it against two successive fills and reads
 * the options of the capture command. A condition is split into words, cut into terms at each
 * "and" or "or", and stored as alternatives whose terms must all hold. The text() methods turn
 * that structure back into the written form. Parse errors travel upwards as plain strings, from a
 * single term to the whole command.
 */
#include "values/trigger_condition.h"

#include <algorithm>
#include <cctype>

#include "values/catalogue.h"
#include "values/command_words.h"

namespace korvel1::host {

namespace {

// Decides by the type of the first argument, which is the live value; the second is the value
// written in the condition.
bool same(const RawValue &a, const RawValue &b) {
    // A BOOL byte other than 0 and 1 still reads as TRUE.
    if (a.type_code == kBoolCode) return truth(a) == truth(b);
    return a == b;
}

struct ParsedTerm {
    bool ok = false;
    TriggerTerm term;
    std::string error;
};

ParsedTerm failed(std::string error) {
    ParsedTerm parsed;
    parsed.error = std::move(error);
    return parsed;
}

ParsedTerm parse_edge(TriggerKind kind, const std::vector<std::string> &words) {
    const char *verb = kind == TriggerKind::Rise ? "rise" : "fall";
    if (words.size() != 2)
        return failed(std::string("'") + verb + "' takes one variable: " + verb + " NAME");
    const ParsedVariables parsed = parse_variables({words[1]});
    if (!parsed.ok) return failed(parsed.error);
    // The catalogue is in index order, so a debug index is also the position in it.
    const Variable &v = catalogue()[parsed.indices[0]];
    if (v.type_code != kBoolCode)
        return failed(std::string("'") + verb + "' needs a BOOL variable; " + v.name + " is " +
                      type_name(v.type_code));
    ParsedTerm result;
    result.ok = true;
    result.term.kind = kind;
    result.term.index = parsed.indices[0];
    return result;
}

// Needs at least one word; parse_trigger refuses an empty term before it calls this.
ParsedTerm parse_term(const std::vector<std::string> &words) {
    if (words[0] == "rise") return parse_edge(TriggerKind::Rise, words);
    if (words[0] == "fall") return parse_edge(TriggerKind::Fall, words);
    std::string joined;
    for (const std::string &w : words)
        joined += w;
    const size_t not_equal = joined.find("!=");
    const bool negated = not_equal != std::string::npos;
    // Dropping the '!' leaves an ordinary assignment that parse_assignment can read: "OUTW0 != 0"
    // is joined to "OUTW0!=0" and becomes "OUTW0=0", with negated keeping the difference.
    if (negated) joined.erase(not_equal, 1);
    if (joined.find('=') == std::string::npos) {
        // The message shows the words with their blanks, not the joined form, so that people
        // recognise what they typed.
        std::string written;
        for (const std::string &w : words)
            written += (written.empty() ? "" : " ") + w;
        return failed("bad condition '" + written +
                      "': write NAME=VALUE, NAME!=VALUE, rise NAME or fall NAME");
    }
    const ParsedAssignment parsed = parse_assignment(joined);
    if (!parsed.ok) return failed(parsed.error);
    ParsedTerm result;
    result.ok = true;
    result.term.kind = negated ? TriggerKind::NotEqual : TriggerKind::Equal;
    result.term.index = parsed.assignment.index;
    result.term.value = parsed.assignment.value;
    return result;
}

std::string lowercase(std::string word) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char may hold for bytes from 0x80 on.
    for (char &c : word)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
}

bool is_joiner(const std::string &word) {
    const std::string lower = lowercase(word);
    return lower == "and" || lower == "or";
}

ParsedTrigger refused(std::string error) {
    ParsedTrigger parsed;
    parsed.error = std::move(error);
    return parsed;
}

} // namespace

std::string TriggerTerm::text() const {
    const std::string &name = catalogue()[index].name;
    switch (kind) {
    case TriggerKind::Rise:
        return "rise " + name;
    case TriggerKind::Fall:
        return "fall " + name;
    case TriggerKind::NotEqual:
        return name + "!=" + format_value(value);
    case TriggerKind::Equal:
        break;
    }
    return name + "=" + format_value(value);
}

// Only edges look at previous: FALSE then TRUE is a rise, TRUE then TRUE is not, and a null
// previous gives no edge. Equal and NotEqual test the current value alone, so they can hold in the
// very first fill.
bool TriggerTerm::holds(const RawValue *previous, const RawValue &current) const {
    switch (kind) {
    case TriggerKind::Equal:
        return same(current, value);
    case TriggerKind::NotEqual:
        return !same(current, value);
    case TriggerKind::Rise:
        return previous && !truth(*previous) && truth(current);
    case TriggerKind::Fall:
        return previous && truth(*previous) && !truth(current);
    }
    return false;
}

std::string TriggerCondition::text() const {
    std::string out;
    for (const std::vector<TriggerTerm> &all : alternatives) {
        if (!out.empty()) out += " or ";
        // No brackets are needed, since "and" binds tighter; parsing this text groups the terms
        // the same way.
        for (size_t n = 0; n < all.size(); ++n)
            out += (n ? " and " : "") + all[n].text();
    }
    return out;
}

std::vector<uint32_t> TriggerCondition::indices() const {
    std::vector<uint32_t> out;
    for (const std::vector<TriggerTerm> &all : alternatives)
        for (const TriggerTerm &term : all)
            out.push_back(term.index);
    // unique removes only neighbouring duplicates, hence the sort first: 5, 2, 5 becomes 2, 5, 5
    // and then 2, 5.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Without alternatives the condition never holds, but an alternative without terms would hold in
// every fill, because all_of is true for an empty range. parse_trigger therefore never returns
// one.
bool TriggerCondition::holds(const ValueLookup &previous, const ValueLookup &current) const {
    return std::any_of(alternatives.begin(), alternatives.end(), [&](const auto &all) {
        return std::all_of(all.begin(), all.end(), [&](const TriggerTerm &term) {
            const RawValue *now = current(term.index);
            // A variable that the current fill does not carry fails its term, even a NotEqual one.
            // The fills must carry everything that indices() lists for the condition to be judged
            // in full.
            return now && term.holds(previous(term.index), *now);
        });
    });
}

ParsedTrigger parse_trigger(std::string_view text) {
    const std::vector<std::string> words = split_words(text);
    if (words.empty())
        return refused("a capture needs a condition: NAME=VALUE, NAME!=VALUE, rise NAME or "
                       "fall NAME, joined by 'and' / 'or'");
    ParsedTrigger result;
    // The first alternative exists from the start, so that back() below is valid for the first
    // term.
    result.condition.alternatives.emplace_back();
    std::vector<std::string> term_words;
    // Runs one pass beyond the last word, because the end of the text closes a term just as a
    // joiner does.
    for (size_t n = 0; n <= words.size(); ++n) {
        if (n < words.size() && !is_joiner(words[n])) {
            term_words.push_back(words[n]);
            continue;
        }
        // Catches a joiner at the start, at the end or next to another one. In the pass beyond the
        // end the culprit is the last word: "STEP1=TRUE and" blames "and".
        if (term_words.empty())
            return refused("bad condition '" + std::string(trim(text)) + "': '" +
                           (n < words.size() ? words[n] : words.back()) +
                           "' needs a condition on each side");
        const ParsedTerm term = parse_term(term_words);
        if (!term.ok) return refused(term.error);
        result.condition.alternatives.back().push_back(term.term);
        term_words.clear();
        // "and" keeps adding to the current alternative, "or" opens the next. "rise STEP5 and
        // OUT00=TRUE or OUTW0!=0" gives one alternative of two terms and one of a single term.
        if (n < words.size() && lowercase(words[n]) == "or")
            result.condition.alternatives.emplace_back();
    }
    result.ok = true;
    return result;
}

std::string CaptureSettings::files_text() const {
    if (vcd_path.empty()) return csv_path;
    if (csv_path.empty()) return vcd_path;
    return vcd_path + " and " + csv_path;
}

// Writes into settings as it goes, so after a false return they may be partly changed and should
// not be used.
bool parse_capture_words(const std::vector<std::string> &words, CaptureSettings &settings,
                         std::string &error) {
    std::string condition;
    size_t n = 0;
    for (; n < words.size() && !words[n].starts_with("--"); ++n)
        condition += (condition.empty() ? "" : " ") + words[n];
    // With no words before the first option the condition is empty, and parse_trigger supplies the
    // error for it.
    const ParsedTrigger trigger = parse_trigger(condition);
    if (!trigger.ok) {
        error = trigger.error;
        return false;
    }
    settings.condition = trigger.condition;
    // The paths are cleared so that the check at the end sees only files named in these words.
    // pre_ms and post_ms are left alone: the caller's values stand when their options are absent.
    settings.vcd_path.clear();
    settings.csv_path.clear();
    // Options come in pairs of name and value; when one is repeated, the later value wins.
    for (; n < words.size(); n += 2) {
        const std::string &option = words[n];
        if (n + 1 >= words.size()) {
            error = option + " needs a value";
            return false;
        }
        const std::string &value = words[n + 1];
        if (option == "--vcd") {
            settings.vcd_path = value;
        } else if (option == "--csv") {
            settings.csv_path = value;
        } else if (option == "--pre" || option == "--post") {
            int64_t &ms = option == "--pre" ? settings.pre_ms : settings.post_ms;
            // A bare number counts seconds here, unlike the times that start a scenario line:
            // "--pre 2" gives 2000 ms, "--pre 500ms" gives 500.
            if (!parse_milliseconds(value, 1000, ms)) {
                error = option;
                error += " '" + value + "': expected a time such as 500ms or 2s";
                return false;
            }
        } else {
            error = "unknown capture option '" + option + "' (--pre, --post, --vcd, --csv)";
            return false;
        }
    }
    if (settings.vcd_path.empty() && settings.csv_path.empty()) {
        error = "a capture needs --vcd FILE or --csv FILE: where the window is written";
        return false;
    }
    return true;
}

} // namespace korvel1::host
