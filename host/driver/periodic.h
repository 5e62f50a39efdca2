// What a polling loop does now and then, each job every so many ms: a job
// runs at the first poll once its time has come, then not again for its
// period. The time is the caller's (the run's elapsed time), so that a test
// drives it with numbers; a late poll runs a job once, it does not catch up.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace korvel1::host {

class Periodic {
  public:
    using Job = std::function<void(int64_t now_ns)>;

    // Every period_ms (0: at every poll), first when first_ms have passed.
    void every(int64_t period_ms, Job job, int64_t first_ms = 0);
    // Runs each job that is due, in the order they were added.
    void poll(int64_t now_ns);

  private:
    struct Entry {
        int64_t period_ns;
        int64_t next_ns;
        Job job;
    };
    std::vector<Entry> entries_;
};

} // namespace korvel1::host
