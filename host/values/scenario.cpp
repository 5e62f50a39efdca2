/*
 * Turns scenario text into a list of timed steps and answers questions about it as a whole. The
 * text is cut into lines; each line's time is read here, and the rest goes to the action grammar
 * shared with the console. The first bad line ends the parse with its file and line number.
 * Relative times are resolved in file order, and only then are the steps sorted by time.
 */
#include "values/scenario.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include "os/file_error.h"
#include "os/user_file.h"
#include "values/catalogue.h"

namespace korvel1::host {

namespace {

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

LineResult parse_step_action(ScenarioStep step, std::string_view text) {
    if (trim(text).empty())
        return fail("nothing to do after the time; write e.g. 'force IN08=TRUE'");
    Action action = parse_action(text, Place::Scenario);
    if (action.kind == ActionKind::Invalid) return fail(std::move(action.text));
    // Assigns the Action part alone, so the at_ms that parse_line has already put into the step
    // survives.
    static_cast<Action &>(step) = std::move(action);
    LineResult r;
    r.ok = true;
    r.step = std::move(step);
    return r;
}

LineResult parse_line(std::string_view line, int64_t previous_ms) {
    if (!line.starts_with("at ") && !line.starts_with("at\t"))
        return fail("a line starts with 'at TIME:', e.g. 'at 500 ms: force IN08=TRUE'");
    // The first colon ends the time; later ones, as in a log message, stay in the action's text.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("missing ':' after the time");
    std::string time_text;
    // Joining the words lets a unit stand apart from its number: in "at 500 ms: ..." the cut gives
    // " 500 ms" and the join "500ms". It also allows a blank after the '+'.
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
    // After a line at 1000, "+200" gives 1200 and a further "+200" gives 1400. An absolute time
    // may lie before the previous line's.
    step.at_ms = relative ? previous_ms + ms : ms;
    return parse_step_action(std::move(step), line.substr(colon + 1));
}

} // namespace

std::vector<uint32_t> Scenario::named_variables() const {
    std::set<uint32_t> named;
    for (const ScenarioStep &step : steps) {
        for (const Assignment &a : step.assignments)
            named.insert(a.index);
        // A variable that is only released or untraced is not added; the set drops duplicates and
        // yields ascending indices.
        if (step.kind != StepKind::Release && step.kind != StepKind::Untrace &&
            step.kind != StepKind::ReleaseRestore)
            named.insert(step.variables.begin(), step.variables.end());
        // A capture's condition must be in every fill before it is armed.
        if (step.kind == StepKind::Capture)
            for (uint32_t index : step.capture.condition.indices())
                named.insert(index);
    }
    return {named.begin(), named.end()};
}

bool Scenario::captures() const {
    return std::any_of(steps.begin(), steps.end(),
                       [](const ScenarioStep &step) { return step.kind == StepKind::Capture; });
}

// The last step need not end last: one at 1000 ms with a 500 ms window ends at 1500, after a step
// at 1200. Without steps the result is 0.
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
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // Counts blank and comment lines too, so that the number in an error is the line's place
        // in the file.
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
        // Skipped lines never get here, so "+T" counts from the last line that held a step.
        previous_ms = parsed.step.at_ms;
        result.scenario.steps.push_back(std::move(parsed.step));
    }
    // The sort must be stable: steps of the same time have to keep their file order.
    std::stable_sort(
        result.scenario.steps.begin(), result.scenario.steps.end(),
        [](const ScenarioStep &a, const ScenarioStep &b) { return a.at_ms < b.at_ms; });
    result.ok = true;
    return result;
}

namespace {
// Far beyond any scenario written by hand; a bound on what a mistaken path
// (a log, a disk image) can cost.
constexpr size_t kMaxScenarioBytes = 64u << 20;
} // namespace

ParsedScenario load_scenario(const std::string &path) {
    std::string text, reason;
    if (!read_user_file(path, kMaxScenarioBytes, text, reason)) {
        ParsedScenario result;
        result.error = "cannot read the scenario file '" + path + "': " + reason;
        return result;
    }
    // Files with CRLF line ends then parse like those with LF alone. Newlines stay, so line
    // numbers are unaffected.
    std::erase(text, '\r');
    return parse_scenario(text, path);
}

} // namespace korvel1::host
