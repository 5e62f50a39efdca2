/*
 * Wraps the console calls that differ between Windows and POSIX systems, and formats a time of day
 * on top of them. Both branches must define the same functions, including local_time(), which
 * hides the different argument order and result of localtime_s and localtime_r.
 */
#include "terminal.h"

#ifdef _WIN32
#  include <io.h>
#  include <windows.h>
#else
#  include <sys/ioctl.h>
#  include <unistd.h>
#endif

#include <cstdio>
#include <ctime>

namespace korvel1::host {

#ifdef _WIN32
bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }
bool stdin_is_terminal() { return _isatty(_fileno(stdin)) != 0; }

void enable_ansi_sequences() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // The current mode is read and extended, so other flags survive. With redirected output
    // GetConsoleMode fails and nothing is changed.
    if (out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode))
        SetConsoleMode(out, mode | 0x0004 /* ENABLE_VIRTUAL_TERMINAL_PROCESSING */);
}

void terminal_size(int &rows, int &columns) {
    rows = 24;
    columns = 80;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        // The window edges are inclusive, hence the + 1: Top 0 and Bottom 29 make 30 rows.
        rows = info.srWindow.Bottom - info.srWindow.Top + 1;
        columns = info.srWindow.Right - info.srWindow.Left + 1;
    }
}

static bool local_time(time_t seconds, std::tm &out) { return localtime_s(&out, &seconds) == 0; }
#else
bool stdout_is_terminal() { return isatty(fileno(stdout)) != 0; }
bool stdin_is_terminal() { return isatty(fileno(stdin)) != 0; }

void enable_ansi_sequences() {}

void terminal_size(int &rows, int &columns) {
    rows = 24;
    columns = 80;
    winsize size{};
    // The call can succeed and still report zeros, in which case 24 by 80 stays.
    if (ioctl(fileno(stdout), TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        rows = size.ws_row;
        columns = size.ws_col;
    }
}

static bool local_time(time_t seconds, std::tm &out) { return localtime_r(&seconds, &out) != nullptr; }
#endif

std::string local_time_of_day(int64_t seconds, uint32_t milliseconds) {
    std::tm parts{};
    if (!local_time(static_cast<time_t>(seconds), parts)) return "??:??:??.???";
    char text[32];
    // The remainder keeps the field at three digits; 1234 prints as 234, with no carry into the
    // seconds.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03u", parts.tm_hour, parts.tm_min, parts.tm_sec,
                  milliseconds % 1000);
    return text;
}

} // namespace korvel1::host
