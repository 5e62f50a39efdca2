// What a run reports at its end, for people (the last lines) and for
// machines (the JSON summary object).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

struct RunSummary {
    int status = 0;     // the exit status
    std::string reason; // why the run stopped ("scenario done", "interrupted", ...)
    int64_t elapsed_ms = 0;
    uint64_t fills = 0; // every fill of the run, over all the PLC's starts
    CycleFigures cycles;
    uint64_t mismatched_fills = 0;                      // fills of an unexpected size, not decoded
    uint64_t retain_saves = 0, retain_saves_failed = 0; // of this start
    std::vector<ConsumerLosses> dropped;
    ScenarioOutcome scenario;
    std::optional<CaptureFacts> capture; // a run with --capture
};

// The human lines: "stopped (scenario done) after 6631 ms", the cycle
// figures, what was dropped; the scenario's report is printed apart.
std::string summary_text(const RunSummary &summary);

} // namespace korvel1::host
