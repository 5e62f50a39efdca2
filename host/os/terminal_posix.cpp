/*
 * Answers the terminal questions with isatty, ioctl and localtime_r.
 */
#include "os/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace korvel1::host {

bool stdout_is_terminal() { return isatty(fileno(stdout)) != 0; }
bool stdin_is_terminal() { return isatty(fileno(stdin)) != 0; }

void enable_ansi_sequences() {}

void terminal_size(int &rows, int &columns) {
    rows = 24;
    columns = 80;
    winsize size{};
    // A terminal may report a size of zero; then both defaults stay, so callers do not get an
    // empty screen.
    if (ioctl(fileno(stdout), TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        rows = size.ws_row;
        columns = size.ws_col;
    }
}

bool local_time(int64_t seconds, std::tm &out) {
    const time_t since_epoch = static_cast<time_t>(seconds);
    return localtime_r(&since_epoch, &out) != nullptr;
}

} // namespace korvel1::host
