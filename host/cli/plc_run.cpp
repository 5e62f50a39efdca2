// One run of the PLC, as `run` and `console` drive it, in four steps:
//   prepare  everything that can be wrong with the input is checked first
//            (scenario, library, files, Python init) - nothing starts otherwise;
//   start    Modbus server, web monitor, PLC, debug thread, script thread, aligner, start-up
//            log messages;
//   watch    the main loop polls logs, plays console commands, watches the
//            end conditions (duration, scenario, Ctrl-C, stop) and lets the
//            run's checks (status line, cycle watch, ...) look at the PLC;
//   stop     on this (control) thread, so the final cycle saves retained
//            values; then the summary (text or JSON, from one RunSummary)
//            and the exit status.
// Frames go from the driver's debug thread through a FrameHub to the display
// and the trace files, each on a thread of its own: however slow the output,
// it never holds up a fill, a force or a scenario's verdict.
#include "cli/plc_run.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "cli/commission_console.h"
#include "cli/console_loop.h"
#include "cli/control_queue.h"
#include "cli/run_checks.h"
#include "cli/server_counters.h"
#include "cli/web_token.h"
#include "collection/frame_hub.h"
#include "driver/cycle_figures.h"
#include "driver/library_loader.h"
#include "driver/log_reader.h"
#include "driver/plc_control.h"
#include "driver/plc_driver.h"
#include "driver/retain_guard.h"
#include "driver/scenario_runner.h"
#include "driver/script_thread.h"
#include "driver/tick_aligner.h"
#include "modbus/modbus_link.h"
#include "modbus/modbus_rtu_server.h"
#include "modbus/modbus_server.h"
#include "mqtt/mqtt_link.h"
#include "opcua/opcua_gateway.h"
#include "os/directory_lock.h"
#include "os/file_error.h"
#include "os/interrupt.h"
#include "os/prompt_line.h"
#include "os/realtime.h"
#include "os/terminal.h"
#include "os/user_file.h"
#include "output/capture_recorder.h"
#include "output/display.h"
#include "output/json_lines.h"
#include "output/run_summary.h"
#include "output/shown_set.h"
#include "output/trace_recorder.h"
#include "values/catalogue.h"
#include "web/event_stream.h"
#include "web/web_link.h"
#include "web/web_monitor.h"
#include "web/web_server.h"

