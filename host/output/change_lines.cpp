// The display for pipes and files: one line per change, with tick and time.
// Lines are gathered per batch and written in one piece: a slow console
// then costs one write per batch, not one per line.
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "os/screen.h"
#include "output/display.h"
#include "values/catalogue.h"
#include "values/printable.h"

namespace korvel1::host {

namespace {

// Keeps print_lines and print_error from mixing their output. print_line goes through print_lines
// and must not lock it itself.
std::mutex output_mutex;

class ChangeLines : public Display {
  public:
    explicit ChangeLines(bool print_changes) : print_changes_(print_changes) {}

    void on_frame(const Frame &frame) override {
        if (!print_changes_) return;
        const std::vector<uint32_t> &indices = frame.indices();
        // Without holds every label is empty: none is made.
        const bool holds =
            frame.layout && (!frame.layout->forced_by.empty() || !frame.layout->set_by.empty());
        const std::vector<Variable> &variables = catalogue();
        if (last_.size() < variables.size()) last_.resize(variables.size());
        // Every line of a frame has the same stamp: made once, at its first change.
        std::string frame_stamp;
        for (size_t n = 0; n < indices.size() && n < frame.values.size(); ++n) {
            const uint32_t index = indices[n];
            if (index >= last_.size()) continue;
            std::string held = holds ? hold_label(frame, index) : std::string();
            std::optional<Shown> &last = last_[index];
            if (last && last->value == frame.values[n] && last->held == held) continue;
            last = Shown{frame.values[n], std::move(held)};
            const std::string &label = last->held;
            if (frame_stamp.empty()) frame_stamp = stamp(frame.time_ns, frame.tick);
            pending_ += frame_stamp;
            pending_ += "  ";
            pending_ += variables[index].name;
            pending_ += " = ";
            pending_ += format_value(frame.values[n]);
            if (!label.empty()) {
                pending_ += "  (";
                pending_ += label;
                pending_ += ')';
            }
            pending_ += '\n';
        }
    }

    void on_note(const Note &note) override {
        // The lines show holds with the values.
        if (!is_hold_event(note.kind)) pending_ += note.text + "\n";
    }

    void on_pause() override {
        if (pending_.empty()) return;
        print_lines(pending_);
        pending_.clear();
    }

  private:
    const bool print_changes_;
    struct Shown {
        RawValue value;
        std::string held; // the hold's label, empty when none
    };
    // Both on the consumer thread only. last_: by debug index, the value
    // and label a line showed last; empty before the first line.
    std::vector<std::optional<Shown>> last_;
    std::string pending_;
};

} // namespace

std::unique_ptr<Display> make_change_lines(bool print_changes) {
    return std::make_unique<ChangeLines>(print_changes);
}

void print_line(const std::string &text) { print_lines(text + "\n"); }

void print_lines(const std::string &lines) {
    std::lock_guard<std::mutex> lock(output_mutex);
    write_stdout(lines);
}

void print_error(const std::string &text) {
    std::lock_guard<std::mutex> lock(output_mutex);
    // Sends out earlier stdout text first, so that the error follows it where both streams share a
    // terminal.
    std::fflush(stdout);
    // Errors quote what they were given, which may hold escape sequences.
    std::fprintf(stderr, "korvel1-host: %s\n", escape_control_bytes(text, true).c_str());
    std::fflush(stderr);
}

std::string hold_label(const Frame &frame, uint32_t index) {
    const bool forced = frame.is_forced(index);
    if (!frame.layout) return "";
    const auto set = frame.layout->set_by.find(index);
    if (set == frame.layout->set_by.end()) return forced ? "forced" : "";
    const std::string by = set->second.name();
    return forced ? "forced over its " + by + " value" : "set over " + by;
}

std::string hold_mark(const Frame &frame, uint32_t index) {
    const bool forced = frame.is_forced(index);
    if (!frame.layout) return "  ";
    const auto set = frame.layout->set_by.find(index);
    const char set_mark = set == frame.layout->set_by.end() ? ' ' : set->second.mark();
    return forced ? std::string("F") + set_mark : std::string(1, set_mark) + " ";
}

std::string stamp(int64_t elapsed_ns, uint32_t tick) {
    char text[64];
    // The widths are minimums that keep usual lines aligned: 1234567890 ns and tick 42 give "[
    // 1.235 s] tick 42", padded with blanks after the tick.
    std::snprintf(text, sizeof text, "[%9.3f s] tick %-8u", static_cast<double>(elapsed_ns) / 1e9,
                  tick);
    return text;
}

} // namespace korvel1::host
