// The display for a terminal: the traced variables as a table painted in
// place, redrawn at most 10 times a second, that fits the terminal however
// small (80 x 24 included): a pinned status line with the cycle figures,
// column headers, as many columns as fit and pages when they do not, what
// is forced and by whom, the latest notes, and the last row left to the
// prompt line. Every row fits the width: the status lines are abbreviated,
// notes and the list of holds wrap. Pages start at the first and turn every
// 3 s until they are held (page N, PgUp/PgDn). Painting goes through os/screen, so it never shows
// escape sequences on a console that does not read them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <utility>

#include "os/screen.h"
#include "output/display.h"
#include "values/catalogue.h"

namespace korvel1::host {

namespace {

constexpr int64_t kHighlightNs = 1000000000; // a change stays highlighted this long
constexpr int64_t kRedrawNs = 100000000;     // at most 10 redraws a second
constexpr int64_t kPageNs = 3000000000;      // pages turn by themselves
constexpr size_t kWidestValue = 22;
constexpr int kFewestNoteRows = 5; // room for the answers to the prompt's commands

struct Cell {
    RawValue value;
    std::string mark = "  "; // how it is held: hold_mark
    std::string held;        // by whom, for the line under the table
    int64_t changed_ns = -1;
};

std::string padded(std::string text, size_t width) {
    if (text.size() > width) text.resize(width);
    text.append(width - text.size(), ' ');
    return text;
}

// The line within width: each shortening applied in turn until it fits,
// then cut with a '~' to show that something is missing.
using Shortening = std::pair<std::regex, const char *>;

std::string fitted(std::string text, size_t width, const std::vector<Shortening> &shortenings) {
    for (const auto &[pattern, replacement] : shortenings) {
        if (text.size() <= width) return text;
        text = std::regex_replace(text, pattern, replacement);
    }
    if (text.size() <= width) return text;
    text.resize(width - 1);
    return text + "~";
}

// "period 20.0 ms jitter 5.4 ms | late p99 147 us | work 43 us" in fewer columns.
const std::vector<Shortening> &cycle_shortenings() {
    static const std::vector<Shortening> list{
        {std::regex("([0-9]) (ns|us|ms|s)\\b"), "$1$2"},
        {std::regex("late p99"), "p99"},
        {std::regex("period"), "per"},
        {std::regex("jitter"), "jit"},
        {std::regex(" \\| "), " "},
    };
    return list;
}

const std::vector<Shortening> &status_shortenings() {
    static const std::vector<Shortening> list{
        {std::regex(" cycles/s"), "/s"},
        {std::regex("([0-9]) s\\b"), "$1s"},
        {std::regex(" \\| "), "|"},
    };
    return list;
}

// The text in rows of at most width columns, broken at blanks where it
// can; further rows are indented by two.
std::vector<std::string> wrapped(const std::string &text, size_t width) {
    std::vector<std::string> rows;
    std::string rest = text;
    std::string indent;
    while (indent.size() + rest.size() > width) {
        const size_t room = width - indent.size();
        size_t cut = rest.rfind(' ', room);
        if (cut == std::string::npos || cut < room / 2) cut = room;
        rows.push_back(indent + rest.substr(0, cut));
        rest.erase(0, cut);
        while (!rest.empty() && rest.front() == ' ')
            rest.erase(0, 1);
        indent = "  ";
    }
    rows.push_back(indent + rest);
    return rows;
}

int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class LiveView : public Display {
  public:
    explicit LiveView(std::unique_ptr<Screen> screen) : screen_(std::move(screen)) {}

    void on_frame(const Frame &frame) override {
        std::map<uint32_t, Cell> next;
        const std::vector<uint32_t> &indices = frame.indices();
        for (size_t n = 0; n < indices.size() && n < frame.values.size(); ++n) {
            const uint32_t index = indices[n];
            const auto old = cells_.find(index);
            Cell cell = old != cells_.end() ? old->second : Cell{frame.values[n], "  ", {}, -1};
            if (old != cells_.end() && !(cell.value == frame.values[n]))
                cell.changed_ns = frame.time_ns;
            cell.value = frame.values[n];
            cell.mark = hold_mark(frame, index);
            cell.held = held_by(frame, index);
            value_width_ =
                std::max(value_width_, std::min(kWidestValue, format_value(cell.value).size()));
            next[index] = std::move(cell);
        }
        cells_.swap(next);
        now_ns_ = frame.time_ns;
    }

    void on_note(const Note &note) override {
        // The table marks holds and the legend names them.
        if (is_hold_event(note.kind)) return;
        notes_.push_back(note.text);
        while (notes_.size() > 200)
            notes_.pop_front();
    }

    void set_status(const StatusLine &status) override {
        std::lock_guard<std::mutex> lock(status_mutex_);
        status_ = status;
    }

    void on_pause() override {
        const int64_t now = monotonic_ns();
        if (now - last_redraw_ns_ < kRedrawNs) return;
        last_redraw_ns_ = now;
        redraw(now);
    }

    std::string turn_pages(int page, int step) override {
        std::lock_guard<std::mutex> lock(pages_mutex_);
        const int pages = pages_.count;
        if (page > pages)
            return "page " + std::to_string(page) + ": the table has " + std::to_string(pages) +
                   (pages == 1 ? " page" : " pages");
        if (page == 0 && step == 0) {
            pages_.held = false;
            pages_.resume = true;
            return pages > 1 ? "page: the " + std::to_string(pages) + " pages turn every 3 s"
                             : "page: the table has 1 page";
        }
        // Keys pressed faster than the view repaints each count.
        const int from = pages_.held ? std::min(pages_.page, pages - 1) : pages_.shown;
        pages_.held = true;
        pages_.page = page > 0 ? page - 1 : ((from + step) % pages + pages) % pages;
        return "page " + std::to_string(pages_.page + 1) + "/" + std::to_string(pages) +
               " held (PgUp/PgDn turn it, 'page auto' lets the pages turn)";
    }

    void on_end() override {
        redraw(monotonic_ns());
        std::lock_guard<std::mutex> lock(terminal_mutex());
        screen_.reset();
    }

  private:
    void redraw(int64_t now) {
        std::lock_guard<std::mutex> lock(terminal_mutex());
        if (!screen_) return;
        int height = 0, width = 0;
        screen_->size(height, width);
        std::vector<ScreenRow> rows = layout(now, std::max(height, 6), std::max(width, 20));
        screen_->paint(rows);
    }

    std::vector<ScreenRow> layout(int64_t now, int height, int width) {
        StatusLine status;
        {
            std::lock_guard<std::mutex> lock(status_mutex_);
            status = status_;
        }
        size_t name_width = 4;
        for (const auto &[index, cell] : cells_)
            name_width = std::max(name_width, catalogue()[index].name.size());
        const size_t cell_width = name_width + 1 + value_width_ + 3;
        const int columns = std::max(1, (width + 2) / static_cast<int>(cell_width + 2));
        const size_t columns_wide = static_cast<size_t>(width);
        std::vector<std::string> forced = forced_line();
        if (!forced.empty()) forced = wrapped(forced.front(), columns_wide);
        // At most an eighth of the rows (3 of 24) name holds; the last one says when there
        // are more.
        const size_t most_forced = static_cast<size_t>(std::max(1, height / 8));
        if (forced.size() > most_forced) {
            forced.resize(most_forced);
            forced.back() = fitted(forced.back() + " ...", columns_wide, {});
        }
        // Rows: 2 status, 1 header, the table, the holds, notes, the prompt.
        const int room =
            std::max(1, height - 4 - static_cast<int>(forced.size()) - kFewestNoteRows);
        const int count = static_cast<int>(cells_.size());
        const int needed = (count + columns - 1) / columns;
        const int table_rows = std::max(1, std::min(needed, room));
        const int per_page = table_rows * columns;
        const int pages = std::max(1, (count + per_page - 1) / per_page);
        const PageShown shown = page_to_show(now, pages);
        const int page = shown.page;

        std::vector<ScreenRow> rows;
        std::string head = "korvel1-host | tick " + std::to_string(status.tick) + " | " +
                           rate(status) + " cycles/s | up " + seconds(status.uptime_ms);
        if (pages > 1)
            head += " | page " + std::to_string(page + 1) + "/" + std::to_string(pages) +
                    (shown.held ? " held" : "");
        if (!status.extra.empty()) head += " | " + status.extra;
        rows.push_back(whole(padded(fitted(head, columns_wide, status_shortenings()), columns_wide),
                             Style::Status));
        rows.push_back(
            whole(fitted(status.cycles, columns_wide, cycle_shortenings()), Style::Plain));
        std::string titles;
        for (int c = 0; c < std::min(columns, std::max(count, 1)); ++c)
            titles += padded("NAME", name_width + 1) + padded("VALUE", value_width_ + 3) + "  ";
        rows.push_back(whole(titles, Style::Plain));

        std::vector<ScreenRow> table(static_cast<size_t>(table_rows));
        int n = 0;
        for (const auto &[index, cell] : cells_) {
            const int on_page = n++ - page * per_page;
            if (on_page < 0 || on_page >= per_page) continue;
            // Down the first column, then the next: names stay in order.
            append_cell(table[static_cast<size_t>(on_page % table_rows)], index, cell, name_width);
        }
        if (cells_.empty())
            table.front().text = fitted("nothing traced: trace NAME... at the prompt (trace all, "
                                        "trace STEP*) or --trace NAME...",
                                        columns_wide, {});
        rows.insert(rows.end(), table.begin(), table.end());
        for (const std::string &line : forced)
            rows.push_back(whole(line, Style::Forced));
        // The newest notes, each wrapped, as many rows of them as are left.
        const size_t note_rows =
            static_cast<size_t>(std::max(0, height - 1 - static_cast<int>(rows.size())));
        std::deque<std::string> note_lines;
        for (auto note = notes_.rbegin(); note != notes_.rend() && note_lines.size() < note_rows;
             ++note) {
            const std::vector<std::string> lines = wrapped(*note, columns_wide);
            for (auto line = lines.rbegin(); line != lines.rend(); ++line)
                note_lines.push_front(*line);
        }
        while (note_lines.size() > note_rows)
            note_lines.pop_front();
        for (const std::string &line : note_lines)
            rows.push_back(whole(line, Style::Plain));
        for (ScreenRow &row : rows)
            if (row.text.size() > static_cast<size_t>(width))
                row.text.resize(static_cast<size_t>(width));
        return rows;
    }

    void append_cell(ScreenRow &row, uint32_t index, const Cell &cell, size_t name_width) const {
        if (!row.text.empty()) row.text += "  ";
        row.text += padded(catalogue()[index].name, name_width) + " ";
        const size_t value_at = row.text.size();
        const std::string value = format_value(cell.value);
        row.text += value.size() > value_width_ ? value.substr(0, value_width_) : value;
        // The highlight follows the PLC's time, so a paused output shows what was recent then.
        if (cell.changed_ns >= 0 && now_ns_ - cell.changed_ns < kHighlightNs)
            row.spans.push_back({value_at, row.text.size(), Style::Changed});
        // The mark right after its value, however wide the column.
        row.text += " ";
        if (cell.mark != "  ")
            row.spans.push_back({row.text.size(), row.text.size() + 2, Style::Forced});
        row.text += cell.mark;
        row.text.append(value_at + value_width_ + 3 - row.text.size(), ' ');
    }

    struct PageShown {
        int page = 0; // from 0
        bool held = false;
    };

    // Pages turn by themselves from the first, counted from when the table
    // came to need them or their count changed (what is traced changed); a
    // held page stays until the pages turn again.
    PageShown page_to_show(int64_t now, int pages) {
        std::lock_guard<std::mutex> lock(pages_mutex_);
        if (pages != pages_.count) pages_.turning_since = -1;
        pages_.count = pages;
        PageShown shown;
        if (pages <= 1) {
            pages_.turning_since = -1;
            pages_.shown = 0;
            return shown;
        }
        if (pages_.held) {
            shown.page = std::min(pages_.page, pages - 1);
            shown.held = true;
        } else {
            if (pages_.resume || pages_.turning_since < 0)
                pages_.turning_since = now - (pages_.resume ? pages_.shown * kPageNs : 0);
            pages_.resume = false;
            shown.page = static_cast<int>(((now - pages_.turning_since) / kPageNs) % pages);
        }
        pages_.shown = shown.page;
        return shown;
    }

    // "forced by scenario: IN04 IN10; forced by command line: IN08; set over Modbus: IN01";
    // none when nothing is held.
    std::vector<std::string> forced_line() const {
        std::map<std::string, std::string> by_holder;
        for (const auto &[index, cell] : cells_)
            if (!cell.held.empty()) by_holder[cell.held] += " " + catalogue()[index].name;
        std::string text;
        for (const auto &[holder, names] : by_holder) {
            if (!text.empty()) text += "; ";
            text += holder;
            text += ':';
            text += names;
        }
        if (text.empty()) return {};
        return {text};
    }

    // "forced by scenario", "set over Modbus", "forced by console over its Modbus value"
    static std::string held_by(const Frame &frame, uint32_t index) {
        std::string label = hold_label(frame, index);
        const auto force = frame.layout->forced_by.find(index);
        if (force == frame.layout->forced_by.end()) return label;
        const std::string by = std::string("forced by ") + force->second.name();
        return label.rfind("forced", 0) == 0 ? by + label.substr(6) : by;
    }

    static ScreenRow whole(std::string text, Style style) {
        ScreenRow row;
        row.text = std::move(text);
        if (style != Style::Plain) row.spans.push_back({0, row.text.size(), style});
        return row;
    }
    static std::string rate(const StatusLine &status) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", status.cycles_per_second);
        return text;
    }
    static std::string seconds(int64_t ms) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
        return text;
    }

    std::unique_ptr<Screen> screen_; // painted under terminal_mutex()
    // The consumer thread's own.
    std::map<uint32_t, Cell> cells_;
    size_t value_width_ = 5;
    int64_t now_ns_ = 0;
    int64_t last_redraw_ns_ = 0;
    std::deque<std::string> notes_;
    // Written by the main thread.
    std::mutex status_mutex_;
    StatusLine status_;
    // Turned by the prompt (page N, PgUp/PgDn) on its threads, read by the consumer's.
    struct Pages {
        int count = 1;              // as the last layout had them
        int shown = 0;              // the page it showed, from 0
        bool held = false;          // stays at page
        int page = 0;               // from 0
        bool resume = false;        // turning again from the page shown
        int64_t turning_since = -1; // when page 1 came up, while they turn
    };
    std::mutex pages_mutex_;
    Pages pages_;
};

} // namespace

std::unique_ptr<Display> make_live_view() {
    std::unique_ptr<Screen> screen = Screen::open();
    if (!screen) return nullptr;
    return std::make_unique<LiveView>(std::move(screen));
}

} // namespace korvel1::host
