/*
 * Keeps a bounded record of value changes and rebuilds from it what a variable held at a given
 * time. add() compares each value with latest_ and queues only differences; when the queue is
 * full, drop_oldest() folds its front into base_. series() replays the queue on top of base_.
 * mutex_ guards all of this state.
 */
#include "web/value_history.h"

#include "web/value_json.h"

namespace korvel1::host {

void ValueHistory::add(const Frame &frame) {
    const std::vector<uint32_t> &indices = frame.indices();
    std::lock_guard lock(mutex_);
    if (!started_) {
        begin_ns_ = frame.time_ns;
        started_ = true;
    }
    end_ns_ = frame.time_ns;
    for (size_t n = 0; n < indices.size() && n < frame.values.size(); ++n) {
        const int64_t number = value_number(frame.values[n]);
        const auto [at, fresh] = latest_.try_emplace(indices[n], number);
        if (fresh) {
            // First seen now: known from here on, as if from the start.
            base_[indices[n]] = number;
            continue;
        }
        if (at->second == number) continue;
        at->second = number;
        if (changes_.size() >= capacity_) drop_oldest();
        changes_.push_back({frame.time_ns, number, indices[n]});
    }
}

void ValueHistory::drop_oldest() {
    // Runs inside add(), which holds mutex_. The reference dies with pop_front(), so its fields
    // are copied out first.
    const HistoryChange &oldest = changes_.front();
    base_[oldest.index] = oldest.number;
    begin_ns_ = oldest.time_ns;
    changes_.pop_front();
}

std::map<uint32_t, HistorySeries> ValueHistory::series(const std::vector<uint32_t> &indices,
                                                       int64_t since_ns) const {
    std::map<uint32_t, HistorySeries> out;
    std::lock_guard lock(mutex_);
    for (uint32_t index : indices) {
        HistorySeries &s = out[index];
        const auto base = base_.find(index);
        s.known = base != base_.end();
        if (s.known) s.start = base->second;
    }
    for (const HistoryChange &change : changes_) {
        const auto wanted = out.find(change.index);
        if (wanted == out.end()) continue;
        // A change exactly at since_ns belongs to the start value. With base 0, changes to 1 at
        // 100 and to 0 at 200, since 150 gives start 1 and the one change at 200.
        if (change.time_ns <= since_ns) {
            wanted->second.known = true;
            wanted->second.start = change.number;
        } else {
            wanted->second.changes.emplace_back(change.time_ns, change.number);
        }
    }
    return out;
}

std::pair<int64_t, int64_t> ValueHistory::span() const {
    std::lock_guard lock(mutex_);
    return {begin_ns_, end_ns_};
}

} // namespace korvel1::host