namespace korvel1::host {

namespace {

using namespace std::chrono_literals;

constexpr const char *kPrompt = "korvel1> ";

// Why the main loop ended, in the order the loop checks.
enum class StopReason {
    Interrupted,
    DurationReached,
    ExpectFailed,
    ScenarioSaidStop,
    ScenarioDone,
    ConsoleStop,
};

// The words of the summary line: "stopped (duration reached) after ...".
const char *stop_reason_text(StopReason reason) {
    switch (reason) {
    case StopReason::Interrupted:
        return "interrupted";
    case StopReason::DurationReached:
        return "duration reached";
    case StopReason::ExpectFailed:
        return "an expect failed";
    case StopReason::ScenarioSaidStop:
        return "the scenario said stop";
    case StopReason::ScenarioDone:
        return "scenario done";
    case StopReason::ConsoleStop:
        return "stop";
    }
    return "?";
}

struct RunPlan {
    std::optional<Scenario> scenario;
    std::vector<Change> initial;
    std::vector<uint32_t> declared; // what the trace files record
    std::set<uint32_t> shown;       // what the display shows when the web monitor or MQTT trace all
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
        if (!options.scenario_name.empty()) parsed.scenario.source = options.scenario_name;
        const auto named = parsed.scenario.named_variables();
        traced.insert(named.begin(), named.end());
        plan.scenario = std::move(parsed.scenario);
    }
    // A capture's condition must be in every fill.
    if (options.capture)
        for (uint32_t index : options.capture_settings.condition.indices())
            traced.insert(index);
    std::set<uint32_t> declared(traced);
    for (uint32_t index : traced)
        plan.initial.push_back({ChangeKind::Trace, index, {}});
    for (const Assignment &a : options.forces) {
        plan.initial.push_back(Change::force(a.index, a.value, Holder::command_line()));
        declared.insert(a.index);
    }
    plan.declared.assign(declared.begin(), declared.end());
    if (options.serves_modbus()) {
        if (!ModbusServer::available()) {
            print_error(kNoModbusMessage);
            return kExitUsage;
        }
        if (options.modbus_rtu && !ModbusRtuServer::available()) {
            print_error(kNoModbusRtuMessage);
            return kExitUsage;
        }
        const std::vector<Change> traces = ModbusLink::traces(*options.modbus_settings.map);
        plan.initial.insert(plan.initial.end(), traces.begin(), traces.end());
    }
    if (options.http && !WebServer::available()) {
        print_error(kNoWebMessage);
        return kExitUsage;
    }
    if (options.mqtt && !MqttClient::available()) {
        print_error(kNoMqttMessage);
        return kExitUsage;
    }
    if (std::string error; options.opcua && !OpcuaGateway::available(error)) {
        print_error(error);
        return kExitUsage;
    }
    // The web monitor, the MQTT node and the OPC UA server trace every
    // variable; the display keeps to what the run itself asked for.
    if (options.http || options.mqtt || options.opcua)
        for (const Change &change : plan.initial)
            plan.shown.insert(change.index);
    if (options.http) {
        const std::vector<Change> traces = WebLink::traces();
        plan.initial.insert(plan.initial.end(), traces.begin(), traces.end());
    }
    if (options.mqtt) {
        const std::vector<Change> traces = MqttLink::traces();
        plan.initial.insert(plan.initial.end(), traces.begin(), traces.end());
    }
    if (options.opcua) {
        const std::vector<Change> traces = OpcuaGateway::traces();
        plan.initial.insert(plan.initial.end(), traces.begin(), traces.end());
    }
    return kExitOk;
}

// True for no path; else false with the system's reason when it cannot be read.
bool readable_file(const std::string &path, const char *what, std::string &error) {
    if (path.empty()) return true;
    std::string reason, start;
    if (read_user_file(path, 1, start, reason)) return true;
    error = std::string("cannot read the ") + what + " file '" + path + "': " + reason;
    return false;
}

bool is_loopback(const std::string &address) { return address.starts_with("127."); }

// After the final cycle only output is left, and a reader that stops taking
// it (a full pipe, a terminal on hold) must not keep the host alive: the
// process ends this long after the stop began draining, with the run's
// status once it is known and 1 before (the output did not get out).
// The test command plays several runs in one process: each run's grace ends
// once its report is out.
constexpr auto kOutputGrace = std::chrono::seconds(5);
std::atomic<int> status_after_grace{kExitFailed};
std::atomic<int64_t> grace_ends_ns{0}; // 0: no grace running

int64_t grace_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// stderr may be the same full pipe: the reason is given a moment to get
// out, no more.
constexpr auto kReasonGrace = std::chrono::milliseconds(500);

// Says on stderr why the run ends without the rest of its output, then ends
// the process with the run's status.
[[noreturn]] void end_for_unread_output(int status) {
    auto said = std::make_shared<std::atomic<bool>>(false);
    std::thread([said, status] {
        const std::string reason =
            "korvel1-host: the standard output was not being read (a full pipe, or a "
            "terminal on hold): ending " +
            std::to_string(kOutputGrace.count()) +
            " s after the stop without the rest of the output, exit status " +
            std::to_string(status) + "\n";
        std::fputs(reason.c_str(), stderr);
        std::fflush(stderr);
        said->store(true, std::memory_order_release);
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + kReasonGrace;
    while (!said->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::_Exit(status);
}

void end_after_output_grace() {
    static std::once_flag watcher;
    grace_ends_ns.store(
        grace_clock_ns() +
            std::chrono::duration_cast<std::chrono::nanoseconds>(kOutputGrace).count(),
        std::memory_order_release);
    std::call_once(watcher, [] {
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const int64_t ends = grace_ends_ns.load(std::memory_order_acquire);
                if (ends != 0 && grace_clock_ns() > ends)
                    end_for_unread_output(status_after_grace.load(std::memory_order_acquire));
            }
        }).detach();
    });
}

void output_is_out() { grace_ends_ns.store(0, std::memory_order_release); }

// One run's objects, declared in the order they are made, so that they are
// destroyed in the reverse order whichever step the run ended in.
class PlcRun {
  public:
    PlcRun(const Options &options, RunRecord *record)
        : options_(options), console_(options.command == Command::Console), record_(record) {}

    // The exit status. Ends the process itself when the script thread was
    // left behind (see finish()).
    int run() {
        if (const int status = prepare(); status != kExitOk) return status;
        if (const int status = start(); status != kExitOk) return status;
        const StopReason reason = watch();
        stop();
        const int status = report(reason);
        run_over();
        status_after_grace.store(status, std::memory_order_release);
        const int finished = finish(status);
        output_is_out();
        return finished;
    }

