#include "cli/console_loop.h"

#include <cstdio>
#include <iostream>
#include <set>
#include <thread>

#include "driver/scenario_runner.h"
#include "output/display.h"
#include "values/catalogue.h"

namespace korvel1::host {

StdinLines::StdinLines() {
    std::thread([state = state_] {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->lines.push_back(line);
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        state->ended = true;
    }).detach();
}

bool StdinLines::next(std::string &line, bool &have) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    have = !state_->lines.empty();
    if (have) {
        line = state_->lines.front();
        state_->lines.pop_front();
    }
    return have || !state_->ended;
}

ConsoleLoop::ConsoleLoop(PlcDriver &driver, bool prompt) : driver_(driver), prompt_(prompt) {
    show_prompt();
}

bool ConsoleLoop::step() {
    if (waiting_until_ns_ > driver_.elapsed_ns()) return true;
    std::string line;
    bool have = false;
    if (!input_.next(line, have)) return false;
    if (!have) return true;
    const bool go_on = execute(parse_console_command(line));
    if (go_on) show_prompt();
    return go_on;
}

void ConsoleLoop::show_prompt() {
    if (!prompt_) return;
    std::fputs("korvel1> ", stdout);
    std::fflush(stdout);
}

bool ConsoleLoop::execute(const ConsoleCommand &command) {
    std::vector<Change> changes;
    switch (command.kind) {
    case CommandKind::Empty:
        return true;
    case CommandKind::Invalid:
        print_line("error: " + command.text);
        return true;
    case CommandKind::Help:
        print_line(console_help());
        return true;
    case CommandKind::Stop:
        return false;
    case CommandKind::Vars:
        for (const Variable &v : catalogue())
            print_line(variable_line(v));
        return true;
    case CommandKind::Wait:
        waiting_until_ns_ = driver_.elapsed_ns() + command.wait_ms * 1000000;
        return true;
    case CommandKind::Log:
        driver_.api().LogMessage(command.level, command.text.c_str(),
                                 static_cast<uint32_t>(command.text.size()));
        return true;
    case CommandKind::Force:
        for (const Assignment &a : command.assignments)
            changes.push_back({ChangeKind::Force, a.index, a.value});
        print_line("forced " + describe(command.assignments));
        break;
    case CommandKind::Release:
        for (uint32_t index : command.variables) {
            if (!driver_.forced().count(index))
                print_line(catalogue()[index].name + " is not forced");
            changes.push_back({ChangeKind::Release, index, {}});
        }
        break;
    case CommandKind::ReleaseAll:
        changes.push_back({ChangeKind::ReleaseAll, 0, {}});
        break;
    case CommandKind::Trace:
        for (uint32_t index : command.variables)
            changes.push_back({ChangeKind::Trace, index, {}});
        break;
    case CommandKind::Untrace:
        for (uint32_t index : command.variables)
            changes.push_back({ChangeKind::Untrace, index, {}});
        break;
    case CommandKind::Show:
        show(command.variables);
        return true;
    }
    driver_.request(changes);
    return true;
}

void ConsoleLoop::show(const std::vector<uint32_t> &wanted) {
    // Untraced names are traced first: showing means watching.
    std::vector<Change> changes;
    const std::set<uint32_t> traced = driver_.traced();
    const auto forced = driver_.forced();
    for (uint32_t index : wanted)
        if (!traced.count(index) && !forced.count(index))
            changes.push_back({ChangeKind::Trace, index, {}});
    // Two fills after every earlier change was applied: the first may
    // come from a cycle that ran before it, the second cannot.
    const uint64_t generation = driver_.request(changes);
    if (!driver_.wait_applied(generation, 2, 3000)) {
        print_line("error: no values from the PLC within 3 s (is it publishing?)");
        return;
    }
    const FramePtr frame = driver_.latest();
    if (!frame) return;
    const std::vector<uint32_t> &indices = wanted.empty() ? frame->indices() : wanted;
    std::string text = "tick " + std::to_string(frame->tick) + ":";
    for (uint32_t index : indices) {
        const RawValue *value = frame->find(index);
        const std::string held = hold_label(*frame, index);
        text += "\n  " + catalogue()[index].name + " = " +
                (value ? format_value(*value) : "(not traced)") +
                (held.empty() ? "" : "  (" + held + ")");
    }
    // One piece, so the change lines of the other thread never cut into it.
    print_line(text);
}

} // namespace korvel1::host
