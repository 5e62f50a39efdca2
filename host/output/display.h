// How a run shows itself: a live table on a terminal, or one line per change
// when the output goes to a file or a pipe. Both are frame consumers: they
// take frames and notes on a thread of their own from the FrameHub.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "collection/frame_hub.h"

namespace korvel1::host {

struct StatusLine {
    uint32_t tick = 0;
    double cycles_per_second = 0;
    uint64_t fills = 0;
    int64_t uptime_ms = 0;
    std::string extra;  // scenario progress, alignment
    std::string cycles; // the cycle figures: run, seen, lost, period, jitter, lateness, work
};

class Display : public FrameConsumer {
  public:
    // Main thread, a few times a second: what the status line says.
    virtual void set_status(const StatusLine &) {}
    // Any thread: holds the table at page (1 ...), or turns it by step from
    // the page shown and holds it there; page and step 0 let the pages turn
    // by themselves again. Answers what the view does now, for people.
    virtual std::string turn_pages(int /*page*/, int /*step*/) {
        return "page: only the live view has pages";
    }
};

// print_changes false: only notes (the console, which shows on request).
std::unique_ptr<Display> make_change_lines(bool print_changes);
// Null when stdout is no terminal that can be drawn on.
std::unique_ptr<Display> make_live_view();

// Writes one line to stdout, whole, whatever thread calls.
void print_line(const std::string &text);
// Writes lines (each ending in a newline) to stdout as one piece.
void print_lines(const std::string &lines);
void print_error(const std::string &text);

// How a variable is held in a publish, for people: "" (not held), "forced",
// "set over Modbus", "forced over its Modbus value".
std::string hold_label(const Frame &frame, uint32_t index);
// The same in two characters for a table cell: "  ", "F ", "M ", "FM".
std::string hold_mark(const Frame &frame, uint32_t index);

// "[   1.240 s] tick 62"
std::string stamp(int64_t elapsed_ns, uint32_t tick);

} // namespace korvel1::host