  private:
    int prepare();
    bool load_library(std::string &error);
    bool check_retain_files(std::string &error) const;
    bool set_up_driver();
    bool prepare_script(std::string &error);
    bool start_modbus(std::string &error);
    bool start_web(std::string &error);
    bool start_mqtt(std::string &error);
    void start_opcua();
    bool set_up_capture(std::string &error);
    // The files that record the whole run: none with --capture, whose
    // window goes to the --vcd and --csv files instead.
    std::string whole_run_vcd() const { return options_.capture ? std::string() : options_.vcd; }
    std::string whole_run_csv() const { return options_.capture ? std::string() : options_.csv; }
    int start();
    StopReason watch();
    void stop();
    int report(StopReason reason);
    int exit_status(StopReason reason) const;
    RunSummary summarise(StopReason reason, int status) const;
    int finish(int status);

    std::optional<StopReason> due_stop(int64_t now);
    void start_checks();
    void start_commands();
    void say_in_view(const std::string &text);
    std::string run_web_command(const Action &action);
    CycleFigures figures() const;
    std::optional<korvel1_retain_save_status> retain_saves() const {
        return retain_save_status(library_.api());
    }
    void show_log_lines();
    void note(const std::string &text) { hub_.note(info_note(text)); }
    ScriptThread::Note noter() {
        return [this](const std::string &text) { note(text); };
    }

    // Virtual time, on the stepping thread after every fill: no further
    // cycle while the run is over or a capture waits to be armed.
    bool virtual_run_holds() const;
    void record_expect(const Note &note);

    const Options &options_;
    const bool console_;
    RunRecord *const record_;
    // First made, last gone: held until every file of the run is closed.
    std::unique_ptr<DirectoryLock> directory_lock_;
    bool live_ = false; // a live table rather than lines
    RunPlan plan_;
    LoadedLibrary library_;
    std::unique_ptr<Display> display_;
    std::optional<PlcDriver> driver_;
    TraceRecorder recorder_;
    CaptureRecorder capture_{[this](const Note &n) { hub_.note(n); }};
    EventStream web_events_;
    std::unique_ptr<OpcuaGateway> opcua_; // a consumer of the hub, whose threads end first
    std::unique_ptr<WebMonitor> web_monitor_;
    std::string web_token_;
    JsonLines json_{stdout};
    std::unique_ptr<MqttLink> mqtt_link_; // a consumer of the hub, and its connection
    // After the consumers: its threads end before they go.
    FrameHub hub_;
    std::unique_ptr<ScenarioRunner> runner_;
    std::optional<ScriptThread> script_;
    std::optional<LogReader> logs_;
    std::optional<TickAligner> aligner_;
    std::unique_ptr<PromptLine> prompt_; // the view's prompt line, when stdin is a terminal
    std::unique_ptr<ConsoleLoop> console_loop_;
    std::optional<ModbusLink> modbus_link_; // before the server, whose threads use it
    std::unique_ptr<ModbusServer> modbus_;
    std::unique_ptr<ModbusRtuServer> modbus_rtu_;
    std::optional<WebLink> web_link_; // before the routes and the server, which use it
    std::unique_ptr<WebApi> web_api_;
    std::unique_ptr<WebServer> web_;
    std::optional<PlcControl> plc_control_; // the console's plc stop / plc start
    // figures() runs on the MQTT and OPC UA threads too, which may ask
    // before the console's control is made.
    std::atomic<const PlcControl *> control_made_{nullptr};
    ControlQueue web_commands_; // the web's console commands, for this thread
    std::unique_ptr<CommissionConsole> web_commission_;
    std::string web_answer_;          // what web_commission_ said to the command it carries out
    std::optional<RunChecks> checks_; // what the main loop looks at

    bool scenario_captures_ = false;      // the scenario has capture steps
    std::atomic<uint32_t> start_tick_{0}; // __tick before the start

