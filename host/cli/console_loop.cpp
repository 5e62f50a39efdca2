#include "cli/console_loop.h"

#include <cstdio>
#include <iostream>
#include <set>
#include <thread>

#include "driver/scenario_runner.h"
#include "output/display.h"
#include "values/catalogue.h"
#include "values/printable.h"

namespace korvel1::host {

namespace {

// One line without its end, at most kLongestLine bytes of it; false at the
// end of input with nothing read. A "\r" before the end stays in the line.
bool read_bounded_line(std::string &line, bool &too_long) {
    line.clear();
    too_long = false;
    // Read byte by byte from the stream buffer, so that memory stays bounded; std::getline would
    // let the string grow with the input.
    std::streambuf *in = std::cin.rdbuf();
    for (;;) {
        const int c = in->sbumpc();
        // A last line without "\n" still counts as a line; the call after it finds nothing read
        // and returns false.
        if (c == std::char_traits<char>::eof()) return !line.empty() || too_long;
        if (c == '\n') return true;
        // A line of exactly 4096 bytes is whole. The next byte sets too_long, and the loop still
        // runs on to the "\n", so the rest is not taken for a new command.
        if (line.size() < StdinLines::kLongestLine)
            line.push_back(static_cast<char>(c));
        else
            too_long = true;
    }
}

} // namespace

StdinLines::StdinLines() {
    // The thread holds its own shared_ptr to the State and no pointer to this object, so it may
    // outlive the StdinLines that started it.
    std::thread([state = state_] {
        // A fresh line each round: the last one was moved into the queue.
        for (Line line; read_bounded_line(line.text, line.too_long); line = Line{}) {
            // Locked only after the read has returned; a lock held during the read would block
            // next(), and with it the main loop, until someone types.
            std::unique_lock<std::mutex> lock(state->mutex);
            state->taken.wait(lock, [&] { return state->lines.size() < kMostQueuedLines; });
            state->lines.push_back(std::move(line));
        }
        // Set after the last line was queued and under the same mutex, so next() cannot report the
        // end while a line is still to come.
        std::lock_guard<std::mutex> lock(state->mutex);
        state->ended = true;
    }).detach();
}

// Does not wait for input. A true result with have false means nothing has arrived yet; lines
// queued before the end of input are still handed out before the result turns false.
bool StdinLines::next(std::string &line, bool &have, bool &too_long) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    have = !state_->lines.empty();
    if (have) {
        line = std::move(state_->lines.front().text);
        too_long = state_->lines.front().too_long;
        state_->lines.pop_front();
        // One reader thread waits on taken, so waking one is enough.
        state_->taken.notify_one();
    }
    return have || !state_->ended;
}

StdoutAnswers::StdoutAnswers() {
    std::thread([state = state_] {
        std::unique_lock<std::mutex> lock(state->mutex);
        for (;;) {
            state->changed.wait(lock, [&] { return !state->waiting.empty(); });
            // Takes all the waiting text in one go. A moved-from string has no specified content,
            // hence the clear() after it.
            const std::string text = std::move(state->waiting);
            state->waiting.clear();
            // Set before the mutex is released: drain() would otherwise see an empty waiting
            // string and return while the text is still being printed.
            state->writing = true;
            // The write may block on a full pipe, so it runs unlocked and put() can go on adding
            // text.
            lock.unlock();
            print_lines(text);
            lock.lock();
            state->writing = false;
            // The writer thread and drain() wait on the same condition variable for different
            // things, so all waiters are woken.
            state->changed.notify_all();
        }
    }).detach();
}

void StdoutAnswers::put(const std::string &text) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->waiting += text;
    state_->changed.notify_all();
}

// Counts the text not yet picked up, without the piece being written. The limit is tested between
// commands, so a single long answer may go past it.
bool StdoutAnswers::backed_up() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->waiting.size() > kMostWaitingBytes;
}

void StdoutAnswers::drain() const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->waiting.empty() && !state_->writing; });
}

ConsoleLoop::ConsoleLoop(PlcDriver &driver, ConsoleIo io, StatsText stats)
    : driver_(driver), io_(std::move(io)), stats_(std::move(stats)) {
    if (!io_.say && !io_.answer) answers_ = std::make_unique<StdoutAnswers>();
    if (!io_.next_line) {
        auto input = std::make_shared<StdinLines>();
        io_.next_line = [input](std::string &line, bool &have, bool &too_long) {
            return input->next(line, have, too_long);
        };
    }
    show_prompt();
}

void ConsoleLoop::say(const std::string &text) const {
    if (io_.answer)
        io_.answer(command_line_, text);
    else if (io_.say)
        io_.say(text);
    else
        answers_->put(text + "\n");
}

bool ConsoleLoop::step() {
    if (waiting_until_ns_ > driver_.elapsed_ns()) return true;
    if (answers_ && answers_->backed_up()) return true;
    std::string line;
    bool have = false, too_long = false;
    if (!io_.next_line(line, have, too_long)) {
        input_ended_ = true;
        return false;
    }
    if (!have) return true;
    command_line_ = line;
    if (too_long) {
        say("error: a line longer than " + std::to_string(StdinLines::kLongestLine) +
            " bytes was ignored");
        show_prompt();
        return true;
    }
    const bool go_on = execute(parse_console_command(line));
    if (go_on) show_prompt();
    return go_on;
}

