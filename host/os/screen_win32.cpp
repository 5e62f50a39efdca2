/*
 * Draws the live view by writing characters and attributes straight into console cells, and sends
 * ordinary text through WriteConsole. Console calls take positions in the whole screen buffer,
 * while rows here count from the top of the visible window; size() records that top in top_, and
 * the drawing helpers add it. size() therefore has to run before fill_row or set_cursor, as the
 * constructor, the destructor and paint do.
 */
#include <windows.h>

#include <cstdio>

#include "os/screen.h"

namespace korvel1::host {

namespace {

// Status sets background bits only, which gives black on white. Plain is the attribute found at
// opening, so unstyled cells keep the user's own colours.
WORD style_attributes(Style style, WORD plain) {
    switch (style) {
    case Style::Plain:
        return plain;
    case Style::Status:
        return BACKGROUND_RED | BACKGROUND_GREEN | BACKGROUND_BLUE;
    case Style::Changed:
        return FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_INTENSITY;
    case Style::Forced:
        return FOREGROUND_RED | FOREGROUND_BLUE | FOREGROUND_INTENSITY;
    }
    return plain;
}

// Draws with WriteConsoleOutputCharacter and -Attribute: they write cells at
// a position and leave the cursor, and so the prompt line, alone.
class ConsoleScreen final : public Screen {
  public:
    ConsoleScreen(HANDLE out, WORD plain) : out_(out), plain_(plain) {
        int rows = 0, columns = 0;
        size(rows, columns);
        for (int r = 0; r < rows; ++r)
            fill_row(r, 0, columns);
        set_cursor(rows - 1);
    }
    ~ConsoleScreen() override {
        int rows = 0, columns = 0;
        size(rows, columns);
        set_cursor(rows - 1);
        write_stdout("\n");
    }

    void size(int &rows, int &columns) override {
        rows = 24;
        columns = 80;
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (GetConsoleScreenBufferInfo(out_, &info)) {
            // The window's edges are inclusive: Top 100 and Bottom 129 make 30 rows.
            rows = info.srWindow.Bottom - info.srWindow.Top + 1;
            columns = info.srWindow.Right - info.srWindow.Left + 1;
            top_ = info.srWindow.Top;
        }
    }

    void paint(const std::vector<ScreenRow> &rows) override {
        int height = 0, width = 0;
        size(height, width);
        for (int r = 0; r + 1 < height; ++r) {
            const ScreenRow *row =
                static_cast<size_t>(r) < rows.size() ? &rows[static_cast<size_t>(r)] : nullptr;
            const std::string text =
                row ? row->text.substr(0, static_cast<size_t>(width)) : std::string();
            DWORD written = 0;
            const COORD at{0, static_cast<SHORT>(top_ + r)};
            WriteConsoleOutputCharacterA(out_, text.data(), static_cast<DWORD>(text.size()), at,
                                         &written);
            // Blanks what a longer text left behind in an earlier paint; a null row has empty text
            // and is blanked whole.
            fill_row(r, static_cast<int>(text.size()), width);
            // One attribute per character, plain unless a span covers it. Where spans overlap the
            // later one wins, and parts beyond the cut text are ignored.
            std::vector<WORD> attributes(text.size(), plain_);
            if (row)
                for (const ScreenSpan &span : row->spans)
                    for (size_t i = span.begin; i < span.end && i < attributes.size(); ++i)
                        attributes[i] = style_attributes(span.style, plain_);
            if (!attributes.empty())
                WriteConsoleOutputAttribute(out_, attributes.data(),
                                            static_cast<DWORD>(attributes.size()), at, &written);
        }
    }

  private:
    void fill_row(int row, int from, int width) {
        // A text as wide as the window leaves nothing to fill; a negative count would turn into a
        // huge DWORD.
        if (from >= width) return;
        DWORD written = 0;
        const COORD at{static_cast<SHORT>(from), static_cast<SHORT>(top_ + row)};
        FillConsoleOutputCharacterA(out_, ' ', static_cast<DWORD>(width - from), at, &written);
        FillConsoleOutputAttribute(out_, plain_, static_cast<DWORD>(width - from), at, &written);
    }
    void set_cursor(int row) {
        SetConsoleCursorPosition(out_, COORD{0, static_cast<SHORT>(top_ + row)});
    }

    HANDLE out_;
    WORD plain_;
    SHORT top_ = 0;
};

// GetConsoleMode fails for a file or a pipe, which tells a redirected stdout from a console.
bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode);
}

} // namespace

std::unique_ptr<Screen> Screen::open() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!is_console(out) || !GetConsoleScreenBufferInfo(out, &info)) return nullptr;
    return std::make_unique<ConsoleScreen>(out, info.wAttributes);
}

void write_stdout(std::string_view text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!is_console(out)) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return;
    }
    // WriteConsole bypasses the C runtime's buffer, so text still waiting there has to go out
    // first to keep the order.
    std::fflush(stdout);
    std::string lines;
    lines.reserve(text.size() + 16);
    for (char c : text) {
        // The C runtime's line end translation is bypassed too, so it is done here: "a\nb" goes
        // out as "a\r\nb".
        if (c == '\n') lines.push_back('\r');
        lines.push_back(c);
    }
    DWORD written = 0;
    WriteConsoleA(out, lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr);
}

} // namespace korvel1::host
