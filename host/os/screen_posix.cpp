/*
 * Draws the live view with ANSI sequences, gathered into one string per paint so that a frame goes
 * out in a single write_stdout call. A screen is handed out only when stdout is a terminal. Each
 * paint asks for the size afresh, so a resize takes effect at the next one.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "os/screen.h"

namespace korvel1::host {

namespace {

// Each sequence starts with 0, which resets what came before, so styles replace each other and do
// not add up.
const char *style_sequence(Style style) {
    switch (style) {
    case Style::Plain:
        return "\x1b[0m";
    case Style::Status:
        return "\x1b[0;7m";
    case Style::Changed:
        return "\x1b[0;1;33m";
    case Style::Forced:
        return "\x1b[0;35m";
    }
    return "\x1b[0m";
}

class AnsiScreen final : public Screen {
  public:
    AnsiScreen() {
        // Clear once and hide nothing: the prompt line keeps its cursor.
        write_stdout("\x1b[2J");
    }
    // Goes to the last row before the line break, so that later output starts on a fresh line
    // below the drawing.
    ~AnsiScreen() override {
        int rows = 0, columns = 0;
        size(rows, columns);
        write_stdout("\x1b[0m\x1b[" + std::to_string(rows) + ";1H\r\n");
    }

    void size(int &rows, int &columns) override {
        rows = 24;
        columns = 80;
        winsize ws{};
        if (ioctl(fileno(stdout), TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
            rows = ws.ws_row;
            columns = ws.ws_col;
        }
    }

    void paint(const std::vector<ScreenRow> &rows) override {
        int height = 0, width = 0;
        size(height, width);
        // Save the cursor, draw each row from its start, restore the cursor.
        std::string out = "\x1b"
                          "7";
        for (int r = 0; r + 1 < height; ++r) {
            out += "\x1b[" + std::to_string(r + 1) + ";1H";
            if (static_cast<size_t>(r) < rows.size())
                out += styled(rows[static_cast<size_t>(r)], width);
            out += "\x1b[0m\x1b[K";
        }
        // Split in two because the 8 would otherwise count as another hex digit of the escape.
        out += "\x1b"
               "8";
        write_stdout(out);
    }

  private:
    static std::string styled(const ScreenRow &row, int width) {
        const std::string text = row.text.substr(0, static_cast<size_t>(width));
        std::string out;
        size_t at = 0;
        for (const ScreenSpan &span : row.spans) {
            // Spans must come in rising order: of 1-3 and 2-5 the second is dropped, because 2
            // lies before the 3 already copied.
            if (span.begin >= text.size() || span.begin < at) continue;
            out += text.substr(at, span.begin - at);
            const size_t end = std::min(span.end, text.size());
            out +=
                style_sequence(span.style) + text.substr(span.begin, end - span.begin) + "\x1b[0m";
            at = end;
        }
        return out + text.substr(at);
    }
};

} // namespace

std::unique_ptr<Screen> Screen::open() {
    if (!isatty(fileno(stdout))) return nullptr;
    return std::make_unique<AnsiScreen>();
}

void write_stdout(std::string_view text) {
    // The caller's string outlives this call; cppcheck follows the view back
    // into paint() and takes its local for one already gone.
    // cppcheck-suppress invalidLifetime
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace korvel1::host