// On stdout the prompt goes through the same queue as the answers and so appears after those
// already put there.
void ConsoleLoop::show_prompt() {
    if (!io_.prompt) return;
    if (answers_)
        answers_->put("korvel1> ");
    else
        print_lines("korvel1> ");
}

bool ConsoleLoop::execute(const ConsoleCommand &command) {
    if (CommissionConsole::handles(command.kind)) {
        commission_.execute(command);
        return true;
    }
    std::vector<Change> changes;
    switch (command.kind) {
    case CommandKind::Empty:
        return true;
    case CommandKind::Invalid:
        say("error: " + escape_control_bytes(command.text, true));
        return true;
    case CommandKind::Help:
        if (!command.text.empty())
            say(console_help(command.text));
        else
            say(io_.compact ? console_help_short() : console_help());
        return true;
    case CommandKind::Stats:
        say(stats_ ? stats_() : "no cycle figures yet");
        return true;
    case CommandKind::Pulse:
        say("pulse " + catalogue()[command.variables[0]].name + " for " +
            std::to_string(command.duration_ms) + " ms");
        changes.push_back(
            Change::pulse(command.variables[0], command.duration_ms, Holder::console()));
        break;
    case CommandKind::Stop:
        return false;
    case CommandKind::Vars:
        for (const Variable &v : catalogue())
            say(variable_line(v));
        return true;
    case CommandKind::Wait:
        waiting_until_ns_ = driver_.elapsed_ns() + command.duration_ms * 1000000;
        return true;
    case CommandKind::Log:
        driver_.api().LogMessage(command.level, command.text.c_str(),
                                 static_cast<uint32_t>(command.text.size()));
        return true;
    case CommandKind::Force:
        for (const Assignment &a : command.assignments)
            changes.push_back(Change::force(a.index, a.value, Holder::console()));
        say("forced " + describe(command.assignments));
        break;
    case CommandKind::Release:
        release(command, changes);
        break;
    case CommandKind::ReleaseAll:
        changes.push_back(Change::release_all());
        say(driver_.forced_when_applied().empty() ? "nothing is forced" : "released all");
        break;
    case CommandKind::Trace:
        for (uint32_t index : command.variables)
            changes.push_back(Change::trace(index));
        break;
    case CommandKind::Untrace:
        for (uint32_t index : command.variables)
            changes.push_back(Change::untrace(index));
        break;
    case CommandKind::Show:
        show(command.variables);
        return true;
    case CommandKind::Page:
        say(io_.page ? io_.page(command.page)
                     : "error: 'page' turns the live view's table; this console shows lines");
        return true;
    default: // the commissioning commands, carried out above
        return true;
    }
    driver_.request(changes);
    return true;
}

// A force requested a moment ago counts as forced: it is in before the
// release, which is queued after it. Names that a pattern brought in are
// released when forced and passed over in silence otherwise.
void ConsoleLoop::release(const ConsoleCommand &command, std::vector<Change> &changes) {
    const auto forced = driver_.forced_when_applied();
    const std::set<uint32_t> named(command.named.begin(), command.named.end());
    std::string released;
    for (uint32_t index : command.variables) {
        if (forced.count(index)) {
            changes.push_back(Change::release(index));
            released += " " + catalogue()[index].name;
        } else if (named.count(index)) {
            say(catalogue()[index].name + " is not forced");
        }
    }
    if (!released.empty()) say("released" + released);
    if (changes.empty() && named.empty()) say("none of them is forced");
}

void ConsoleLoop::show(const std::vector<uint32_t> &wanted) {
    // Untraced names are traced first: showing means watching.
    std::vector<Change> changes;
    const std::set<uint32_t> traced = driver_.traced();
    const auto forced = driver_.forced();
    for (uint32_t index : wanted)
        if (!traced.count(index) && !forced.count(index)) changes.push_back(Change::trace(index));
    // Two fills after every earlier change was applied: the first may
    // come from a cycle that ran before it, the second cannot.
    const uint64_t generation = driver_.request(changes);
    if (!driver_.wait_applied(generation, 2, 3000)) {
        say("error: no values from the PLC within 3 s (is it publishing?)");
        return;
    }
    const FramePtr frame = driver_.latest();
    if (!frame) return;
    const std::vector<uint32_t> &indices = wanted.empty() ? frame->indices() : wanted;
    std::string text = "tick " + std::to_string(frame->tick) + ":";
    for (uint32_t index : indices) {
        const RawValue *value = frame->find(index);
        const std::string held = hold_label(*frame, index);
        text += (io_.compact ? (index == indices.front() ? " " : ", ") : "\n  ") +
                catalogue()[index].name + " = " + (value ? format_value(*value) : "(not traced)") +
                (held.empty() ? "" : (io_.compact ? " (" : "  (") + held + ")");
    }
    // One piece, so the change lines of the other thread never cut into it.
    say(text);
}

} // namespace korvel1::host
