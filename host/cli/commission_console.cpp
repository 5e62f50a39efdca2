/*
 * Carries out the console's commissioning commands: one-cycle writes, releases that restore a
 * value, the list of holds, captures, and stopping or starting the PLC. A caller asks handles()
 * whether a kind belongs here, and execute() dispatches it. Changes go to the driver as requests,
 * each giving a generation that settle() can wait on, so that lists and releases take in what was
 * asked before them. Answers go out through say_. Capture and PLC control are optional, and their
 * commands answer with an error when absent.
 */
#include "cli/commission_console.h"

#include <cstdio>

#include "driver/plc_control.h"
#include "driver/scenario_runner.h"
#include "output/capture_recorder.h"
#include "output/display.h"
#include "values/catalogue.h"
#include "values/command_words.h"

namespace korvel1::host {

namespace {

// Text longer than width is kept whole, so a long name shifts the columns rather than being cut.
std::string padded(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string hold_line(uint32_t index, const Hold &hold, const std::string &how) {
    return "  " + padded(catalogue()[index].name, 10) + " = " +
           padded(format_value(hold.value), 12) + " " + padded(how, 24) + " since " +
           format_seconds(hold.since.time_ns) + " (tick " + std::to_string(hold.since.tick) + ")";
}

} // namespace

// A variable that is both forced and set gets a line in both loops. With one such variable the
// heading reads "1 forced, 1 set" and two lines follow, each mentioning the other hold.
std::string forces_text(const ValueHolds &holds) {
    const auto &forces = holds.forces();
    const auto &sets = holds.sets();
    if (forces.empty() && sets.empty()) return "nothing is forced";
    std::string text = "forces (" + std::to_string(forces.size()) + " forced, " +
                       std::to_string(sets.size()) + " set):";
    for (const auto &[index, hold] : forces) {
        std::string how = std::string("forced by ") + hold.by.name();
        if (sets.count(index)) how += " over a set value";
        text += "\n" + hold_line(index, hold, how);
    }
    for (const auto &[index, hold] : sets) {
        const std::string how = std::string("set over ") + hold.by.name() +
                                (forces.count(index) ? " (under the force)" : "");
        text += "\n" + hold_line(index, hold, how);
    }
    return text;
}

// Keep this list in step with the switch in execute(): a kind added only here would be accepted
// and then dropped silently by its default case.
bool CommissionConsole::handles(CommandKind kind) {
    switch (kind) {
    case CommandKind::Write:
    case CommandKind::ReleaseRestore:
    case CommandKind::ReleaseAllRestore:
    case CommandKind::Forces:
    case CommandKind::Capture:
    case CommandKind::CaptureStatus:
    case CommandKind::CaptureOff:
    case CommandKind::PlcStop:
    case CommandKind::PlcStart:
    case CommandKind::PlcStatus:
        return true;
    default:
        return false;
    }
}

void CommissionConsole::execute(const ConsoleCommand &command) {
    switch (command.kind) {
    case CommandKind::Write:
        write(command);
        break;
    case CommandKind::ReleaseRestore:
    case CommandKind::ReleaseAllRestore:
        release_restore(command);
        break;
    case CommandKind::Forces:
        list_forces();
        break;
    case CommandKind::Capture:
    case CommandKind::CaptureStatus:
    case CommandKind::CaptureOff:
        capture(command);
        break;
    case CommandKind::PlcStop:
    case CommandKind::PlcStart:
    case CommandKind::PlcStatus:
        plc(command.kind);
        break;
    default:
        break;
    }
}

// Returns at once when the PLC is not running, since no cycle would take the changes. A timeout is
// only reported, not returned, so callers carry on after it.
void CommissionConsole::settle(uint64_t generation) {
    if (!driver_.running()) return;
    if (!driver_.wait_applied(generation, 0, 3000))
        say_("error: the PLC took no changes within 3 s (is it publishing?)");
}

// Does not settle: the answer is given once the change is requested, not once a cycle has used it.
void CommissionConsole::write(const ConsoleCommand &command) {
    std::vector<Change> changes;
    for (const Assignment &a : command.assignments)
        changes.push_back(Change::write(a.index, a.value, Holder::console()));
    driver_.request(changes);
    say_("wrote " + describe(command.assignments) + " for one cycle" +
         (driver_.running() ? "" : " (when the PLC starts)"));
}

void CommissionConsole::release_restore(const ConsoleCommand &command) {
    // A force given just before is part of what this releases.
    settle(driver_.request({}));
    // Taken before the release is requested, because the answer below is worded from the forces
    // and the values they replaced.
    const ValueHolds holds = driver_.holds();
    std::vector<uint32_t> names = command.variables;
    if (command.kind == CommandKind::ReleaseAllRestore)
        for (const auto &entry : holds.forces())
            names.push_back(entry.first);
    std::string text;
    for (uint32_t index : names) {
        const std::string &name = catalogue()[index].name;
        const auto force = holds.forces().find(index);
        // Affects only the wording; a named variable that is not forced still gets a release
        // change below.
        if (force == holds.forces().end()) {
            text += (text.empty() ? "" : "\n") + name + " is not forced";
            continue;
        }
        const auto set = holds.sets().find(index);
        std::string back;
        // A set value takes precedence over the one remembered from before the force: forced to 1
        // over a set 0, the answer names 0 even if force.before holds something else.
        if (set != holds.sets().end())
            back = "back to its value set over " + std::string(set->second.by.name()) + ", " +
                   format_value(set->second.value);
        else if (force->second.before)
            back = "back to " + format_value(*force->second.before);
        else
            back = "its value from before the force is not known; it keeps " +
                   format_value(force->second.value);
        if (!text.empty()) text += '\n';
        text += "released ";
        text += name;
        text += ", ";
        text += back;
    }
    if (command.kind == CommandKind::ReleaseAllRestore && names.empty()) text = "nothing is forced";
    std::vector<Change> changes;
    // One change covers all forces, so the names gathered from them above serve only the answer.
    if (command.kind == CommandKind::ReleaseAllRestore)
        changes.push_back(Change::release_all(true));
    for (uint32_t index : command.variables)
        changes.push_back(Change::release(index, true));
    settle(driver_.request(changes));
    say_(text);
}

void CommissionConsole::list_forces() {
    // What was asked before is in the list.
    settle(driver_.request({}));
    say_(forces_text(driver_.holds()));
}

void CommissionConsole::capture(const ConsoleCommand &command) {
    if (!capture_) {
        say_("error: this run has no capture");
        return;
    }
    if (command.kind == CommandKind::CaptureStatus) {
        say_(capture_->status());
        return;
    }
    if (command.kind == CommandKind::CaptureOff) {
        say_(capture_->disarm());
        return;
    }
    // The condition's variables must be in the fills, and the window
    // records what is traced or held now.
    std::vector<uint32_t> recorded;
    const std::set<uint32_t> traced = driver_.traced();
    // Held, traced and condition variables are appended without removing repeats, so one that is
    // all three can appear three times in what arm() receives.
    for (const auto &entry : driver_.holds().effective())
        recorded.push_back(entry.first);
    recorded.insert(recorded.end(), traced.begin(), traced.end());
    std::vector<Change> traces;
    for (uint32_t index : command.capture.condition.indices()) {
        recorded.push_back(index);
        traces.push_back(Change::trace(index));
    }
    // Waits for the condition's traces before arming, so that the capture does not start on fills
    // that lack those variables.
    settle(driver_.request(traces));
    std::string error;
    if (!capture_->arm(command.capture, recorded, driver_.tick_period_ns(), error)) {
        say_("error: " + error);
        return;
    }
    say_(capture_->status());
}

// Any kind other than PlcStatus and PlcStop starts the PLC, so pass only the three kinds that
// execute() sends here.
void CommissionConsole::plc(CommandKind kind) {
    if (!control_) {
        say_("error: this run cannot stop and start the PLC");
        return;
    }
    std::string error;
    if (kind == CommandKind::PlcStatus) {
        say_(control_->state_text());
    } else if (kind == CommandKind::PlcStop) {
        say_(control_->stop());
    } else {
        say_(control_->start());
    }
}

} // namespace korvel1::host
