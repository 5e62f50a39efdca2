// What the host needs to know about its terminal, and the clock text it
// prints. terminal_posix.cpp and terminal_win32.cpp hold the platform's
// parts (CMake builds one); terminal.cpp the portable rest.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace korvel1::host {

bool stdout_is_terminal();
bool stdin_is_terminal();
// Makes ANSI escape sequences work on stdout (a no-op where they always do).
void enable_ansi_sequences();
// Rows and columns of the terminal; 24 x 80 when unknown.
void terminal_size(int &rows, int &columns);
// Splits seconds since 1970 into the local calendar time; false on failure.
bool local_time(int64_t seconds, std::tm &out);
// "14:03:27.120" in local time for a time of day in seconds since 1970.
std::string local_time_of_day(int64_t seconds, uint32_t milliseconds);

} // namespace korvel1::host
