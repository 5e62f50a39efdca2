// Plays a scenario against a running PLC: on the debug thread, at every fill,
// it carries out the steps that are due, checks expectations against the
// values of that fill and remembers what it saw for the report.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "collection/note.h"
#include "driver/plc_driver.h"
#include "values/scenario.h"

namespace korvel1::host {

class ScenarioRunner : public FillObserver {
  public:
    using Notify = std::function<void(const Note &)>;

    // notify: takes every step and expect result; called on the debug
    // thread, so it must not wait (the FrameHub's note() never does).
    ScenarioRunner(Scenario scenario, PlcDriver &driver, Notify notify);

    void on_fill(const Frame &frame) override;

    // Any thread.
    bool finished() const { return finished_.load(std::memory_order_acquire); }
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    bool stop_requested() const { return stop_requested_.load(std::memory_order_acquire); }
    // After the debug thread has ended: the failure text, or a summary.
    std::string report() const;
    // For the status line: "step 5 of 23".
    std::string progress() const;
    // For the summary, after the debug thread has ended.
    const std::string &source() const { return scenario_.source; }
    size_t steps() const { return scenario_.steps.size(); }
    size_t steps_done() const { return steps_done_.load(std::memory_order_acquire); }
    size_t expects() const;
    size_t expects_held() const { return expects_held_; }
    // Any thread: the captures whose steps came due since the last call, to
    // be armed where a file may be created (never on the debug thread).
    std::vector<const ScenarioStep *> take_captures();
    // Any thread: captures have come due and wait to be taken.
    bool captures_due() const;

  private:
    struct Seen {
        std::string value;
        uint32_t first_tick, last_tick;
    };
    struct PendingExpect {
        const ScenarioStep *step;
        int64_t deadline_ms;
        std::vector<std::vector<Seen>> seen; // per assignment
    };

    void run_step(const ScenarioStep &step, const Frame &frame, int64_t now_ms);
    // Notes the pulse and when it ends; the model of holds carries it out.
    void pulse(const ScenarioStep &step, int64_t now_ms);
    // true when the expectation is settled (held or failed).
    bool check(PendingExpect &expect, const Frame &frame, int64_t now_ms);
    void fail(const ScenarioStep &step, std::string text, uint32_t tick, int64_t now_ms);

    const Scenario scenario_;
    PlcDriver &driver_;
    void step_note(const ScenarioStep &step, const std::string &action, uint32_t tick,
                   int64_t now_ms);

    Notify notify_;
    size_t next_step_ = 0;
    std::vector<PendingExpect> expects_;
    int64_t pulses_end_ms_ = 0; // when the latest of the scenario's pulses ends
    size_t expects_held_ = 0;
    uint32_t tick_ = 0; // of the fill being handled
    std::string failure_;
    std::atomic<size_t> steps_done_{0};
    std::atomic<bool> finished_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> stop_requested_{false};
    mutable std::mutex captures_mutex_;
    std::vector<const ScenarioStep *> captures_; // due, not yet taken
};

// "IN08=TRUE TON0.PT=T#300ms" for reports.
std::string describe(const std::vector<Assignment> &assignments);

} // namespace korvel1::host
