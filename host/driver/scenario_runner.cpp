/*
 * Plays a timed list of steps against the running PLC, driven by the arrival of fills. Each fill
 * carries its own time; steps due by then run in list order and turn into changes queued at the
 * driver, notes for the listener, captures or a stop request. An expect not met at once is kept
 * and tested again on later fills until it holds or its deadline passes. The first failure ends
 * the scenario and fixes the report. Steps, checks and notes run on the thread that takes the
 * fills, while flags, counters and the locked capture list carry results to other threads.
 */
#include "driver/scenario_runner.h"

#include <algorithm>
#include <utility>

#include "values/catalogue.h"

namespace korvel1::host {

namespace {

bool same_value(const RawValue &seen, const RawValue &wanted) {
    // A BOOL byte other than 0 and 1 still reads as TRUE.
    if (wanted.type_code == kBoolCode) return truth(seen) == truth(wanted);
    return seen == wanted;
}

std::string where(const ScenarioStep &step) { return "line " + std::to_string(step.line); }

// " IN09 IN10": the variables a step names, each after a space.
std::string names(const std::vector<uint32_t> &variables) {
    std::string text;
    for (uint32_t index : variables)
        text += " " + catalogue()[index].name;
    return text;
}

} // namespace

std::string describe(const std::vector<Assignment> &assignments) {
    std::string text;
    for (const Assignment &a : assignments) {
        if (!text.empty()) text += ' ';
        text += catalogue()[a.index].name + "=" + format_value(a.value);
    }
    return text;
}

// The scenario is moved in before any step runs, and its steps must stay in place afterwards:
// pending expects and captures keep pointers into them.
ScenarioRunner::ScenarioRunner(Scenario scenario, PlcDriver &driver, Notify notify)
    : scenario_(std::move(scenario)), driver_(driver), notify_(std::move(notify)) {}

// The text carries the step's line for reading on its own, while message holds the bare action
// beside the separate line field. The listener is called while the fill is held, so it must not
// wait.
void ScenarioRunner::step_note(const ScenarioStep &step, const std::string &action, uint32_t tick,
                               int64_t now_ms) {
    Note note{NoteKind::Step, where(step) + ": " + action};
    note.line = step.line;
    note.at_ms = now_ms;
    note.tick = tick;
    note.message = action;
    notify_(note);
}

void ScenarioRunner::on_fill(const Frame &frame) {
    if (finished()) return;
    // Rounded down to whole milliseconds: a fill at 107.9 ms counts as 107, so a step set for 108
    // waits for the next one.
    const int64_t now_ms = frame.time_ns / 1000000;
    // Set before the steps run, because pulse() gets no frame and takes its tick from here.
    tick_ = frame.tick;
    // One fill can run several steps: with fills at 98 and 108 ms, steps at 100 and 103 both run
    // at 108. A step is reached only after those listed before it, whatever its own time.
    while (next_step_ < scenario_.steps.size() && scenario_.steps[next_step_].at_ms <= now_ms &&
           !failed()) {
        run_step(scenario_.steps[next_step_], frame, now_ms);
        ++next_step_;
        // Counts a step that failed as done too, since the failure is looked at only when the loop
        // comes round.
        steps_done_.store(next_step_, std::memory_order_release);
    }
    // An expect queued just above is tested again here on the same frame. That changes nothing:
    // its newest run of values merely gets the same tick once more.
    for (size_t i = 0; i < expects_.size() && !failed();) {
        if (check(expects_[i], frame, now_ms))
            expects_.erase(expects_.begin() + static_cast<long>(i));
        else
            ++i;
    }
    // The model of holds ends the last pulse at this same fill.
    const bool pulses_over = now_ms >= pulses_end_ms_;
    // Waiting for pulses_end_ms_ keeps a scenario whose last step is a pulse from finishing while
    // that pulse is still on.
    if (failed() || (next_step_ == scenario_.steps.size() && expects_.empty() && pulses_over))
        finished_.store(true, std::memory_order_release);
}

// The frame was made before any change requested here. A force and an expect due at the same fill
// therefore meet in the wrong order for the expect: it sees the value from before the force.
void ScenarioRunner::run_step(const ScenarioStep &step, const Frame &frame, int64_t now_ms) {
    std::vector<Change> changes;
    switch (step.kind) {
    case StepKind::Force:
        for (const Assignment &a : step.assignments)
            changes.push_back(Change::force(a.index, a.value, Holder::scenario()));
        step_note(step, "force " + describe(step.assignments), frame.tick, now_ms);
        break;
    case StepKind::Release:
        for (uint32_t index : step.variables)
            changes.push_back(Change::release(index));
        step_note(step, "release" + names(step.variables), frame.tick, now_ms);
        break;
    case StepKind::ReleaseAll:
        changes.push_back(Change::release_all());
        step_note(step, "release all", frame.tick, now_ms);
        break;
    case StepKind::Write:
        for (const Assignment &a : step.assignments)
            changes.push_back(Change::write(a.index, a.value, Holder::scenario()));
        step_note(step, "write " + describe(step.assignments), frame.tick, now_ms);
        break;
    case StepKind::ReleaseRestore:
        for (uint32_t index : step.variables)
            changes.push_back(Change::release(index, true));
        step_note(step, "release --restore" + names(step.variables), frame.tick, now_ms);
        break;
    case StepKind::ReleaseAllRestore:
        changes.push_back(Change::release_all(true));
        step_note(step, "release --restore all", frame.tick, now_ms);
        break;
    case StepKind::Trace:
    case StepKind::Untrace:
        for (uint32_t index : step.variables)
            changes.push_back(step.kind == StepKind::Trace ? Change::trace(index)
                                                           : Change::untrace(index));
        break;
    case StepKind::Pulse:
        pulse(step, now_ms);
        changes.push_back(Change::pulse(step.variables[0], step.duration_ms, Holder::scenario(),
                                        step.at_ms * 1000000));
        break;
    case StepKind::Expect: {
        // The deadline counts from the step's own time, not from the fill that ran it: at 200 ms
        // with a duration of 50 it is 250. With a duration of 0 this first check decides.
        PendingExpect expect{&step, step.at_ms + step.duration_ms, {}};
        expect.seen.resize(step.assignments.size());
        if (!check(expect, frame, now_ms)) expects_.push_back(std::move(expect));
        break;
    }
    case StepKind::Log:
        driver_.api().LogMessage(step.level, step.text.c_str(),
                                 static_cast<uint32_t>(step.text.size()));
        break;
    case StepKind::Capture: {
        step_note(step, "capture " + step.capture.condition.text(), frame.tick, now_ms);
        // Locked because captures are queued here on the fill thread and taken by another caller
        // through take_captures().
        std::lock_guard<std::mutex> lock(captures_mutex_);
        captures_.push_back(&step);
        break;
    }
    case StepKind::Stop:
        step_note(step, "stop", frame.tick, now_ms);
        stop_requested_.store(true, std::memory_order_release);
        break;
    default: // the prompt's own commands, which no scenario step holds
        break;
    }
    // One request for the whole step, so its changes share a generation. Its number is not waited
    // for: the thread that applies changes is the one running this, and it would block itself.
    if (!changes.empty()) driver_.request(changes);
}

// Empties the list in the same locked step, so a capture is handed out once. The pointers lead
// into scenario_ and are good only while the runner lives.
std::vector<const ScenarioStep *> ScenarioRunner::take_captures() {
    std::lock_guard<std::mutex> lock(captures_mutex_);
    return std::exchange(captures_, {});
}

bool ScenarioRunner::captures_due() const {
    std::lock_guard<std::mutex> lock(captures_mutex_);
    return !captures_.empty();
}

// The pulse's length counts from the step's own time, as every step's does.
void ScenarioRunner::pulse(const ScenarioStep &step, int64_t now_ms) {
    step_note(step,
              "pulse " + catalogue()[step.variables[0]].name + " for " +
                  std::to_string(step.duration_ms) + " ms",
              tick_, now_ms);
    // The latest end counts, not the latest pulse: 500 ms from 0 followed by 20 ms from 100 leaves
    // 500, not 120.
    pulses_end_ms_ = std::max(pulses_end_ms_, step.at_ms + step.duration_ms);
}

// Answers true once the expect is decided, held or failed, so that the caller drops it; false
// means try again at the next fill.
bool ScenarioRunner::check(PendingExpect &expect, const Frame &publish, int64_t now_ms) {
    const ScenarioStep &step = *expect.step;
    bool all = true;
    for (size_t n = 0; n < step.assignments.size(); ++n) {
        const Assignment &a = step.assignments[n];
        const RawValue *seen = publish.find(a.index);
        // Fails at once instead of waiting for the deadline. A trace step run at this same fill
        // does not help, as its variable first appears in the next frame.
        if (!seen) {
            fail(step,
                 scenario_.source + ": " + where(step) + ": expect " + catalogue()[a.index].name +
                     " cannot be checked at " + std::to_string(now_ms) + " ms (tick " +
                     std::to_string(publish.tick) + "): the variable is not traced",
                 publish.tick, now_ms);
            return true;
        }
        const std::string text = format_value(*seen);
        // Equal readings in a row are folded into one run with its first and last tick, which
        // keeps the history short while a value stands still.
        auto &runs = expect.seen[n];
        if (!runs.empty() && runs.back().value == text)
            runs.back().last_tick = publish.tick;
        else
            runs.push_back({text, publish.tick, publish.tick});
        // No early exit on a mismatch, so the history of the remaining variables is recorded for
        // the failure text as well.
        all &= same_value(*seen, a.value);
    }
    if (all) {
        ++expects_held_;
        Note note{NoteKind::Expect, where(step) + ": expect " + describe(step.assignments) +
                                        " held at " + std::to_string(now_ms) + " ms (tick " +
                                        std::to_string(publish.tick) + ")"};
        note.line = step.line;
        note.at_ms = now_ms;
        note.tick = publish.tick;
        note.held = true;
        note.message = "expect " + describe(step.assignments);
        notify_(note);
        return true;
    }
    // Tested after the match, so a late fill can still succeed: with a deadline of 250, values
    // that match at 252 hold, and others fail there.
    if (now_ms < expect.deadline_ms) return false;
    std::string text = scenario_.source + ": " + where(step) + ": expect " +
                       describe(step.assignments) + " failed at " + std::to_string(now_ms) +
                       " ms (tick " + std::to_string(publish.tick) + "):";
    for (size_t n = 0; n < step.assignments.size(); ++n) {
        text += " " + catalogue()[step.assignments[n].index].name + " was";
        const auto &runs = expect.seen[n];
        // The latest runs of values are the telling ones.
        const size_t first = runs.size() > 6 ? runs.size() - 6 : 0;
        // With 8 runs, first is 2 and runs 2 to 7 are shown; a run over several ticks reads like
        // "(tick 12..15)".
        for (size_t r = first; r < runs.size(); ++r) {
            text += (r == first ? " " : ", then ") + runs[r].value + " (tick " +
                    std::to_string(runs[r].first_tick);
            if (runs[r].last_tick != runs[r].first_tick)
                text += ".." + std::to_string(runs[r].last_tick);
            text += ")";
        }
        text += ";";
    }
    // Drops the last semicolon. There is one, since an expect without assignments would have held
    // above.
    text.pop_back();
    fail(step, text, publish.tick, now_ms);
    return true;
}

void ScenarioRunner::fail(const ScenarioStep &step, std::string text, uint32_t tick,
                          int64_t now_ms) {
    // The first failure stands; a later one neither replaces the text nor sends a note.
    if (failed()) return;
    Note note{NoteKind::Expect, text};
    note.line = step.line;
    note.at_ms = now_ms;
    note.tick = tick;
    note.held = false;
    note.message = "expect " + describe(step.assignments);
    notify_(note);
    // Stored before the release stores below, so a thread that sees either flag through an
    // acquiring load finds the whole text.
    failure_ = std::move(text);
    failed_.store(true, std::memory_order_release);
    finished_.store(true, std::memory_order_release);
}

// Counts the expects written in the scenario, whether or not they have been reached.
size_t ScenarioRunner::expects() const {
    return static_cast<size_t>(
        std::count_if(scenario_.steps.begin(), scenario_.steps.end(),
                      [](const ScenarioStep &s) { return s.kind == StepKind::Expect; }));
}

std::string ScenarioRunner::report() const {
    if (failed()) return failure_;
    const size_t expects = this->expects();
    std::string text = "scenario " + scenario_.source + ": ";
    // Not finished covers steps still to run, open expects and a pulse not yet over, so all steps
    // may be done here.
    if (!finished())
        return text + "ended early after " + std::to_string(steps_done_.load()) + " of " +
               std::to_string(scenario_.steps.size()) + " steps (" + std::to_string(expects_held_) +
               " of " + std::to_string(expects) + " expects held so far)";
    return text + "all " + std::to_string(expects) + " expects held (" +
           std::to_string(scenario_.steps.size()) + " steps)";
}

std::string ScenarioRunner::progress() const {
    return "step " + std::to_string(steps_done_.load(std::memory_order_acquire)) + "/" +
           std::to_string(scenario_.steps.size());
}

} // namespace korvel1::host
