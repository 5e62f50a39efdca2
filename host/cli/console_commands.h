// The console's command language, one command per line:
//   force NAME=VALUE...   release NAME... | release all
//   trace NAME...         untrace NAME...
//   pulse NAME [for TIME] show [NAME...]
//   stats                 log [LEVEL] TEXT
//   wait DURATION         vars         help [COMMAND]        stop
// NAME may be a pattern (STEP*, TON?.Q) or "all" wherever a list is taken.
//   write NAME=VALUE...   release --restore NAME... | release --restore all
//   forces                capture COND --pre T --post T --vcd FILE | capture [off]
//   plc stop | plc start | plc
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "values/command_words.h"
#include "values/trigger_condition.h"

namespace korvel1::host {

enum class CommandKind {
    Empty,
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
    // Commissioning (cli/commission_console)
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
    Invalid
};

struct ConsoleCommand {
    CommandKind kind = CommandKind::Empty;
    std::vector<Assignment> assignments; // Force
    std::vector<uint32_t> variables;     // Release, Trace, Untrace, Pulse (one), Show
    std::vector<uint32_t> named;         // those of variables given by their own name
    uint8_t level = 2;                   // Log
    std::string text;                    // Log: message; Help: the command asked about;
                                         // Invalid: the explanation
    int64_t wait_ms = 0;                 // Wait; Pulse: its length
    CaptureSettings capture;             // Capture
};

ConsoleCommand parse_console_command(std::string_view line);
// The commissioning commands (write, release --restore, forces, capture,
// plc); Empty when verb is none of them.
ConsoleCommand parse_commission_command(const std::string &verb,
                                        const std::vector<std::string> &words);

// The help text the console prints.
const char *console_help();
// The help of one command ("force NAME=VALUE...  force variables ..."); empty
// for a word that is no command.
std::string console_help(std::string_view verb);
// The console's commands in four short lines, for a view with little room.
const char *console_help_short();

} // namespace korvel1::host
