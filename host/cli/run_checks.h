// What the run's main loop looks at while the PLC runs, each at its own
// pace on one Periodic: the status line (10 times a second in the live
// table, else once a second), the cycle watch and the alignment report
// (once a second), the warning that the library publishes nothing (after
// 5 s), failing retain saves (with the status line), and a scenario's
// capture steps (at every pass).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collection/frame_hub.h"
#include "driver/cycle_figures.h"
#include "driver/library_api.h"
#include "driver/periodic.h"
#include "driver/plc_driver.h"
#include "driver/scenario_runner.h"
#include "driver/tick_aligner.h"
#include "output/capture_recorder.h"
#include "output/display.h"

namespace korvel1::host {

// The library's retain save counts, when it keeps them.
std::optional<korvel1_retain_save_status> retain_save_status(const LibraryApi &api);

// What the checks look at; each pointer may be null where the run has none.
struct RunWatched {
    PlcDriver &driver;
    const LibraryApi &api;
    FrameHub &hub;
    std::function<CycleFigures()> figures; // the run's, as the summary has them
    Display *display = nullptr;
    ScenarioRunner *runner = nullptr;
    TickAligner *aligner = nullptr;     // the alignment's report, with --align-period-ms
    bool scenario_captures = false;     // the scenario has capture steps
    CaptureRecorder *capture = nullptr; // where they are armed
    std::vector<uint32_t> recorded;     // what every capture records
    std::string captures_relative_to;   // where a capture's relative file goes; empty: here
    AlignSettings align;
    bool live = false; // the live table: a status line 10 times a second
};

class RunChecks {
  public:
    explicit RunChecks(RunWatched watched);

    // Main thread, at every pass of the loop.
    void poll(int64_t now_ns) { periodic_.poll(now_ns); }
    // "tick 812, 49.9 cycles/s, 812 fills, up 16.3 s" and the cycle figures,
    // of now (the console's stats).
    std::string stats_text();

  private:
    void arm_scenario_captures();
    void refresh_status(int64_t now);
    void watch_retain_saves(StatusLine &status);
    void watch_cycles(int64_t now);
    void warn_when_silent();

    RunWatched w_;
    Periodic periodic_;
    std::deque<std::pair<int64_t, uint32_t>> tick_history_;
    StatusLine status_; // the latest one
    std::optional<CycleWatch> cycle_watch_;
    bool warned_silent_ = false;
    bool warned_retain_ = false;
};

} // namespace korvel1::host
