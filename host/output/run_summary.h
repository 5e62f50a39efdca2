// What a run reports at its end, for people (the last lines) and for
// machines (the JSON summary object).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collection/frame_hub.h"
#include "driver/cycle_figures.h"

namespace korvel1::host {

struct ScenarioOutcome {
    bool played = false;
    std::string file;
    bool failed = false;   // an expect did not hold
    bool finished = false; // every step was carried out
    size_t steps = 0, steps_done = 0, expects = 0, expects_held = 0;
    std::string report; // the runner's own line
};

// One server's counts for the summary: each with the name it has in the
// JSON summary (an object under the group's name) and a line for people
// made from the same counts. Every server adds its group to the summary's
// list; nothing else needs to know it.
struct CounterGroup {
    std::string name;                                     // "modbus"
    std::vector<std::pair<std::string, uint64_t>> counts; // {"answered", 12}, in order
    // The text line: each {count} replaced by its number, e.g.
    // "modbus: {answered} requests answered, ..."
    std::string line;
};

// The group's text line with its counts filled in.
std::string counter_line(const CounterGroup &group);

struct RunSummary {
    int status = 0;     // the exit status
    std::string reason; // why the run stopped ("scenario done", "interrupted", ...)
    int64_t elapsed_ms = 0;
    uint64_t fills = 0; // every fill of the run, over all the PLC's starts
    // The steady clock at the run's first fill; -1 without one (virtual time).
    int64_t first_fill_clock_ns = -1;
    CycleFigures cycles;
    uint64_t mismatched_fills = 0;                      // fills of an unexpected size, not decoded
    uint64_t retain_saves = 0, retain_saves_failed = 0; // of this start
    uint64_t retain_saves_without_backup = 0; // completed, but the backup could not be made
    std::vector<ConsumerLosses> dropped;
    ScenarioOutcome scenario;
    std::optional<CaptureFacts> capture; // a run with --capture or a scenario's capture
    std::string capture_text;            // the capture's state for people
    std::vector<CounterGroup> servers;   // in the order the servers started
};

// The human lines: "stopped (scenario done) after 6631 ms", the cycle
// figures, what was dropped, a line per server, the capture's state and the
// scenario's report (a failed one goes to stderr instead, before).
std::string summary_text(const RunSummary &summary);

} // namespace korvel1::host
