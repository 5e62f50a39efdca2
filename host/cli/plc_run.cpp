// One run of the PLC, as `run` and `console` drive it:
//   1. everything that can be wrong with the input is checked first
//      (scenario, library, files, Python init) - nothing starts otherwise;
//   2. start: PLC, debug thread, script thread, aligner, start-up log messages;
//   3. the main loop polls logs, refreshes the display, plays console commands
//      and watches the end conditions (duration, scenario, Ctrl-C, stop);
//   4. stop on this (control) thread, so the final cycle saves retained values.
#include "cli/plc_run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "cli/console_commands.h"
#include "driver/library_loader.h"
#include "driver/log_reader.h"
#include "driver/plc_driver.h"
#include "driver/scenario_runner.h"
#include "driver/script_thread.h"
#include "driver/tick_aligner.h"
#include "os/interrupt.h"
#include "os/terminal.h"
#include "output/display.h"
#include "output/trace_recorder.h"
#include "values/catalogue.h"

namespace korvel1::host {

namespace {

using namespace std::chrono_literals;

// Lines from stdin, read on a thread of their own so that the main loop
// keeps polling. The thread may still sit in a read when the program ends;
// it is detached for that reason and owns nothing.
class StdinLines {
  public:
    StdinLines() {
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
    // false when input has ended and every line was taken.
    bool next(std::string &line, bool &have) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        have = !state_->lines.empty();
        if (have) {
            line = state_->lines.front();
            state_->lines.pop_front();
        }
        return have || !state_->ended;
    }

  private:
    struct State {
        std::mutex mutex;
        std::deque<std::string> lines;
        bool ended = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::string variable_line(const Variable &v) {
    char text[96];
    std::snprintf(text, sizeof text, "%5u  %-18s %-5s", v.index, v.name.c_str(),
                  type_name(v.type_code));
    return text;
}

// The console's own commands, on the main thread.
class ConsoleLoop {
  public:
    ConsoleLoop(PlcDriver &driver, bool prompt) : driver_(driver), prompt_(prompt) {
        show_prompt();
    }

    // false once the user asked to stop or input ended.
    bool step() {
        if (waiting_until_ns_ > driver_.elapsed_ns()) return true;
        std::string line;
        bool have = false;
        if (!input_.next(line, have)) return false;
        if (!have) return true;
        const bool go_on = execute(parse_console_command(line));
        if (go_on) show_prompt();
        return go_on;
    }

  private:
    void show_prompt() {
        if (!prompt_) return;
        std::fputs("korvel1> ", stdout);
        std::fflush(stdout);
    }

