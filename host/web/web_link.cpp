#include "web/web_link.h"

#include "values/catalogue.h"

namespace korvel1::host {

WebLink::WebLink(PlcDriver &driver, FiguresSource figures)
    : driver_(driver), figures_(std::move(figures)) {}

std::vector<Change> WebLink::traces() {
    std::vector<Change> changes;
    for (const Variable &variable : catalogue())
        changes.push_back({ChangeKind::Trace, variable.index, {}});
    return changes;
}

bool WebLink::pulse(uint32_t index, int64_t ms, std::string &error) {
    const auto forced = driver_.forced();
    const auto previous = forced.find(index);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        PulseEnd end{index, driver_.elapsed_ns() + ms * 1000000, std::nullopt};
        if (previous != forced.end()) end.previous_force = previous->second;
        bool replaced = false;
        // A second pulse of the same variable lengthens the first; it goes
        // back to what it was before the first.
        for (PulseEnd &running : pulses_)
            if (running.index == index) {
                running.at_ns = end.at_ns;
                replaced = true;
            }
        if (!replaced) {
            if (pulses_.size() >= kMaxPulses) {
                error = "too many pulses at once (at most " + std::to_string(kMaxPulses) + ")";
                return false;
            }
            pulses_.push_back(end);
        }
    }
    RawValue on{kBoolCode, {}};
    on.bytes[0] = 1;
    driver_.request({{ChangeKind::Force, index, on, Setter::Web}});
    return true;
}

void WebLink::on_fill(const Frame &frame) {
    std::vector<Change> changes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t n = 0; n < pulses_.size();) {
            const PulseEnd &end = pulses_[n];
            if (end.at_ns > frame.time_ns) {
                ++n;
                continue;
            }
            if (end.previous_force) {
                changes.push_back({ChangeKind::Force, end.index, *end.previous_force, Setter::Web});
            } else {
                // FALSE, then released: an input keeps FALSE, a computed
                // variable goes back to what the program assigns.
                changes.push_back(
                    {ChangeKind::Force, end.index, RawValue{kBoolCode, {}}, Setter::Web});
                changes.push_back({ChangeKind::Release, end.index, {}});
            }
            pulses_.erase(pulses_.begin() + static_cast<long>(n));
        }
    }
    // Applied by the driver right after this fill, before the next cycle.
    if (!changes.empty()) driver_.request(changes);
}

} // namespace korvel1::host