    // What the stop leaves for the report.
    uint64_t fills_ = 0;
    uint64_t fills_since_start_ = 0;
    bool script_left_behind_ = false;
};

int PlcRun::prepare() {
    if (const int status = plan_run(options_, plan_); status != kExitOk) return status;
    scenario_captures_ = plan_.scenario && plan_.scenario->captures();
    std::string error;
    // Before any file of the directory is touched: a second PLC here would
    // overwrite the first one's retain and trace files.
    directory_lock_ = DirectoryLock::take(error);
    if (!directory_lock_) {
        print_error(error);
        return kExitFailed;
    }
    // Files named on the command line are input: one that cannot be opened is bad input.
    std::string token;
    if (!readable_file(options_.python_init, "Python init", error) ||
        !readable_file(options_.opcua_settings.users_file, "OPC UA users", error) ||
        (!options_.http_settings.token_file.empty() &&
         !read_token_file(options_.http_settings.token_file, token, error)) ||
        !recorder_.open(whole_run_vcd(), whole_run_csv(), plan_.declared, error)) {
        print_error(error);
        return kExitUsage;
    }
    if (!load_library(error) || !check_retain_files(error) || !set_up_driver()) {
        print_error(error);
        return kExitFailed;
    }
    // A capture file that cannot be created is bad input, as a trace file is.
    if (!set_up_capture(error)) {
        print_error(error);
        return kExitUsage;
    }
    if (!prepare_script(error)) {
        print_error(error);
        return kExitFailed;
    }
    return kExitOk;
}

bool PlcRun::load_library(std::string &error) {
    const std::string library_path =
        options_.library.empty() ? default_library_path() : options_.library;
    return library_.load(library_path, error);
}

// Refuses a start on another PLC's retained values unless a fresh start was
// asked for: with a missing or mistyped --plc-id they would be left behind.
bool PlcRun::check_retain_files(std::string &error) const {
    if (options_.fresh_retain) return true;
    const auto foreign =
        find_foreign_retain_file(identity_bytes(options_.plc_id), library_.api().GenerateCRC32Sum);
    if (!foreign) return true;
    const std::string theirs =
        foreign->identity.empty() ? "a PLC without a PLC_ID" : "PLC_ID " + foreign->identity;
    const std::string ours =
        options_.plc_id.empty() ? "has no --plc-id" : "has --plc-id " + options_.plc_id;
    const std::string fresh_one =
        options_.plc_id.empty() ? "a PLC without a PLC_ID" : "PLC_ID " + options_.plc_id;
    // Each way on as the exact command, so that nobody has to guess the identity.
    error = foreign->file + " holds the retained values of " + theirs + ", and this run " + ours +
            ". To run on those values: " +
            command_going_on(options_.arguments, foreign->identity, false) + "\nTo start " +
            fresh_one + " on defaults instead (the library then keeps that file as " +
            foreign->aside + "): " + command_going_on(options_.arguments, options_.plc_id, true);
    return false;
}

// The driver with its first changes, and every observer of its fills.
bool PlcRun::set_up_driver() {
    const LibraryApi &api = library_.api();
    if (options_.json) {
        // stdout carries JSON only. Like a file, it keeps every change it can.
        hub_.add(json_, {"JSON output", 16384, 65536, true});
    } else {
        // The interactive view - the live table with the prompt line under it -
        // for run and console alike when both ends are a terminal; a run whose
        // output alone is one keeps the table without a prompt, a console whose
        // input is a pipe keeps its lines.
        if (!options_.plain && stdout_is_terminal() && (!console_ || stdin_is_terminal()))
            display_ = make_live_view();
        live_ = display_ != nullptr;
        if (!live_) display_ = make_change_lines(!console_);
        if (options_.http || options_.mqtt || options_.opcua)
            display_ = show_only(std::move(display_), plan_.shown);
        // The live view wants the newest frames only; lines and files keep more
        // before they drop any.
        hub_.add(*display_, {"display", live_ ? 8u : 2048u, 4096, true});
    }

    driver_.emplace(api);
    driver_->set_identity(options_.plc_id);
    driver_->set_tick_ms(options_.tick_ms);
    driver_->request(plan_.initial);
    driver_->set_hub(&hub_);

    // With --capture the VCD file holds the capture's window only.
    if (!whole_run_vcd().empty() || !whole_run_csv().empty())
        hub_.add(recorder_, {"trace files", 16384, 1, false});
    if (plan_.scenario)
        runner_ = std::make_unique<ScenarioRunner>(std::move(*plan_.scenario), *driver_,
                                                   [this](const Note &n) {
                                                       record_expect(n);
                                                       hub_.note(n);
                                                   });
    if (options_.virtual_time) {
        driver_->set_virtual_time([this] { return virtual_run_holds(); });
        hub_.set_lossless(true);
    }
    if (runner_) driver_->add_observer(runner_.get());
    if (options_.serves_modbus()) {
        // The figures as the status line reads them.
        modbus_link_.emplace(*driver_, options_.modbus_settings.map, [this] { return figures(); });
        driver_->add_observer(&*modbus_link_);
    }
    if (options_.http) {
        // The routes read the figures as the status line does.
        web_link_.emplace(*driver_, [this] { return figures(); });
        // Commands wait at most this long for the control thread, which
        // settles a change within 3 s.
        web_link_->take_commands(
            [this](const Action &action) { return web_commands_.ask(action, 10000); },
            [this] { return capture_.facts(); });
        // Made here so that the monitor can keep it out of what it streams.
        web_token_ = make_token();
        web_monitor_ = std::make_unique<WebMonitor>(web_events_, web_token_);
        // Cheap to feed; it sends at most 20 events a second however many
        // frames it takes.
        hub_.add(*web_monitor_, {"web monitor", 256, 1024, true});
    }
    if (options_.mqtt) {
        // Births carry the figures the status line shows.
        mqtt_link_ = std::make_unique<MqttLink>(
            *driver_, options_.mqtt_settings, [this] { return figures(); }, noter());
        hub_.add(*mqtt_link_, MqttLink::consumer_settings());
    }
    if (options_.opcua) {
        opcua_ = std::make_unique<OpcuaGateway>(
            options_.opcua_settings, *driver_, [this] { return figures(); },
            [this](const Note &n) { hub_.note(n); });
        hub_.add(*opcua_, {"OPC UA gateway", 256, 1, false});
    }
    return true;
}

bool PlcRun::virtual_run_holds() const {
    if (interrupted()) return true;
    if (options_.duration_ms && driver_->elapsed_ns() >= *options_.duration_ms * 1000000)
        return true;
    if (!runner_) return false;
    if (runner_->failed() || runner_->stop_requested() || runner_->captures_due()) return true;
    return runner_->finished() && !options_.duration_ms;
}

// On the stepping or debug thread: only a copy into the record.
void PlcRun::record_expect(const Note &note) {
    if (record_ && note.kind == NoteKind::Expect) record_->expects.push_back(note);
}

// The capture's queue is as deep as the trace files': it keeps every fill
// that arrives while the window before the trigger is written. A run with
// a prompt line takes the fills too: a capture may be armed there.
bool PlcRun::set_up_capture(std::string &error) {
    const bool prompt = live_ && stdin_is_terminal();
    if (!options_.capture && !console_ && !scenario_captures_ && !prompt && !options_.http)
        return true;
    hub_.add(capture_, {"capture", 16384, 1, false});
    if (!options_.capture) return true;
    const uint64_t tick_ns = options_.tick_ms != 0 ? uint64_t{options_.tick_ms} * 1000000u
                                                   : *library_.api().common_ticktime;
    return capture_.arm(options_.capture_settings, plan_.declared, tick_ns, error);
}

bool PlcRun::prepare_script(std::string &error) {
    script_.emplace(library_.api(), noter());
    if (script_->prepare(options_.python_init, error)) return true;
    script_->join();
    return false;
}

// Before the PLC, so that a port in use ends the run before anything ran;
// until the first cycle the server answers "busy".
bool PlcRun::start_modbus(std::string &error) {
    if (options_.modbus_rtu) {
        const ModbusRtuSettings &rtu = options_.modbus_rtu_settings;
        modbus_rtu_ = std::make_unique<ModbusRtuServer>(options_.modbus_settings, rtu,
                                                        *modbus_link_, noter());
        if (!modbus_rtu_->start(error)) return false;
        note("modbus: serving Modbus RTU on " + rtu.device + " at " + line_settings_text(rtu) +
             " as unit " + std::to_string(rtu.unit) +
             (options_.modbus_settings.read_only ? " (read-only)" : ""));
    }
    if (!options_.modbus) return true;
    const ModbusSettings &settings = options_.modbus_settings;
    modbus_ = std::make_unique<ModbusServer>(settings, *modbus_link_, noter());
    if (!modbus_->start(error)) return false;
    const std::string where = settings.address + ":" + std::to_string(modbus_->port());
    note("modbus: serving Modbus TCP on " + where + (settings.read_only ? " (read-only)" : "") +
         "; korvel1-host modbus-map lists the addresses");
    if (!is_loopback(settings.address))
        note("warning: Modbus TCP listens on " + where + ": anyone on that network can " +
             (settings.read_only ? "read the PLC's values" : "change the PLC's inputs"));
    return true;
}

// Before the PLC, as the Modbus server; until the first cycle /api/values
// answers 503.
bool PlcRun::start_web(std::string &error) {
    if (!options_.http) return true;
    const WebSettings &settings = options_.http_settings;
    ApiSettings api;
    api.read_only = settings.read_only;
    api.loopback_host_only = is_loopback(settings.address);
    api.token = web_token_; // read-only: never asked for, never kept
    WebToken kept;
    if (!settings.read_only) {
        if (!web_token(settings.token_file, kept, error)) return false;
        api.token = kept.token;
    }
    web_monitor_->keep_secret(api.token);
    const std::string token = api.token;
    web_api_ =
        std::make_unique<WebApi>(std::move(api), *web_link_, web_events_, &web_monitor_->history());
    web_ = std::make_unique<WebServer>(settings, *web_api_, web_events_, noter());
    if (!web_->start(error)) return false;
    const std::string where = settings.address + ":" + std::to_string(web_->port());
    if (settings.read_only)
        note("web: serving the monitor on http://" + where + "/ (read-only)");
    else if (settings.token_file.empty())
        note("web: serving the monitor on http://" + where + "/#token=" + token +
             " (writes send the header " + kTokenHeader + ": " + token + "; the token is " +
             (kept.made ? "new, kept in " : "kept in ") + kept.file + ")");
    else
        note("web: serving the monitor on http://" + where + "/ (writes send the token of " +
             settings.token_file + " in the header " + kTokenHeader + ")");
    if (!is_loopback(settings.address))
        note("warning: the web monitor listens on " + where + ": anyone on that network can " +
             (settings.read_only ? "read the PLC's values"
                                 : "read the PLC's values, and whoever has the token force them"));
    return true;
}

// Before the PLC: the connection starts; the births wait for the first fill.
bool PlcRun::start_mqtt(std::string &error) { return !options_.mqtt || mqtt_link_->start(error); }

// After the PLC, whose period the gateway is told. The gateway takes a
// moment to serve; it says so in a note when it does.
void PlcRun::start_opcua() {
    if (!opcua_) return;
    const OpcuaSettings &settings = options_.opcua_settings;
    std::string error;
    if (!opcua_->start(error)) {
        hub_.note(warning_note("warning: no OPC UA server: " + error));
        return;
    }
    const std::string where = settings.address + ":" + std::to_string(settings.port);
    note("opcua: starting the OPC UA gateway for opc.tcp://" + where +
         (settings.writes ? " (inputs writable by the users of " + settings.users_file + ")"
                          : " (read-only)"));
    if (!is_loopback(settings.address))
        hub_.note(warning_note("warning: the OPC UA server listens on " + where +
                               ": anyone on that network can reach it; sessions need a user of " +
                               settings.users_file + " over Basic256Sha256 Sign&Encrypt"));
}

int PlcRun::start() {
    const LibraryApi &api = library_.api();
    install_interrupt_handler();
    logs_.emplace(api);
    // Before the servers, whose threads read it through figures().
    start_tick_ = *api.tick;
    std::string error;
    if (!start_modbus(error) || !start_web(error) || !start_mqtt(error)) {
        if (modbus_) modbus_->stop();
        if (modbus_rtu_) modbus_rtu_->stop();
        if (web_) web_->stop();
        script_->join();
        print_error(error);
        return kExitFailed;
    }
    hub_.start();
    if (!driver_->start(error)) {
        if (modbus_) modbus_->stop();
        if (modbus_rtu_) modbus_rtu_->stop();
        if (web_) web_->stop();
        script_->join();
        show_log_lines();
        hub_.stop();
        print_error(error);
        return kExitFailed;
    }
    if (options_.realtime_priority != 0 || options_.cpu)
        for (const std::string &line :
             make_plc_thread_realtime(PlcThreadExports{api.PLC_thread, api.plc_thread_native},
                                      RealtimeRequest{options_.realtime_priority, options_.cpu}))
            note(line);
    start_opcua();
    script_->serve();
    aligner_.emplace(*driver_, options_.align, noter());
    aligner_->start();
    for (const std::string &message : options_.log_messages)
        api.LogMessage(options_.log_level, message.c_str(), static_cast<uint32_t>(message.size()));

    start_checks();
    start_commands();
    return kExitOk;
}

void PlcRun::start_checks() {
    checks_.emplace(RunWatched{.driver = *driver_,
                               .api = library_.api(),
                               .hub = hub_,
                               .figures = [this] { return figures(); },
                               .display = display_.get(),
                               .runner = runner_.get(),
                               .aligner = &*aligner_,
                               .scenario_captures = scenario_captures_,
                               .capture = &capture_,
                               .recorded = plan_.declared,
                               .captures_relative_to = options_.start_directory,
                               .align = options_.align,
                               .live = live_});
}

// Commands from the prompt line of the view, else (the console only) from
// stdin line by line.
void PlcRun::start_commands() {
    plc_control_.emplace(*driver_, *script_, *aligner_);
    control_made_.store(&*plc_control_, std::memory_order_release);
    if (options_.http) {
        web_commission_ =
            std::make_unique<CommissionConsole>(*driver_, [this](const std::string &text) {
                web_answer_ += (web_answer_.empty() ? "" : "\n") + text;
            });
        web_commission_->attach(&capture_, &*plc_control_);
    }
    if (live_ && stdin_is_terminal()) {
        std::string no_editor;
        prompt_ = PromptLine::open(kPrompt, no_editor, complete_action,
                                   [this](int step) { display_->turn_pages(0, step); });
        if (!no_editor.empty())
            note("no line editing (" + no_editor + "): commands are read as plain lines");
    }
    ConsoleIo io;
    if (prompt_) {
        io.next_line = [this](std::string &line, bool &have, bool &too_long) {
            too_long = false; // the editor hands over whole lines
            return prompt_->next(line, have);
        };
        io.say = [this](const std::string &text) { say_in_view(text); };
        io.compact = true;
        io.page = [this](int page) { return display_->turn_pages(page, 0); };
        note(std::string(console_ ? "console: the PLC runs; " : "") +
             "type commands below ('help' lists them, 'stop' ends the run)");
    } else if (console_ && options_.json) {
        // stdout carries JSON only: the answers are objects among the changes.
        io.answer = [this](const std::string &command, const std::string &text) {
            Note answer(NoteKind::Answer, text);
            answer.message = command;
            hub_.note(answer);
        };
        note("console: the PLC runs; each answer is an object of type answer");
    } else if (console_) {
        print_line("korvel1-host console: the PLC runs; type 'help' for commands, 'stop' to end");
        io.prompt = stdin_is_terminal();
    } else {
        return;
    }
    console_loop_ = std::make_unique<ConsoleLoop>(*driver_, std::move(io),
                                                  [this] { return checks_->stats_text(); });
    console_loop_->commission().attach(&capture_, &*plc_control_);
}

// An answer in the view's notes, a line each.
void PlcRun::say_in_view(const std::string &text) {
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        note(text.substr(start, end - start));
        start = end + 1;
    }
}

