// Plays an outside periodic event from a host thread: align_tick(-1) at each
// of the first calibration events, then align_tick(phase) at every event.
// It measures how far the last tick came before each event.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "driver/plc_driver.h"

namespace korvel1::host {

struct AlignSettings {
    uint32_t period_ms = 0; // 0: no alignment
    // Half a period: the tick falls midway between two events, so no re-arm
    // at an event can postpone a tick that is just due (0 or 100 can).
    int32_t phase_percent = 50;
    uint32_t calibration_events = 50;
};

// The period the ticks keep once aligned to an event every event_period_ms:
// a whole number of ticks per event period when the event is the slower,
// else the first whole multiple of the event period above the tick period.
uint64_t aligned_period_ns(uint64_t tick_period_ns, uint32_t event_period_ms);

class TickAligner {
  public:
    using Note = std::function<void(const std::string &)>;
    TickAligner(PlcDriver &driver, AlignSettings settings, Note note);
    ~TickAligner();
    void start();
    void stop();
    // "calibrating 12/50" or "phase 19.6% (target 20%), 3.9 ms before the event".
    std::string report();

  private:
    void body();

    PlcDriver &driver_;
    const AlignSettings settings_;
    Note note_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false;
    std::thread thread_;

    // Written by the aligner thread, read by report().
    std::mutex measure_mutex_;
    uint64_t events_ = 0;
    double sum_sin_ = 0, sum_cos_ = 0; // circular mean of the phase since the last report
    uint32_t samples_ = 0;
    double last_phase_percent_ = -1;
    double last_lead_ms_ = 0;
};

} // namespace korvel1::host
