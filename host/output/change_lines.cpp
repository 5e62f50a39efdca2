// The display for pipes and files: one line per change, with tick and time.
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>

#include "output/display.h"
#include "values/catalogue.h"

namespace korvel1::host {

namespace {

std::mutex output_mutex;

class ChangeLines : public Display {
  public:
    explicit ChangeLines(bool print_changes) : print_changes_(print_changes) {}

    void on_publish(const Publish &publish) override {
        if (!print_changes_) return;
        for (size_t n = 0; n < publish.indices.size(); ++n) {
            const uint32_t index = publish.indices[n];
            const std::string held = hold_label(publish, index);
            const auto it = last_.find(index);
            if (it != last_.end() && it->second.first == publish.values[n] &&
                it->second.second == held)
                continue;
            last_[index] = {publish.values[n], held};
            print_line(stamp(publish.elapsed_ns, publish.tick) + "  " + catalogue()[index].name +
                       " = " + format_value(publish.values[n]) +
                       (held.empty() ? "" : "  (" + held + ")"));
        }
    }

    void note(const std::string &text) override { print_line(text); }

  private:
    const bool print_changes_;
    std::map<uint32_t, std::pair<RawValue, std::string>> last_; // debug thread only
};

} // namespace

std::unique_ptr<Display> make_change_lines(bool print_changes) {
    return std::make_unique<ChangeLines>(print_changes);
}

void print_line(const std::string &text) {
    std::lock_guard<std::mutex> lock(output_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void print_error(const std::string &text) {
    std::lock_guard<std::mutex> lock(output_mutex);
    std::fflush(stdout);
    std::fprintf(stderr, "korvel1-host: %s\n", text.c_str());
    std::fflush(stderr);
}

std::string hold_label(const Publish &publish, uint32_t index) {
    const bool forced = publish.forced.count(index) > 0;
    const auto set = publish.set_by.find(index);
    if (set == publish.set_by.end()) return forced ? "forced" : "";
    const std::string by = setter_name(set->second);
    return forced ? "forced over its " + by + " value" : "set over " + by;
}

std::string hold_mark(const Publish &publish, uint32_t index) {
    const bool forced = publish.forced.count(index) > 0;
    const auto set = publish.set_by.find(index);
    const char set_mark = set == publish.set_by.end()
                              ? ' '
                              : static_cast<char>(std::toupper(setter_name(set->second)[0]));
    return forced ? std::string("F") + set_mark : std::string(1, set_mark) + " ";
}

std::string stamp(int64_t elapsed_ns, uint32_t tick) {
    char text[64];
    std::snprintf(text, sizeof text, "[%9.3f s] tick %-8u", static_cast<double>(elapsed_ns) / 1e9,
                  tick);
    return text;
}

} // namespace korvel1::host
