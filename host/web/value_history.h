// The traced variables' changes of the last minutes, for the trend of a
// page opened later (GET /api/history). Fed by the web monitor's consumer
// with every fill; asked by server threads.
//
// Memory: each change takes kHistoryChangeBytes (time, variable, value);
// at most kHistoryChanges are kept (24 MiB). When that is full the oldest
// change goes first, folded into the value each variable had at the start
// of what is kept, so every kept span still starts from known values. Ten
// minutes fit as long as the changes come at under 1700 a second (158
// variables all changing every 20 ms cycle would be 7900; the span is then
// about two minutes, and the answer says from when it has them).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "collection/frame.h"

namespace korvel1::host {

struct HistoryChange {
    int64_t time_ns = 0; // on the run's clock
    int64_t number = 0;  // as value_number gives it
    uint32_t index = 0;
};
inline constexpr size_t kHistoryChangeBytes = sizeof(HistoryChange);
inline constexpr size_t kHistoryChanges = size_t{1} << 20;
// What a history answers at most, in seconds.
inline constexpr int64_t kHistorySeconds = 600;

struct HistorySeries {
    bool known = false;                               // a value at the window's start
    int64_t start = 0;                                // that value
    std::vector<std::pair<int64_t, int64_t>> changes; // time_ns, number
};

class ValueHistory {
  public:
    explicit ValueHistory(size_t capacity = kHistoryChanges) : capacity_(capacity) {}

    // The consumer thread, every fill.
    void add(const Frame &frame);
    // Any thread: each variable's value at `since_ns` and its changes after it.
    std::map<uint32_t, HistorySeries> series(const std::vector<uint32_t> &indices,
                                             int64_t since_ns) const;
    // The oldest time the history answers for, and the newest fill's.
    std::pair<int64_t, int64_t> span() const;

  private:
    void drop_oldest();

    const size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<HistoryChange> changes_;  // oldest first
    std::map<uint32_t, int64_t> base_;   // values at begin_ns_
    std::map<uint32_t, int64_t> latest_; // the newest value of each
    int64_t begin_ns_ = 0, end_ns_ = 0;
    bool started_ = false;
};

} // namespace korvel1::host
