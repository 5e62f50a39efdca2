// The terminal as a screen of rows drawn in place: the live view paints
// every row but the last, which belongs to the prompt line, and leaves the
// cursor where the line editor has it. screen_posix.cpp draws with ANSI
// sequences, screen_win32.cpp with the console API (a Windows console, and
// wine's, shows ANSI sequences literally); CMake builds one of them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvel1::host {

enum class Style : uint8_t { Plain, Status, Changed, Forced };

struct ScreenSpan {
    size_t begin = 0, end = 0; // byte offsets into the row's text
    Style style = Style::Plain;
};

struct ScreenRow {
    std::string text; // printable ASCII, at most the screen's width
    std::vector<ScreenSpan> spans;
};

class Screen {
  public:
    // The screen on stdout; null when stdout is no terminal that can be drawn on.
    static std::unique_ptr<Screen> open();
    virtual ~Screen() = default; // gives the terminal back as it was

    // Rows and columns now (the terminal may be resized at any time).
    virtual void size(int &rows, int &columns) = 0;
    // Paints rows 0..n-1 (n at most rows - 1); rows beyond them up to the
    // prompt line are cleared. The cursor stays where it was.
    virtual void paint(const std::vector<ScreenRow> &rows) = 0;
};

// Held by whoever writes to the terminal while the live view is up: the
// view's thread while it paints, the input thread while the line editor
// echoes, so that neither's sequences cut into the other's.
std::mutex &terminal_mutex();

// Writes text to stdout as one piece and flushes; on a Windows console one
// WriteConsole call (the C runtime would send it a character at a time).
void write_stdout(std::string_view text);

} // namespace korvel1::host
