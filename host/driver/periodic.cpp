/*
 * Keeps jobs with their due times in nanoseconds and, at a poll, moves a due job's next time on
 * before calling it.
 */
#include "driver/periodic.h"

#include <utility>

namespace korvel1::host {

void Periodic::every(int64_t period_ms, Job job, int64_t first_ms) {
    entries_.push_back({period_ms * 1000000, first_ms * 1000000, std::move(job)});
}

void Periodic::poll(int64_t now_ns) {
    for (Entry &entry : entries_) {
        if (now_ns < entry.next_ns) continue;
        entry.next_ns = now_ns + entry.period_ns;
        entry.job(now_ns);
    }
}

} // namespace korvel1::host
