// The commands of korvel1-host that run the PLC: run and console.
#pragma once

#include <string>
#include <vector>

#include "cli/options.h"
#include "collection/note.h"

namespace korvel1::host {

// Exit status of a run.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// What a run leaves its caller besides the exit status: the test command's
// report is made of it.
struct RunRecord {
    std::vector<Note> expects; // every expect's result, in the order they settled
    int64_t elapsed_ms = 0;    // the run's time (virtual time in virtual time)
    bool scenario_finished = false;
};

// run and console; record, when given, is filled in.
int run_plc(const Options &options, RunRecord *record = nullptr);

} // namespace korvel1::host