// A console command from the web, carried out by the console's own code;
// its answer goes to the log too, so the run's record shows it.
std::string PlcRun::run_web_command(const Action &action) {
    if (!CommissionConsole::handles(action.kind)) return "error: not a command of the web monitor";
    web_answer_.clear();
    web_commission_->execute(action);
    say_in_view("web: " + web_answer_);
    return web_answer_;
}

StopReason PlcRun::watch() {
    for (;;) {
        show_log_lines();
        if (web_commission_)
            web_commands_.serve([this](const Action &action) { return run_web_command(action); });
        const int64_t now = driver_->elapsed_ns();
        if (const std::optional<StopReason> reason = due_stop(now)) return *reason;
        checks_->poll(now);
        std::this_thread::sleep_for(console_loop_ ? 5ms : 20ms);
    }
}

// The console is asked last: a command is taken only while nothing else
// ends the run.
std::optional<StopReason> PlcRun::due_stop(int64_t now) {
    if (interrupted()) return StopReason::Interrupted;
    if (options_.duration_ms && now >= *options_.duration_ms * 1000000)
        return StopReason::DurationReached;
    if (runner_ && runner_->failed()) return StopReason::ExpectFailed;
    if (runner_ && runner_->stop_requested()) return StopReason::ScenarioSaidStop;
    if (runner_ && runner_->finished() && !options_.duration_ms && !console_)
        return StopReason::ScenarioDone;
    // A run lasts as its options say: the end of its prompt's input (Ctrl-D)
    // ends only the commands. The console ends with its input.
    if (console_loop_ && !console_loop_->step()) {
        if (console_ || !console_loop_->input_ended()) return StopReason::ConsoleStop;
        console_loop_.reset();
    }
    return std::nullopt;
}