    bool execute(const ConsoleCommand &command) {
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

    void show(const std::vector<uint32_t> &wanted) {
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
        const Publish publish = driver_.latest();
        const std::vector<uint32_t> &indices = wanted.empty() ? publish.indices : wanted;
        print_line("tick " + std::to_string(publish.tick) + ":");
        for (uint32_t index : indices) {
            const RawValue *value = publish.find(index);
            const std::string held = hold_label(publish, index);
            print_line("  " + catalogue()[index].name + " = " +
                       (value ? format_value(*value) : "(not traced)") +
                       (held.empty() ? "" : "  (" + held + ")"));
        }
    }

    PlcDriver &driver_;
    const bool prompt_;
    StdinLines input_;
    int64_t waiting_until_ns_ = 0;
};

struct RunPlan {
    std::optional<Scenario> scenario;
    std::vector<Change> initial;
    std::vector<uint32_t> declared; // what the trace files record
};

int plan_run(const Options &options, RunPlan &plan) {
    std::set<uint32_t> traced;
    if (options.trace_given)
        traced.insert(options.trace.begin(), options.trace.end());
    else if (options.command == Command::Run) {
        const auto defaults = default_trace_set();
        traced.insert(defaults.begin(), defaults.end());
    }
    if (!options.scenario.empty()) {
        ParsedScenario parsed = load_scenario(options.scenario);
        if (!parsed.ok) {
            print_error(parsed.error);
            return kExitUsage;
        }
        const auto named = parsed.scenario.named_variables();
        traced.insert(named.begin(), named.end());
        plan.scenario = std::move(parsed.scenario);
    }
    std::set<uint32_t> declared(traced);
    for (uint32_t index : traced)
        plan.initial.push_back({ChangeKind::Trace, index, {}});
    for (const Assignment &a : options.forces) {
        plan.initial.push_back({ChangeKind::Force, a.index, a.value, Setter::CommandLine});
        declared.insert(a.index);
    }
    plan.declared.assign(declared.begin(), declared.end());
    return kExitOk;
}

double cycles_per_second(std::deque<std::pair<int64_t, uint32_t>> &history, int64_t now_ns,
                         uint32_t tick) {
    history.emplace_back(now_ns, tick);
    while (history.size() > 2 && now_ns - history.front().first > 2000000000)
        history.pop_front();
    const auto &[then_ns, then_tick] = history.front();
    if (now_ns <= then_ns) return 0;
    return static_cast<double>(static_cast<uint32_t>(tick - then_tick)) * 1e9 /
           static_cast<double>(now_ns - then_ns);
}

} // namespace

int list_variables() {
    print_line("index  name               type   role");
    static const char *const kRoles[] = {"input", "output", "internal", "step latch",
                                         "block field"};
    for (const Variable &v : catalogue())
        print_line(variable_line(v) + "  " + kRoles[static_cast<int>(v.role)]);
    return kExitOk;
}

int run_plc(const Options &options) {
    const bool console = options.command == Command::Console;
    RunPlan plan;
    if (const int status = plan_run(options, plan); status != kExitOk) return status;

    LoadedLibrary library;
    std::string error;
    const std::string library_path =
        options.library.empty() ? default_library_path() : options.library;
    if (!library.load(library_path, error)) {
        print_error(error);
        return kExitFailed;
    }
    const LibraryApi &api = library.api();

    const bool live = !console && !options.plain && stdout_is_terminal();
    std::unique_ptr<Display> display = live ? make_live_table() : make_change_lines(!console);
    auto note = [&display](const std::string &text) { display->note(text); };

    PlcDriver driver(api);
    driver.set_identity(options.plc_id);
    driver.set_tick_ms(options.tick_ms);
    driver.request(plan.initial);

    TraceRecorder recorder;
    const uint64_t period_ns =
        options.tick_ms ? options.tick_ms * 1000000ull : *api.common_ticktime;
    if (!recorder.open(options.vcd, options.csv, plan.declared, period_ns ? period_ns : 1000000,
                       error)) {
        print_error(error);
        return kExitFailed;
    }
    std::unique_ptr<ScenarioRunner> runner;
    if (plan.scenario)
        runner = std::make_unique<ScenarioRunner>(std::move(*plan.scenario), driver, note);
    driver.add_observer(&recorder);
    driver.add_observer(display.get());
    if (runner) driver.add_observer(runner.get());

    ScriptThread script(api, note);
    if (!script.prepare(options.python_init, error)) {
        script.join();
        print_error(error);
        return kExitFailed;
    }

    install_interrupt_handler();
    LogReader logs(api);
    if (!driver.start(error)) {
        script.join();
        for (const LogLine &line : logs.poll())
            display->note(format_log_line(line));
        display->finish();
        print_error(error);
        return kExitFailed;
    }
    script.serve();
    TickAligner aligner(driver, options.align, note);
    aligner.start();
    for (const std::string &message : options.log_messages)
        api.LogMessage(options.log_level, message.c_str(), static_cast<uint32_t>(message.size()));

    std::unique_ptr<ConsoleLoop> console_loop;
    if (console) {
        print_line("korvel1-host console: the PLC runs; type 'help' for commands, 'stop' to end");
        console_loop = std::make_unique<ConsoleLoop>(driver, stdin_is_terminal());
    }

    const int64_t duration_ns = options.duration_ms ? *options.duration_ms * 1000000 : -1;
    std::deque<std::pair<int64_t, uint32_t>> tick_history;
    int64_t next_refresh_ns = 0, next_align_report_ns = 1000000000;
    std::string stop_reason;
    bool warned_silent = false;
    for (;;) {
        for (const LogLine &line : logs.poll())
            display->note(format_log_line(line));
        const int64_t now = driver.elapsed_ns();
        if (interrupted())
            stop_reason = "interrupted";
        else if (duration_ns >= 0 && now >= duration_ns)
            stop_reason = "duration reached";
        else if (runner && runner->failed())
            stop_reason = "an expect failed";
        else if (runner && runner->stop_requested())
            stop_reason = "the scenario said stop";
        else if (runner && runner->finished() && !options.duration_ms && !console)
            stop_reason = "scenario done";
        else if (console_loop && !console_loop->step())
            stop_reason = "stop";
        if (!stop_reason.empty()) break;
        if (now >= next_refresh_ns) {
            StatusLine status;
            const Publish latest = driver.latest();
            status.tick = latest.tick;
            status.cycles_per_second = cycles_per_second(tick_history, now, latest.tick);
            status.fills = driver.fills();
            status.uptime_ms = now / 1000000;
            if (runner) status.extra = "scenario " + runner->progress();
            display->refresh(status);
            next_refresh_ns = now + (live ? 100000000 : 1000000000);
        }
        if (!warned_silent && now > 5000000000 && driver.fills() == 0) {
            display->note("warning: no values from the PLC library for 5 s (its debug publishing "
                          "is not running)");
            warned_silent = true;
        }
        if (options.align.period_ms && now >= next_align_report_ns) {
            display->note(aligner.report());
            next_align_report_ns = now + 1000000000;
        }
        std::this_thread::sleep_for(console ? 5ms : 20ms);
    }

    aligner.stop();
    const uint64_t fills = driver.fills();
    driver.stop();
    const bool script_left_behind = !script.join_for(3000);
    if (script_left_behind) {
        display->note(
            "warning: the script thread did not return from PythonIterator after the stop; "
            "leaving it behind");
        library.keep_loaded();
    }
    recorder.close();
    for (const LogLine &line : logs.poll())
        display->note(format_log_line(line));
    display->finish();

    int status = kExitOk;
    std::string summary = "stopped (" + stop_reason + ") after " +
                          std::to_string(driver.elapsed_ns() / 1000000) + " ms, " +
                          std::to_string(fills) + " fills";
    if (driver.mismatched_fills() > 0)
        summary +=
            ", " + std::to_string(driver.mismatched_fills()) + " fills dropped (unexpected size)";
    if (fills == 0) summary += "; the library published no values";
    print_line(summary);
    if (runner) {
        if (runner->failed()) {
            print_error(runner->report());
            status = kExitFailed;
        } else {
            print_line(runner->report());
            if (!runner->finished() && stop_reason != "the scenario said stop")
                status = kExitFailed;
        }
    }
    if (script_left_behind) {
        // The thread still uses this run's objects and the interpreter: end
        // the process here instead of destroying them under it.
        std::cout.flush();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

} // namespace korvel1::host
