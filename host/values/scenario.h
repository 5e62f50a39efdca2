// Scenario files: a timeline that drives a run reproducibly.
//
//   # comment
//   at 0 ms: force IN13=TRUE IN08=TRUE
//   at +200 ms: pulse IN12 for 100 ms  (or: pulse IN12, for 100 ms)
//   at 1000 ms: expect STEP1=TRUE within 500 ms
//   at 2000 ms: release IN13          (or: release all)
//   at 2000 ms: release --restore IN13 (back to its value before the force)
//   at 2200 ms: write IN09=TRUE       (for one cycle, not forced)
//   at 2000 ms: trace TON0.ET         (untrace works the same way)
//   at 2500 ms: log Operator pressed stop
//   at 1000 ms: capture rise STEP5 --pre 500ms --post 1s --vcd s5.vcd
//   at 9000 ms: stop
//
// A time is ms (or with a unit: 500ms, 1.5s) since the run began; "+T" is
// relative to the previous line. Lines take effect in time order, lines of
// the same time in file order. The actions are those of the console's
// prompt (values/action_grammar.h), less the ones that only a person uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "values/action_grammar.h"

namespace korvel1::host {

// A step is an action of the grammar at a time of the timeline.
using StepKind = ActionKind;

struct ScenarioStep : Action {
    int64_t at_ms = 0;
    int line = 0;
};

struct Scenario {
    std::string source;              // file name for messages
    std::vector<ScenarioStep> steps; // sorted by time, then line
    // Every variable that a step names: traced from the start of the run.
    std::vector<uint32_t> named_variables() const;
    // The time of the last thing the scenario does (a window's end included).
    int64_t end_ms() const;
    bool captures() const;
};

struct ParsedScenario {
    bool ok = false;
    Scenario scenario;
    std::string error; // "file:line: what was wrong"
};

ParsedScenario parse_scenario(std::string_view text, const std::string &source);
ParsedScenario load_scenario(const std::string &path);

} // namespace korvel1::host
