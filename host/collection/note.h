// A note: anything a run reports besides values - a log message of the
// library, a scenario's step or expect result, a warning or a plain remark.
// Each carries its text as people read it and the facts that a machine
// reader (JSON lines) wants apart.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace korvel1::host {

enum class NoteKind { Info, Warning, Log, Step, Expect };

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
    bool held = false;   // Expect: true when it held, false when it failed
    std::string message; // Log: the message alone; Step/Expect: the action ("force IN13=TRUE")
};

// "info", "warning", "log", "step", "expect": the kind as JSON readers see it.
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
    }
    return "info";
}

inline Note info_note(std::string text) { return {NoteKind::Info, std::move(text)}; }
inline Note warning_note(std::string text) { return {NoteKind::Warning, std::move(text)}; }

} // namespace korvel1::host
