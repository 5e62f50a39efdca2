// The display for a terminal: the traced variables as a table redrawn in
// place, recent changes highlighted, a status line and the latest notes.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

#include "os/terminal.h"
#include "output/display.h"
#include "values/catalogue.h"

namespace korvel1::host {

namespace {

constexpr const char *kHighlight = "\x1b[1;33m";
constexpr const char *kForcedMark = "\x1b[35m";
constexpr const char *kPlain = "\x1b[0m";
constexpr int64_t kHighlightNs = 1000000000;
constexpr int kCellWidth = 44;

// changed_ns stays -1 until a value differs from the one before it, so a new row is neither
// highlighted nor counted as changed.
struct Row {
    RawValue value;
    std::string mark = "  "; // how it is held: hold_mark
    int64_t changed_ns = -1;
    uint64_t changes = 0;
};

// Fills up with spaces but does not cut: longer text comes back whole. The width counts bytes.
std::string padded(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

class LiveTable : public Display {
  public:
    // Hides the cursor and clears the screen once; finish shows the cursor again, so it has to run
    // before the terminal is left.
    LiveTable() {
        enable_ansi_sequences();
        std::fputs("\x1b[?25l\x1b[2J", stdout);
        std::fflush(stdout);
    }

    void on_publish(const Publish &publish) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The table is rebuilt from each publish, carrying over the rows already known. A variable
        // that is no longer published is dropped by the swap and counts from zero if it returns.
        // Values 5, 5, 7 leave changes at 1.
        std::map<uint32_t, Row> next;
        for (size_t n = 0; n < publish.indices.size(); ++n) {
            const uint32_t index = publish.indices[n];
            Row row;
            const auto old = rows_.find(index);
            if (old != rows_.end()) row = old->second;
            if (old == rows_.end() || !(row.value == publish.values[n])) {
                if (old != rows_.end()) {
                    row.changed_ns = publish.elapsed_ns;
                    ++row.changes;
                }
                row.value = publish.values[n];
            }
            row.mark = hold_mark(publish, index);
            next[index] = row;
        }
        rows_.swap(next);
        now_ns_ = publish.elapsed_ns;
    }

    void note(const std::string &text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        notes_.push_back(text);
        while (notes_.size() > 200)
            notes_.pop_front();
    }

    void refresh(const StatusLine &status) override {
        std::lock_guard<std::mutex> lock(mutex_);
        int height = 0, width = 0;
        terminal_size(height, width);
        // Moves to the top left without clearing. Each line then erases the rest of its row and
        // the last sequence erases what lies below, so nothing of a longer earlier screen remains.
        std::string screen = "\x1b[H";
        char head[256];
        std::snprintf(head, sizeof head,
                      "korvel1-host | tick %u | %.1f cycles/s | %llu fills | up %lld.%01lld s",
                      status.tick, status.cycles_per_second,
                      static_cast<unsigned long long>(status.fills),
                      static_cast<long long>(status.uptime_ms / 1000),
                      static_cast<long long>(status.uptime_ms % 1000 / 100));
        std::string line = head;
        if (!status.extra.empty()) line += " | " + status.extra;
        // Cut and padded before the escape sequences go around it, so the width counts the text
        // alone.
        screen += "\x1b[7m" +
                  padded(line.substr(0, static_cast<size_t>(width)), static_cast<size_t>(width)) +
                  kPlain + "\x1b[K\n";
        const int columns = std::max(1, width / kCellWidth);
        const int count = static_cast<int>(rows_.size());
        // Rounds up: 7 variables in 2 columns need 4 rows, and the modulo below puts 4 in the
        // first column and 3 in the second.
        const int table_rows = (count + columns - 1) / columns;
        std::string titles;
        for (int c = 0; c < std::min(columns, std::max(count, 1)); ++c)
            titles += padded("NAME", 18) + padded("VALUE", 17) + "CHANGES   ";
        screen += titles + "\x1b[K\n";
        std::vector<std::string> lines(static_cast<size_t>(table_rows));
        int n = 0;
        for (const auto &[index, row] : rows_) {
            lines[static_cast<size_t>(n % std::max(1, table_rows))] += cell(index, row);
            ++n;
        }
        for (const std::string &l : lines)
            screen += l + "\x1b[K\n";
        const int used = 3 + table_rows;
        // The row kept free takes the cursor after the last newline, which would otherwise scroll
        // the screen. With height 24 and 4 table rows, used is 7 and room is 16.
        const int room = std::max(0, height - used - 1);
        screen += "\x1b[K\n";
        const size_t shown = std::min(notes_.size(), static_cast<size_t>(room));
        for (size_t i = notes_.size() - shown; i < notes_.size(); ++i)
            screen += notes_[i].substr(0, static_cast<size_t>(width)) + "\x1b[K\n";
        screen += "\x1b[J";
        std::fwrite(screen.data(), 1, screen.size(), stdout);
        std::fflush(stdout);
    }

    void finish() override {
        std::fputs("\x1b[?25h\n", stdout);
        std::fflush(stdout);
    }

  private:
    std::string cell(uint32_t index, const Row &row) const {
        // Age is measured against the latest publish, not a clock: a value changed at 3.0 s is
        // highlighted at 3.9 s and plain at 4.0 s.
        const bool recent = row.changed_ns >= 0 && now_ns_ - row.changed_ns < kHighlightNs;
        std::string text = padded(catalogue()[index].name, 18);
        const std::string value = padded(format_value(row.value), 16);
        text += recent ? std::string(kHighlight) + value + kPlain : value;
        text += row.mark != "  " ? std::string(kForcedMark) + row.mark + kPlain : row.mark;
        char changes[16];
        std::snprintf(changes, sizeof changes, "%6llu",
                      static_cast<unsigned long long>(row.changes));
        return text + changes + "   ";
    }

    // Guards the rows, the time and the notes; cell takes no lock itself and relies on refresh
    // holding it.
    std::mutex mutex_;
    std::map<uint32_t, Row> rows_;
    int64_t now_ns_ = 0;
    std::deque<std::string> notes_;
};

} // namespace

std::unique_ptr<Display> make_live_table() { return std::make_unique<LiveTable>(); }

} // namespace korvel1::host
