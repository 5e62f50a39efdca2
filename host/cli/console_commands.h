// The console's command language, one command per line:
//   force NAME=VALUE...   release NAME... | release all
//   trace NAME...         untrace NAME...
//   show [NAME...]        log [LEVEL] TEXT
//   wait DURATION         vars         help        stop
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "values/command_words.h"

namespace korvel1::host {

enum class CommandKind {
    Empty,
    Force,
    Release,
    ReleaseAll,
    Trace,
    Untrace,
    Show,
    Log,
    Wait,
    Vars,
    Help,
    Stop,
    Invalid
};

struct ConsoleCommand {
    CommandKind kind = CommandKind::Empty;
    std::vector<Assignment> assignments; // Force
    std::vector<uint32_t> variables;     // Release, Trace, Untrace, Show
    uint8_t level = 2;                   // Log
    std::string text;                    // Log: message; Invalid: the explanation
    int64_t wait_ms = 0;                 // Wait
};

ConsoleCommand parse_console_command(std::string_view line);

// The help text the console prints.
const char *console_help();

} // namespace korvel1::host
