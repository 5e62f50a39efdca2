// The console's command language: the action grammar as the prompt has it
// (values/action_grammar.h holds the verbs, their help and their parsers).
#pragma once

#include <string>
#include <string_view>

#include "values/action_grammar.h"

namespace korvel1::host {

using ConsoleCommand = Action;
using CommandKind = ActionKind;

inline ConsoleCommand parse_console_command(std::string_view line) {
    return parse_action(line, Place::Prompt);
}

// The help text the console prints.
inline const char *console_help() { return prompt_help().c_str(); }
// The help of one command ("force NAME=VALUE...  force variables ..."); empty
// for a word that is no command.
inline std::string console_help(std::string_view verb) { return verb_help(verb); }
// The console's commands in a few short lines, for a view with little room.
inline const char *console_help_short() { return prompt_help_short().c_str(); }

} // namespace korvel1::host
