// Text that came from outside (a name on the command line, a log message)
// made safe for a terminal: control bytes, which could carry escape
// sequences, are shown as \xHH instead of being sent raw.
#pragma once

#include <string>
#include <string_view>

namespace korvel1::host {

// Every byte below 0x20 and 0x7F as \xHH, except tabs and, when
// keep_line_breaks, newlines. Bytes from 0x80 on stay: they are UTF-8.
std::string escape_control_bytes(std::string_view text, bool keep_line_breaks);

} // namespace korvel1::host