CycleFigures PlcRun::figures() const {
    const FramePtr latest = driver_->latest();
    const uint32_t ticks = latest ? latest->tick - start_tick_ : 0;
    if (options_.virtual_time) {
        // Virtual cycles have no timing: the ticks advanced and the fills seen.
        CycleFigures f;
        f.run = ticks;
        f.seen = driver_->fills_since_start();
        f.virtual_time = true;
        return f;
    }
    CycleFigures f = read_cycle_figures(library_.api(), driver_->fills_since_start(), ticks);
    if (const PlcControl *control = control_made_.load(std::memory_order_acquire))
        f.starts = 1 + control->restarts();
    return f;
}

void PlcRun::show_log_lines() {
    for (const LogLine &line : logs_->poll())
        hub_.note(log_note(line));
}

void PlcRun::stop() {
    // The terminal back to its own line mode before the last lines.
    prompt_.reset();
    aligner_->stop();
    // No write may arrive after the final cycle.
    if (modbus_) modbus_->stop();
    if (modbus_rtu_) modbus_rtu_->stop();
    web_commands_.close();
    if (web_) web_->stop();
    if (mqtt_link_) mqtt_link_->close_writes();
    if (opcua_) opcua_->stop();
    fills_ = driver_->fills();
    fills_since_start_ = driver_->fills_since_start();
    driver_->stop();
    script_left_behind_ = !script_->join_for(3000);
    if (script_left_behind_) {
        hub_.note(
            warning_note("warning: the script thread did not return from PythonIterator after "
                         "the stop; leaving it behind"));
        library_.keep_loaded();
    }
    end_after_output_grace();
    if (console_loop_) console_loop_->drain_answers();
    show_log_lines();
    // Every consumer takes what waits; the trace files are closed; the MQTT
    // node has handed over its deaths, which its connection sends last.
    hub_.stop();
    if (mqtt_link_) mqtt_link_->stop();
}

