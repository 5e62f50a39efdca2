#include "values/write_once.h"

#include <set>

namespace korvel1::host {

void WriteOnce::add(const OneCycleWrite &write) { new_[write.index] = write; }

std::vector<OneCycleWrite> WriteOnce::take_new() {
    std::vector<OneCycleWrite> out;
    for (const auto &[index, write] : new_)
        out.push_back(write);
    return out;
}

void WriteOnce::armed(uint32_t fill_tick, uint32_t tick_after) {
    if (new_.empty()) return;
    for (const auto &[index, write] : new_)
        armed_[index] = write;
    new_.clear();
    armed_tick_ = tick_after;
    // A cycle had begun before the write went in: its rest ran with it.
    partial_ = tick_after != fill_tick;
}

std::vector<uint32_t> WriteOnce::variables() const {
    std::set<uint32_t> all;
    for (const auto &entry : armed_)
        all.insert(entry.first);
    for (const auto &entry : new_)
        all.insert(entry.first);
    return {all.begin(), all.end()};
}

WriteOutcome WriteOnce::finish(uint32_t tick_after) {
    WriteOutcome outcome;
    for (const auto &[index, write] : armed_)
        outcome.writes.push_back(write);
    // Unsigned difference: right across a wrap of the tick.
    outcome.cycles = tick_after - armed_tick_;
    outcome.partial_cycle = partial_;
    armed_.clear();
    partial_ = false;
    return outcome;
}

void WriteOnce::clear() {
    new_.clear();
    armed_.clear();
    partial_ = false;
}

} // namespace korvel1::host
