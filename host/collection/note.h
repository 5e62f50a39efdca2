// A note: anything a run reports besides values - a log message of the
// library, a scenario's step or expect result, a warning or a plain remark,
// what a change did to a variable's hold, a capture's progress. Each
// carries its text as people read it and the facts that a machine reader
// (JSON lines) wants apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "values/values.h"

namespace korvel1::host {

// Force, Set, Release and Write are hold events: the views show holds with
// the values (marks, the legend, `forces`) and leave them out.
// Answer: the console's answer to a command, for JSON readers.
enum class NoteKind {
    Info,
    Warning,
    Log,
    Step,
    Expect,
    Force,
    Set,
    Release,
    Write,
    Capture,
    Answer
};

inline bool is_hold_event(NoteKind kind) {
    return kind == NoteKind::Force || kind == NoteKind::Set || kind == NoteKind::Release ||
           kind == NoteKind::Write;
}

// A hold event: one variable, when and by whom.
struct HoldFacts {
    uint32_t variable = 0;
    int64_t time_ns = 0; // the run's time of the fill it went in at (Write: the one it ended at)
    RawValue value;      // Force, Set, Write: the value held; Release: the value it is left at
    std::string by;      // "command line", "console", "scenario", "Modbus", "web"
    std::optional<RawValue> before; // Force: the value it replaced, when known
    bool restore = false;           // Release: --restore was asked for
    bool restored = false;          // Release: the value from before the force is back
    std::string set_by;             // Release: the holder of a set value that took over
    uint32_t cycles = 0;            // Write: cycles that started with the value
    bool exact = false;             // Write: exactly one cycle
};

// A capture's state when it changed: "triggered" or "written".
struct CaptureFacts {
    std::string state;     // "armed", "triggered", "collecting", "written", "never held", "none"
    std::string condition; // "rise STEP5"
    std::string file;
    int64_t pre_ms = 0, post_ms = 0;
    uint32_t trigger_tick = 0;
    int64_t trigger_ns = 0;
    uint64_t fills = 0; // written so far
    int64_t first_ns = 0, last_ns = 0;
    uint64_t missing = 0; // fills in the window that never came
};

struct Note {
    Note(NoteKind note_kind = NoteKind::Info, std::string printed = {})
        : kind(note_kind), text(std::move(printed)) {}

    NoteKind kind = NoteKind::Info;
    std::string text; // the whole line as printed
    // Log: the message's level (0..3), number, tick and time of day.
    uint8_t level = 0;
    uint32_t number = 0;
    int64_t time_of_day_ms = 0; // since 1970, UTC
    // Log, Step, Expect: the tick it belongs to.
    uint32_t tick = 0;
    // Step, Expect: the scenario line and the run's time in ms.
    int line = 0;
    int64_t at_ms = 0;
    bool held = false;    // Expect: true when it held, false when it failed
    std::string message;  // Log: the message alone; Step/Expect: the action ("force IN13=TRUE");
                          // Answer: the command line it answers
    HoldFacts hold;       // Force, Set, Release, Write (tick: the fill's)
    CaptureFacts capture; // Capture
};

// "info", "warning", "log", "step", "expect", "force", "set", "release",
// "write", "capture", "answer": the kind as JSON readers see it.
inline const char *note_kind_name(NoteKind kind) {
    switch (kind) {
    case NoteKind::Info:
        return "info";
    case NoteKind::Warning:
        return "warning";
    case NoteKind::Log:
        return "log";
    case NoteKind::Step:
        return "step";
    case NoteKind::Expect:
        return "expect";
    case NoteKind::Force:
        return "force";
    case NoteKind::Set:
        return "set";
    case NoteKind::Release:
        return "release";
    case NoteKind::Write:
        return "write";
    case NoteKind::Capture:
        return "capture";
    case NoteKind::Answer:
        return "answer";
    }
    return "info";
}

inline Note info_note(std::string text) { return {NoteKind::Info, std::move(text)}; }
inline Note warning_note(std::string text) { return {NoteKind::Warning, std::move(text)}; }

} // namespace korvel1::host