// Recorded files and the final retain save are the run's result too: a
// file cut short, retained values left unsaved or saved without a backup
// fail it.
int PlcRun::exit_status(StopReason reason) const {
    if (!recorder_.failure().empty()) return kExitFailed;
    if (const auto saves = retain_saves();
        saves && (saves->last_save_failed != 0 || saves->saves_without_backup != 0))
        return kExitFailed;
    if (!runner_) return kExitOk;
    if (runner_->failed()) return kExitFailed;
    if (!runner_->finished() && reason != StopReason::ScenarioSaidStop) return kExitFailed;
    return kExitOk;
}

RunSummary PlcRun::summarise(StopReason reason, int status) const {
    RunSummary s;
    s.status = status;
    s.reason = stop_reason_text(reason);
    s.elapsed_ms = driver_->elapsed_ns() / 1000000;
    s.fills = fills_;
    s.first_fill_clock_ns = driver_->first_fill_clock_ns();
    s.cycles = figures();
    s.cycles.seen = fills_since_start_;
    s.mismatched_fills = driver_->mismatched_fills();
    if (const auto saves = retain_saves()) {
        s.retain_saves_failed = saves->saves_failed;
        s.retain_saves = saves->saves_failed + saves->saves_completed;
        s.retain_saves_without_backup = saves->saves_without_backup;
    }
    s.dropped = hub_.losses();
    // A capture armed at the prompt reports as one of the command line does.
    if (options_.capture || scenario_captures_ || capture_.facts().state != "none") {
        s.capture = capture_.facts();
        s.capture_text = capture_.status();
    }
    if (runner_) {
        s.scenario.played = true;
        s.scenario.file = runner_->source();
        s.scenario.failed = runner_->failed();
        s.scenario.finished = runner_->finished();
        s.scenario.steps = runner_->steps();
        s.scenario.steps_done = runner_->steps_done();
        s.scenario.expects = runner_->expects();
        s.scenario.expects_held = runner_->expects_held();
        s.scenario.report = runner_->report();
    }
    if (modbus_) s.servers.push_back(modbus_counter_group(modbus_->counters()));
    if (modbus_rtu_) s.servers.push_back(modbus_rtu_counter_group(modbus_rtu_->counters()));
    if (web_) s.servers.push_back(web_counter_group(web_->counters()));
    if (mqtt_link_) s.servers.push_back(mqtt_counter_group(mqtt_link_->counters()));
    if (opcua_) s.servers.push_back(opcua_counter_group(opcua_->counters()));
    return s;
}

