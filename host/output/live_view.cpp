// The display for a terminal: the traced variables as a table painted in
// place, redrawn at most 10 times a second, that fits the terminal however
// small (80 x 24 included): a pinned status line with the cycle figures,
// column headers, as many columns as fit and pages when they do not, what
// is forced and by whom, the latest notes, and the last row left to the
// prompt line. Painting goes through os/screen, so it never shows escape
// sequences on a console that does not read them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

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
        const std::string forced = forced_line();
        // Rows: 2 status, 1 header, the table, the forced line, notes, the prompt.
        const int room = std::max(1, height - 4 - (forced.empty() ? 0 : 1) - kFewestNoteRows);
        const int count = static_cast<int>(cells_.size());
        const int needed = (count + columns - 1) / columns;
        const int table_rows = std::max(1, std::min(needed, room));
        const int per_page = table_rows * columns;
        const int pages = std::max(1, (count + per_page - 1) / per_page);
        const int page = static_cast<int>((now / kPageNs) % pages);

        std::vector<ScreenRow> rows;
        std::string head = "korvel1-host | tick " + std::to_string(status.tick) + " | " +
                           rate(status) + " cycles/s | up " + seconds(status.uptime_ms);
        if (!status.extra.empty()) head += " | " + status.extra;
        if (pages > 1) head += " | page " + std::to_string(page + 1) + "/" + std::to_string(pages);
        rows.push_back(whole(padded(head, static_cast<size_t>(width)), Style::Status));
        rows.push_back(whole(status.cycles, Style::Plain));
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
            table.front().text = "nothing traced: --trace NAME..., or trace NAME... at the prompt "
                                 "(trace all, trace STEP*)";
        rows.insert(rows.end(), table.begin(), table.end());
        if (!forced.empty()) rows.push_back(whole(forced, Style::Forced));
        const int note_rows = std::max(0, height - 1 - static_cast<int>(rows.size()));
        const size_t shown = std::min(notes_.size(), static_cast<size_t>(note_rows));
        for (size_t i = notes_.size() - shown; i < notes_.size(); ++i)
            rows.push_back(whole(notes_[i], Style::Plain));
        for (ScreenRow &row : rows)
            if (row.text.size() > static_cast<size_t>(width))
                row.text.resize(static_cast<size_t>(width));
        return rows;
    }

    void append_cell(ScreenRow &row, uint32_t index, const Cell &cell, size_t name_width) const {
        if (!row.text.empty()) row.text += "  ";
        row.text += padded(catalogue()[index].name, name_width) + " ";
        const size_t value_at = row.text.size();
        row.text += padded(format_value(cell.value), value_width_);
        // The highlight follows the PLC's time, so a paused output shows what was recent then.
        if (cell.changed_ns >= 0 && now_ns_ - cell.changed_ns < kHighlightNs)
            row.spans.push_back({value_at, row.text.size(), Style::Changed});
        row.text += " ";
        if (cell.mark != "  ")
            row.spans.push_back({row.text.size(), row.text.size() + 2, Style::Forced});
        row.text += cell.mark;
    }

    // "forced by scenario: IN04 IN10; forced by command line: IN08; set over Modbus: IN01"
    std::string forced_line() const {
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
        return text;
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
};

} // namespace

std::unique_ptr<Display> make_live_view() {
    std::unique_ptr<Screen> screen = Screen::open();
    if (!screen) return nullptr;
    return std::make_unique<LiveView>(std::move(screen));
}

} // namespace korvel1::host
