// How a run shows itself: a live table on a terminal, or one line per change
// when the output goes to a file or a pipe. Both take notes (log messages,
// scenario progress) from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "driver/plc_driver.h"

namespace korvel1::host {

struct StatusLine {
    uint32_t tick = 0;
    double cycles_per_second = 0;
    uint64_t fills = 0;
    int64_t uptime_ms = 0;
    std::string extra; // scenario progress, alignment
};

class Display : public PublishObserver {
  public:
    // Any thread.
    virtual void note(const std::string &text) = 0;
    // Main thread, a few times a second.
    virtual void refresh(const StatusLine &) {}
    // Main thread, once after the PLC stopped.
    virtual void finish() {}
};

// print_changes false: only notes (the console, which shows on request).
std::unique_ptr<Display> make_change_lines(bool print_changes);
std::unique_ptr<Display> make_live_table();

// Writes one line to stdout, whole, whatever thread calls.
void print_line(const std::string &text);
void print_error(const std::string &text);

// How a variable is held in a publish, for people: "" (not held), "forced",
// "set over Modbus", "forced over its Modbus value".
std::string hold_label(const Publish &publish, uint32_t index);
// The same in two characters for a table cell: "  ", "F ", "M ", "FM".
std::string hold_mark(const Publish &publish, uint32_t index);

// "[   1.240 s] tick 62"
std::string stamp(int64_t elapsed_ns, uint32_t tick);

} // namespace korvel1::host