int PlcRun::report(StopReason reason) {
    const int status = exit_status(reason);
    const RunSummary summary = summarise(reason, status);
    if (record_) {
        record_->elapsed_ms = summary.elapsed_ms;
        record_->scenario_finished = runner_ && runner_->finished() && !runner_->failed();
    }
    if (runner_ && runner_->failed()) print_error(runner_->report());
    if (const std::string failure = recorder_.failure(); !failure.empty()) print_error(failure);
    if (const auto saves = retain_saves(); saves && saves->last_save_failed != 0)
        print_error("the final retain save failed: the retained values of this run are not in "
                    "retain_buffer_file");
    if (const auto saves = retain_saves(); saves && saves->saves_without_backup != 0)
        print_error("the retained values were saved without a backup: retain_buffer_file.bak "
                    "could not be made, so only one complete generation was kept");
    if (options_.json) {
        json_.write_summary(summary);
        return status;
    }
    print_line(summary_text(summary));
    return status;
}

int PlcRun::finish(int status) {
    if (script_left_behind_) {
        // The thread still uses this run's objects and the interpreter: end
        // the process here instead of destroying them under it.
        std::cout.flush();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

} // namespace

int run_plc(const Options &options, RunRecord *record) { return PlcRun(options, record).run(); }

} // namespace korvel1::host
