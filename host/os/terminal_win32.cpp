/*
 * Answers the terminal questions through the C runtime and the console API.
 */
#include "os/terminal.h"

#include <io.h>
#include <windows.h>

#include <cstdio>

namespace korvel1::host {

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }
bool stdin_is_terminal() { return _isatty(_fileno(stdin)) != 0; }

void enable_ansi_sequences() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // Adds the flag to the mode already set; with stdout redirected GetConsoleMode fails and
    // nothing changes.
    if (out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode))
        SetConsoleMode(out, mode | 0x0004 /* ENABLE_VIRTUAL_TERMINAL_PROCESSING */);
}

void terminal_size(int &rows, int &columns) {
    rows = 24;
    columns = 80;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        rows = info.srWindow.Bottom - info.srWindow.Top + 1;
        columns = info.srWindow.Right - info.srWindow.Left + 1;
    }
}

bool local_time(int64_t seconds, std::tm &out) {
    const time_t since_epoch = static_cast<time_t>(seconds);
    // localtime_s takes the result first and returns 0 on success, unlike localtime_r.
    return localtime_s(&out, &since_epoch) == 0;
}

} // namespace korvel1::host
