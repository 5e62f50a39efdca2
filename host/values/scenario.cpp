/*
 * Turns scenario text into a list of timed steps and answers questions about that list as a whole.
 * load_scenario reads a file and hands its text to parse_scenario, which cuts it into lines;
 * parse_line reads the time of a line and parse_action its verb and arguments. The half-built step
 * travels by value through these helpers and comes back in a LineResult. The first bad line ends
 * the parse. Sorting waits until the last line is read, because a relative time counts from the
 * line above it in the file.
 */
#include "values/scenario.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include "os/file_error.h"
#include "values/catalogue.h"

namespace korvel1::host {

namespace {

// Either a finished step with ok set, or an error without a position; parse_scenario puts the
// source and line number in front.
struct LineResult {
    bool ok = false;
    ScenarioStep step;
    std::string error;
};

LineResult fail(std::string message) {
    LineResult r;
    r.error = std::move(message);
    return r;
}

// "for 100 ms" / "within 1.5 s": the keyword, then one or two words.
bool take_duration(std::vector<std::string> &words, const char *keyword, int64_t &ms,
                   std::string &error) {
    // A true result means only that the keyword was found: a bad duration also returns true, with
    // error filled, so callers must look at error too.
    const auto at = std::find(words.begin(), words.end(), keyword);
    if (at == words.end()) return false;
    std::string text;
    for (auto it = at + 1; it != words.end(); ++it)
        text += *it;
    if (text.empty() || !parse_milliseconds(text, 1, ms))
        error = std::string("'") + keyword + "' needs a duration such as 100 ms or 1.5 s";
    // Keyword and duration leave the list. 'STEP1=TRUE within 500 ms' keeps just STEP1=TRUE;
    // otherwise 'within' would be taken for an assignment.
    words.erase(at, words.end());
    return true;
}

// step.kind must be set before the call, since the message for an empty list takes its verb from
// it. One bad word fails the whole line.
LineResult parse_assignments(ScenarioStep step, const std::vector<std::string> &words) {
    if (words.empty()) {
        const char *verb = step.kind == StepKind::Force   ? "force"
                           : step.kind == StepKind::Write ? "write"
                                                          : "expect";
        return fail("'" + std::string(verb) + "' needs NAME=VALUE");
    }
    for (const std::string &word : words) {
        const ParsedAssignment parsed = parse_assignment(word);
        if (!parsed.ok) return fail(parsed.error);
        step.assignments.push_back(parsed.assignment);
    }
    LineResult r;
    r.ok = true;
    r.step = std::move(step);
    return r;
}

// verb serves the messages only; the caller has already set step.kind.
LineResult parse_variable_step(ScenarioStep step, const std::vector<std::string> &words,
                               const char *verb) {
    if (words.empty()) return fail(std::string("'") + verb + "' needs at least one variable name");
    const ParsedVariables parsed = parse_variables(words);
    if (!parsed.ok) return fail(parsed.error);
    step.variables = parsed.indices;
    LineResult r;
    r.ok = true;
    r.step = std::move(step);
    return r;
}

// step arrives with its time and line text filled in. Each branch sets the kind and checks its own
// arguments.
LineResult parse_action(ScenarioStep step, std::string_view action) {
    std::vector<std::string> words = split_words(action);
    if (words.empty()) return fail("nothing to do after the time; write e.g. 'force IN08=TRUE'");
    const std::string verb = words.front();
    words.erase(words.begin());
    std::string error;
    if (verb == "force") {
        step.kind = StepKind::Force;
        return parse_assignments(std::move(step), words);
    }
    if (verb == "expect") {
        step.kind = StepKind::Expect;
        // The window is optional: without 'within', duration_ms stays 0 and error stays empty, so
        // the return value is not needed.
        take_duration(words, "within", step.duration_ms, error);
        if (!error.empty()) return fail(error);
        return parse_assignments(std::move(step), words);
    }
    if (verb == "write") {
        step.kind = StepKind::Write;
        return parse_assignments(std::move(step), words);
    }
    if (verb == "release") {
        // "release --restore ..." puts back the values from before the forces.
        const bool restore = !words.empty() && words[0] == "--restore";
        // With the option gone, 'release --restore all' and 'release all' look the same to the
        // test for 'all' below.
        if (restore) words.erase(words.begin());
        if (!words.empty())
            if (std::string wrong = unknown_release_option(words[0]); !wrong.empty())
                return fail(wrong);
        // 'all' has this meaning only as the sole word; beside others it goes to parse_variables
        // like a name. These steps carry no indices.
        if (words.size() == 1 && words[0] == "all") {
            step.kind = restore ? StepKind::ReleaseAllRestore : StepKind::ReleaseAll;
            LineResult r;
            r.ok = true;
            r.step = std::move(step);
            return r;
        }
        step.kind = restore ? StepKind::ReleaseRestore : StepKind::Release;
        return parse_variable_step(std::move(step), words,
                                   restore ? "release --restore" : "release");
    }
    if (verb == "trace" || verb == "untrace") {
        step.kind = verb == "trace" ? StepKind::Trace : StepKind::Untrace;
        return parse_variable_step(std::move(step), words, verb.c_str());
    }
    if (verb == "pulse") {
        step.kind = StepKind::Pulse;
        // The length must come off before the words are counted: 'IN12 for 100 ms' is four words
        // here and one afterwards.
        if (!take_duration(words, "for", step.duration_ms, error))
            return fail("'pulse' needs a length: pulse NAME for 100 ms");
        if (!error.empty()) return fail(error);
        if (words.size() != 1) return fail("'pulse' takes one variable: pulse NAME for 100 ms");
        LineResult r = parse_variable_step(std::move(step), words, "pulse");
        // One word can name several variables, so the word count above does not prove that there
        // is a single index.
        if (r.ok && r.step.variables.size() != 1)
            return fail("'pulse' takes one variable; '" + words[0] + "' names " +
                        std::to_string(r.step.variables.size()));
        if (r.ok && catalogue()[r.step.variables[0]].type_code != kBoolCode)
            return fail("'pulse' needs a BOOL variable; " + catalogue()[r.step.variables[0]].name +
                        " is " + type_name(catalogue()[r.step.variables[0]].type_code));
        return r;
    }
    if (verb == "log") {
        step.kind = StepKind::Log;
        // The verb is the first word, so the first 'log' found is the verb even if the message
        // repeats it. Cutting the raw text keeps the message's inner spacing, which the split
        // words have lost.
        const size_t start = action.find("log") + 3;
        step.text = std::string(trim(action.substr(start)));
        if (step.text.empty()) return fail("'log' needs a message text");
        LineResult r;
        r.ok = true;
        r.step = std::move(step);
        return r;
    }
    if (verb == "capture") {
        step.kind = StepKind::Capture;
        // step.capture starts with the defaults of CaptureSettings, so a line without --pre or
        // --post gets 1000 ms on that side.
        if (!parse_capture_words(words, step.capture, error))
            return fail("'capture': " + error +
                        "; e.g. capture rise STEP5 --pre 500ms --post 1s --vcd s5.vcd");
        LineResult r;
        r.ok = true;
        r.step = std::move(step);
        return r;
    }
    if (verb == "stop") {
        if (!words.empty()) return fail("'stop' takes nothing after it");
        step.kind = StepKind::Stop;
        LineResult r;
        r.ok = true;
        r.step = std::move(step);
        return r;
    }
    return fail("unknown action '" + verb +
                "' (force, write, release, trace, untrace, pulse, expect, log, capture, stop)");
}

// Expects a trimmed line. previous_ms is the time of the step above, 0 for the first, and matters
// only for a '+' time.
LineResult parse_line(std::string_view line, int64_t previous_ms) {
    if (!line.starts_with("at ") && !line.starts_with("at\t"))
        return fail("a line starts with 'at TIME:', e.g. 'at 500 ms: force IN08=TRUE'");
    // The first colon ends the time; later ones, for instance in a log message, belong to the
    // action. It sits at index 3 or later, so colon - 2 below cannot wrap around.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("missing ':' after the time");
    std::string time_text;
    for (const std::string &w : split_words(line.substr(2, colon - 2)))
        time_text += w;
    bool relative = false;
    if (!time_text.empty() && time_text[0] == '+') {
        relative = true;
        time_text.erase(0, 1);
    }
    int64_t ms = 0;
    if (!parse_milliseconds(time_text, 1, ms))
        return fail(
            "bad time '" + std::string(trim(line.substr(2, colon - 2))) +
            "': write ms since the start (500, 500 ms, 1.5 s) or +ms after the previous line");
    // Relative times add up; their sum, and a step's end after it, stay
    // within what the run's clock can count.
    if (relative && ms > kLongestTimeMs - previous_ms)
        return fail("time '" + std::string(trim(line.substr(2, colon - 2))) +
                    "' lies beyond the longest run, about 292 years after the start");
    ScenarioStep step;
    // After a line at 500 ms, '+200 ms' gives 700. The limit above is tested by subtraction, so
    // the sum is not formed before it is known to fit.
    step.at_ms = relative ? previous_ms + ms : ms;
    step.text = std::string(line);
    return parse_action(std::move(step), line.substr(colon + 1));
}

} // namespace

// The set drops duplicates and yields ascending indices. A variable that is released or untraced
// still gets in when another step forces, expects or traces it.
std::vector<uint32_t> Scenario::named_variables() const {
    std::set<uint32_t> named;
    for (const ScenarioStep &step : steps) {
        for (const Assignment &a : step.assignments)
            named.insert(a.index);
        if (step.kind != StepKind::Release && step.kind != StepKind::Untrace &&
            step.kind != StepKind::ReleaseRestore)
            named.insert(step.variables.begin(), step.variables.end());
        // A capture's condition must be in every fill before it is armed.
        if (step.kind == StepKind::Capture) named.insert(step.capture.condition.index);
    }
    return {named.begin(), named.end()};
}

bool Scenario::captures() const {
    return std::any_of(steps.begin(), steps.end(),
                       [](const ScenarioStep &step) { return step.kind == StepKind::Capture; });
}

// The last step need not end last: a pulse at 1000 ms for 500 ms ends at 1500, after a log at
// 1200. Without steps the result is 0.
int64_t Scenario::end_ms() const {
    int64_t end = 0;
    for (const ScenarioStep &step : steps)
        end = std::max(end, step.at_ms + step.duration_ms);
    return end;
}

ParsedScenario parse_scenario(std::string_view text, const std::string &source) {
    ParsedScenario result;
    result.scenario.source = source;
    int64_t previous_ms = 0;
    int number = 0;
    size_t pos = 0;
    // With <=, an empty text still gets one round, whose empty line is skipped. When no newline is
    // left, pos becomes size + 1 and the loop ends.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++number;
        const size_t hash = line.find('#');
        // A '#' starts a comment unless it belongs to a value such as T#1s.
        if (hash != std::string_view::npos &&
            (hash == 0 || line[hash - 1] == ' ' || line[hash - 1] == '\t'))
            line = line.substr(0, hash);
        line = trim(line);
        if (line.empty()) continue;
        LineResult parsed = parse_line(line, previous_ms);
        if (!parsed.ok) {
            result.error = source + ":" + std::to_string(number) + ": " + parsed.error;
            return result;
        }
        parsed.step.line = number;
        // This follows file order, not time order: the next '+' counts from this line even if an
        // earlier line has a later time.
        previous_ms = parsed.step.at_ms;
        result.scenario.steps.push_back(std::move(parsed.step));
    }
    std::stable_sort(
        result.scenario.steps.begin(), result.scenario.steps.end(),
        [](const ScenarioStep &a, const ScenarioStep &b) { return a.at_ms < b.at_ms; });
    result.ok = true;
    return result;
}

ParsedScenario load_scenario(const std::string &path) {
    std::string reason;
    errno = 0;
    std::ifstream file;
    // A directory is ruled out first because a stream may open one and fail only on reading, which
    // would pass for an empty scenario.
    if (!is_directory_path(path, reason)) {
        file.open(path, std::ios::binary);
        if (!file) reason = file_error_reason(path, errno);
    }
    if (!reason.empty()) {
        ParsedScenario result;
        result.error = "cannot read the scenario file '" + path + "': " + reason;
        return result;
    }
    std::stringstream content;
    content << file.rdbuf();
    std::string text = content.str();
    std::erase(text, '\r');
    return parse_scenario(text, path);
}

} // namespace korvel1::host
