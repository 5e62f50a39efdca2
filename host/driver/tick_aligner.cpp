/*
 * Wakes a thread once per event on a steady-clock grid and calls align_tick at each wake, then
 * notes how long before it the last fill came. Each lead becomes a phase, summed as sine and
 * cosine; report() turns the sums into a mean and clears them, so a report covers the events since
 * the one before. mutex_ guards only the quit flag and measure_mutex_ the measurements.
 */
#include "driver/tick_aligner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace korvel1::host {

namespace {
constexpr double kPi = 3.14159265358979323846;
}

TickAligner::TickAligner(PlcDriver &driver, AlignSettings settings, Note note)
    : driver_(driver), settings_(settings), note_(std::move(note)) {}

TickAligner::~TickAligner() { stop(); }

void TickAligner::start() {
    if (settings_.period_ms == 0) return;
    {
        // Started again after a stop of the PLC.
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = false;
    }
    // A second start needs a stop() first: assigning to a thread that is still joinable calls
    // std::terminate.
    thread_ = std::thread([this] { body(); });
}

void TickAligner::stop() {
    {
        // Setting the flag under the mutex keeps the notify from falling between the waiter's
        // check of quit_ and its sleep, which would delay the stop to the next event.
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void TickAligner::body() {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(settings_.period_ms);
    const double tick_ns = static_cast<double>(driver_.tick_period_ns());
    // The phase is counted in the period the aligned ticks follow: the
    // event's period shared by the whole ticks in it, or the event's own
    // period when it is faster than a tick.
    const double event_ns = settings_.period_ms * 1e6;
    // With a 100 ms event and a 30 ms tick, 3 ticks fit and the cycle is 33.3 ms; with a 20 ms
    // event and a 50 ms tick none fits and the cycle is 20 ms.
    const double ticks_per_event = tick_ns > 0 ? std::floor(event_ns / tick_ns) : 0;
    const double cycle_ns = ticks_per_event >= 1 ? event_ns / ticks_per_event : event_ns;
    auto next = clock::now() + period;
    // Each deadline is counted from the previous one, not from now, so a late wake does not shift
    // the events after it.
    for (uint64_t event = 1;; ++event, next += period) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (wake_.wait_until(lock, next, [this] { return quit_; })) return;
        }
        const bool calibrating = event <= settings_.calibration_events;
        driver_.api().align_tick(calibrating ? -1 : settings_.phase_percent);
        if (event == settings_.calibration_events + 1)
            note_("align: calibrated over " + std::to_string(settings_.calibration_events) +
                  " events; keeping the tick " + std::to_string(settings_.phase_percent) +
                  "% of a period before each event");
        const int64_t lead_ns = driver_.elapsed_ns() - driver_.last_fill_ns();
        std::lock_guard<std::mutex> lock(measure_mutex_);
        events_ = event;
        // events_ is already updated here, so report() can show calibration progress although no
        // sample is taken.
        if (calibrating || driver_.last_fill_ns() < 0 || cycle_ns <= 0) continue;
        const double phase = std::fmod(static_cast<double>(lead_ns), cycle_ns) / cycle_ns;
        // Phases wrap around, so they are summed as angles: 0.95 and 0.05 average to 0, where a
        // plain mean would give 0.5.
        sum_sin_ += std::sin(2 * kPi * phase);
        sum_cos_ += std::cos(2 * kPi * phase);
        ++samples_;
        last_lead_ms_ = static_cast<double>(lead_ns) / 1e6;
    }
}

std::string TickAligner::report() {
    if (settings_.period_ms == 0) return std::string();
    std::lock_guard<std::mutex> lock(measure_mutex_);
    char text[160];
    if (events_ <= settings_.calibration_events) {
        std::snprintf(text, sizeof text, "align: calibrating %llu/%u events",
                      static_cast<unsigned long long>(events_), settings_.calibration_events);
        return text;
    }
    // Without new samples the previous mean is printed again.
    if (samples_ > 0) {
        double mean = std::atan2(sum_sin_, sum_cos_) / (2 * kPi);
        // atan2 covers half a turn either way, so a mean of -0.25 stands for 0.75.
        if (mean < 0) mean += 1;
        last_phase_percent_ = mean * 100;
        sum_sin_ = sum_cos_ = 0;
        samples_ = 0;
    }
    std::snprintf(text, sizeof text,
                  "align: tick %.1f%% of a period before the event (target %d%%), last %.1f ms",
                  last_phase_percent_, settings_.phase_percent, last_lead_ms_);
    return text;
}

uint64_t aligned_period_ns(uint64_t tick_period_ns, uint32_t event_period_ms) {
    const uint64_t event_ns = static_cast<uint64_t>(event_period_ms) * 1000000u;
    if (tick_period_ns == 0 || event_ns == 0) return tick_period_ns;
    // Event 100 ms, tick 30 ms: 3 ticks per event, so 33333333 ns.
    if (event_ns >= tick_period_ns) return event_ns / (event_ns / tick_period_ns);
    // Event 20 ms, tick 50 ms: 50 / 20 + 1 = 3 events, so 60 ms. A 40 ms tick also gives 60, as
    // the result must exceed the tick.
    return event_ns * (tick_period_ns / event_ns + 1);
}

} // namespace korvel1::host
