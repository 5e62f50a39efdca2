// The one language of actions, typed at the console's prompt and written in
// scenario files after "at TIME:". Every verb is one row of a table (its
// syntax, one line of help, its parser and the places it is allowed); the
// parsers of both places, the help texts, "did you mean" and the prompt's
// completion are all made from those rows, so a verb is added in one place
// and reads the same wherever it is allowed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "values/command_words.h"
#include "values/trigger_condition.h"

namespace korvel1::host {

// Where a line comes from.
enum class Place { Prompt, Scenario };

enum class ActionKind {
    Empty, // a blank line or a comment
    Force,
    Release,
    ReleaseAll,
    Trace,
    Untrace,
    Pulse,
    Show,
    Stats,
    Log,
    Wait,
    Vars,
    Help,
    Stop,
    Write,
    ReleaseRestore,
    ReleaseAllRestore,
    Forces,
    Capture,
    CaptureStatus,
    CaptureOff,
    PlcStop,
    PlcStart,
    PlcStatus,
    Page,
    Expect,
    Invalid // text: the explanation
};

struct Action {
    ActionKind kind = ActionKind::Empty;
    std::vector<Assignment> assignments; // Force, Write, Expect
    std::vector<uint32_t> variables; // Release, ReleaseRestore, Trace, Untrace, Pulse (one), Show
    std::vector<uint32_t> named;     // those of variables given by their own name
    uint8_t level = 2;               // Log
    std::string text;                // Log: message; Help: the verb asked about;
                                     // Invalid: the explanation
    int64_t duration_ms = 0;         // Pulse: its length; Wait; Expect: its window ("within")
    CaptureSettings capture;         // Capture
    int page = 0;                    // Page: the page to hold (1 ...), 0: let them turn
};

// A pulse without a length lasts this long, at the prompt and in scenarios.
inline constexpr int64_t kDefaultPulseMs = 100;

// One line of the prompt, or a scenario line's text after "at TIME:".
Action parse_action(std::string_view text, Place place);

// The help of a place: every verb allowed there with its syntax, what the
// others are refused for, and an example ("korvel1-host help console",
// "korvel1-host help scenario").
std::string grammar_help(Place place);
// The prompt's "help": its verbs with their syntax and one line each.
const std::string &prompt_help();
// The prompt's verbs in a few lines of at most 80 columns, for a view with
// little room.
const std::string &prompt_help_short();
// The rows of one verb ("pulse NAME [for TIME]  a BOOL TRUE ..."); empty for
// a word that is no verb.
std::string verb_help(std::string_view verb);

// Completion at the prompt: the words that can stand where `word` is being
// typed, after `before` (the line up to the word). The verbs first, then a
// verb's own keywords and the variable names; names are matched ignoring
// case and given as the catalogue writes them. Sorted, each once.
std::vector<std::string> complete_action(std::string_view before, std::string_view word);

// True when every further form of a verb sits right under the verb's row.
bool forms_follow_their_verb();

} // namespace korvel1::host
