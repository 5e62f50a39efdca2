/*
 * Formats local clock text, with question marks when the conversion fails; milliseconds wrap
 * without a carry, so 1250 prints as .250.
 */
#include "os/terminal.h"

#include <cstdio>

namespace korvel1::host {

std::string local_time_of_day(int64_t seconds, uint32_t milliseconds) {
    std::tm parts{};
    if (!local_time(seconds, parts)) return "??:??:??.???";
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03u", parts.tm_hour, parts.tm_min,
                  parts.tm_sec, milliseconds % 1000);
    return text;
}

} // namespace korvel1::host
