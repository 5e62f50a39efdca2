/*
 * Parses the condition and options of a capture, writes the condition back as text and tests it
 * against values. parse_capture_words splits the words at the first option and hands the front
 * part to parse_trigger, which sends rise and fall to parse_edge and reads the rest as an
 * assignment. The resulting TriggerCondition refers to its variable by catalogue index. Testing
 * keeps no state: the caller supplies the previous value on which the edges depend.
 */
#include "values/trigger_condition.h"

#include "values/catalogue.h"
#include "values/command_words.h"

namespace korvel1::host {

namespace {

bool same(const RawValue &a, const RawValue &b) {
    // A BOOL byte other than 0 and 1 still reads as TRUE.
    if (a.type_code == kBoolCode) return truth(a) == truth(b);
    return a == b;
}

ParsedTrigger failed(std::string error) {
    ParsedTrigger parsed;
    parsed.error = std::move(error);
    return parsed;
}

// A BOOL is required because holds reads edges through truth, which looks at the first byte alone:
// on a little-endian machine a WORD of 256 has a zero there and would count as FALSE.
ParsedTrigger parse_edge(TriggerKind kind, const std::vector<std::string> &words) {
    const char *verb = kind == TriggerKind::Rise ? "rise" : "fall";
    if (words.size() != 2)
        return failed(std::string("'") + verb + "' takes one variable: " + verb + " NAME");
    const ParsedVariables parsed = parse_variables({words[1]});
    if (!parsed.ok) return failed(parsed.error);
    const Variable &v = catalogue()[parsed.indices[0]];
    if (v.type_code != kBoolCode)
        return failed(std::string("'") + verb + "' needs a BOOL variable; " + v.name + " is " +
                      type_name(v.type_code));
    ParsedTrigger result;
    result.ok = true;
    result.condition.kind = kind;
    result.condition.index = parsed.indices[0];
    return result;
}

} // namespace

std::string TriggerCondition::text() const {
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

// Equal and NotEqual hold for as long as the current value fits, while an edge holds only in the
// fill where the change shows. The null test must come before previous is dereferenced.
bool TriggerCondition::holds(const RawValue *previous, const RawValue &current) const {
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

ParsedTrigger parse_trigger(std::string_view text) {
    const std::vector<std::string> words = split_words(text);
    if (words.empty())
        return failed("a capture needs a condition: NAME=VALUE, NAME!=VALUE, rise NAME or "
                      "fall NAME");
    if (words[0] == "rise") return parse_edge(TriggerKind::Rise, words);
    if (words[0] == "fall") return parse_edge(TriggerKind::Fall, words);
    std::string joined;
    for (const std::string &w : words)
        joined += w;
    const size_t not_equal = joined.find("!=");
    const bool negated = not_equal != std::string::npos;
    // Dropping the '!' turns OUTW0!=0 into OUTW0=0, so parse_assignment can read both forms;
    // negated remembers the difference.
    if (negated) joined.erase(not_equal, 1);
    if (joined.find('=') == std::string::npos)
        return failed("bad condition '" + std::string(trim(text)) +
                      "': write NAME=VALUE, NAME!=VALUE, rise NAME or fall NAME");
    const ParsedAssignment parsed = parse_assignment(joined);
    if (!parsed.ok) return failed(parsed.error);
    ParsedTrigger result;
    result.ok = true;
    result.condition.kind = negated ? TriggerKind::NotEqual : TriggerKind::Equal;
    result.condition.index = parsed.assignment.index;
    result.condition.value = parsed.assignment.value;
    return result;
}

// On false, settings may be half changed, since the condition is stored before the options are
// read. pre_ms and post_ms keep the caller's values unless given, while vcd_path is emptied so
// that an old path cannot satisfy the last check.
bool parse_capture_words(const std::vector<std::string> &words, CaptureSettings &settings,
                         std::string &error) {
    std::string condition;
    size_t n = 0;
    // For 'rise STEP5 --pre 500ms --vcd s5.vcd' the condition becomes 'rise STEP5' and n stops at
    // 2, the first option.
    for (; n < words.size() && !words[n].starts_with("--"); ++n)
        condition += (condition.empty() ? "" : " ") + words[n];
    const ParsedTrigger trigger = parse_trigger(condition);
    if (!trigger.ok) {
        error = trigger.error;
        return false;
    }
    settings.condition = trigger.condition;
    settings.vcd_path.clear();
    // Options are pairs of name and value, hence the step of two; a repeated option overwrites the
    // earlier one.
    for (; n < words.size(); n += 2) {
        const std::string &option = words[n];
        if (n + 1 >= words.size()) {
            error = option + " needs a value";
            return false;
        }
        const std::string &value = words[n + 1];
        if (option == "--vcd") {
            settings.vcd_path = value;
        } else if (option == "--pre" || option == "--post") {
            int64_t &ms = option == "--pre" ? settings.pre_ms : settings.post_ms;
            if (!parse_milliseconds(value, 1000, ms)) {
                error = option;
                error += " '" + value + "': expected a time such as 500ms or 2s";
                return false;
            }
        } else {
            error = "unknown capture option '" + option + "' (--pre, --post, --vcd)";
            return false;
        }
    }
    if (settings.vcd_path.empty()) {
        error = "a capture needs --vcd FILE: where the window is written";
        return false;
    }
    return true;
}

} // namespace korvel1::host
