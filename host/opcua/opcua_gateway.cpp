#include "opcua/opcua_gateway.h"

#include <chrono>
#include <cstdlib>
#include <optional>

#include "values/catalogue.h"

namespace korvel1::host {

namespace {

// A gateway that takes nothing for this long is stuck (a busy one reads
// within milliseconds; a loaded machine may hold it up for a second or two).
constexpr int kSendTimeoutMs = 5000;
constexpr int kSettingsRefused = 2; // the gateway's exit status for settings it cannot serve with
constexpr int kReadPollMs = 200;
constexpr auto kDrainTime = std::chrono::seconds(3);
constexpr int64_t kFirstBackOffS = 1;
constexpr int64_t kLongestBackOffS = 30;
// A gateway that served this long before it ended starts again at once.
constexpr auto kServedLong = std::chrono::seconds(60);
// A line of the gateway longer than this is cut (its own messages are short).
constexpr size_t kMaxLine = 1 << 16;

const char *const kNodeNames[] = {"node", "nodejs"};

// Where the gateway is: named by KORVEL1_OPCUA_GATEWAY, beside the program
// (a build tree), or under share/ of the install tree.
std::vector<std::string> gateway_candidates() {
    std::vector<std::string> paths;
    if (const char *named = std::getenv("KORVEL1_OPCUA_GATEWAY"); named && *named) {
        paths.emplace_back(named);
        return paths;
    }
    const std::string dir = program_directory();
    paths.push_back(dir + "/opcua-gateway/gateway.js");
    paths.push_back(dir + "/../share/korvel1/opcua-gateway/gateway.js");
    return paths;
}

std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool locate(std::string &node, std::string &script, std::string &error) {
    if (!ChildProcess::supported()) {
        error = "--opcua is not available on Windows: the OPC UA gateway runs on Linux only";
        return false;
    }
    node.clear();
    for (const char *name : kNodeNames)
        if (const auto found = find_on_path(name)) {
            node = *found;
            break;
        }
    if (node.empty()) {
        error = "--opcua needs Node.js: neither 'node' nor 'nodejs' is on PATH (Debian: apt-get "
                "install nodejs)";
        return false;
    }
    const std::vector<std::string> candidates = gateway_candidates();
    for (const std::string &path : candidates) {
        if (!file_exists(path)) continue;
        if (!file_exists(directory_of(path) + "/node_modules/node-opcua/package.json")) {
            error = "--opcua: the OPC UA gateway in " + directory_of(path) +
                    " has no node-opcua installed (run 'npm ci' there; scripts/setup.sh does)";
            return false;
        }
        script = path;
        return true;
    }
    error = "--opcua: the OPC UA gateway is not installed (no " + candidates.front() +
            (candidates.size() > 1 ? " nor " + candidates.back() : "") + ")";
    return false;
}

double wall_clock_ms() {
    using namespace std::chrono;
    return static_cast<double>(
               duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) /
           1000.0;
}

} // namespace

OpcuaGateway::OpcuaGateway(OpcuaSettings settings, PlcDriver &driver, FiguresSource figures,
                           Notes notes)
    : settings_(std::move(settings)), driver_(driver), figures_(std::move(figures)),
      notes_(std::move(notes)) {}

OpcuaGateway::~OpcuaGateway() { stop(); }

bool OpcuaGateway::available(std::string &error) {
    std::string node, script;
    return locate(node, script, error);
}

std::vector<Change> OpcuaGateway::traces() {
    std::vector<Change> changes;
    for (const Variable &variable : catalogue())
        changes.push_back({ChangeKind::Trace, variable.index, {}});
    return changes;
}

bool OpcuaGateway::start(std::string &error) {
    if (!locate(node_, script_, error)) return false;
    const bool launched = launch();
    supervisor_ = std::thread([this, launched] { supervise(launched); });
    return true;
}

// The gateway's command line: settings only; the users' passwords stay in their file.
bool OpcuaGateway::launch() {
    std::vector<std::string> arguments{script_,
                                       "--host",
                                       settings_.address,
                                       "--port",
                                       std::to_string(settings_.port),
                                       "--sessions",
                                       std::to_string(settings_.max_sessions),
                                       "--pki",
                                       "opcua-pki"};
    if (settings_.writes) arguments.push_back("--writes");
    if (!settings_.users_file.empty()) {
        arguments.push_back("--users");
        arguments.push_back(settings_.users_file);
    }
    std::lock_guard<std::mutex> lock(io_mutex_);
    std::string error;
    if (!child_.start(node_, arguments, error)) {
        notes_(warning_note("warning: the OPC UA gateway did not start: " + error));
        return false;
    }
    ready_ = false;
    broken_.store(false, std::memory_order_relaxed);
    if (!child_.write_all(hello_line(driver_.tick_period_ns()), kSendTimeoutMs))
        broken_.store(true, std::memory_order_relaxed);
    std::lock_guard<std::mutex> count(counters_mutex_);
    ++counters_.starts;
    // The new gateway counts from 0; the run's counts go on.
    earlier_.sessions_total += counters_.sessions.sessions_total;
    earlier_.sessions_rejected += counters_.sessions.sessions_rejected;
    earlier_.requests_rejected += counters_.sessions.requests_rejected;
    counters_.sessions = {};
    return true;
}

// launched: whether the first gateway started; else it is tried again.
void OpcuaGateway::supervise(bool launched) {
    int64_t back_off_s = kFirstBackOffS;
    for (;;) {
        if (launched) {
            const auto began = std::chrono::steady_clock::now();
            serve_until_end();
            if (stopping()) return;
            int status = -1;
            {
                std::lock_guard<std::mutex> lock(io_mutex_);
                // It closed its output or stopped taking input: it is no gateway any more.
                if (!child_.wait_for(500, status)) {
                    child_.kill();
                    child_.wait_for(2000, status);
                }
            }
            // Status 2: it refused its settings (a bad users file); another start would too.
            if (status == kSettingsRefused) {
                notes_(warning_note("warning: the OPC UA gateway refused its settings (status 2); "
                                    "this run has no OPC UA server"));
                return;
            }
            if (std::chrono::steady_clock::now() - began >= kServedLong)
                back_off_s = kFirstBackOffS;
            notes_(warning_note("warning: the OPC UA gateway ended (status " +
                                std::to_string(status) + "); starting it again in " +
                                std::to_string(back_off_s) + " s"));
        }
        if (!pause_before_restart(back_off_s)) return;
        back_off_s = std::min(back_off_s * 2, kLongestBackOffS);
        launched = launch();
    }
}

// false when the run stops meanwhile.
bool OpcuaGateway::pause_before_restart(int64_t seconds) {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    return !stop_wake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping_; });
}

// Reads the gateway's lines until its output ends or a send to it failed.
// Once the run stops, its last lines (the final counters) are read for at
// most kDrainTime.
void OpcuaGateway::serve_until_end() {
    std::string pending;
    char buffer[8192];
    std::optional<std::chrono::steady_clock::time_point> drain_until;
    for (;;) {
        if (stopping()) {
            const auto now = std::chrono::steady_clock::now();
            if (!drain_until) drain_until = now + kDrainTime;
            if (now >= *drain_until) return;
        }
        if (broken_.load(std::memory_order_relaxed)) return;
        const long n = child_.read_some(buffer, sizeof buffer, kReadPollMs);
        if (n < 0) return;
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            handle_line(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        if (pending.size() > kMaxLine) {
            handle_line(pending.substr(0, kMaxLine));
            pending.clear();
        }
    }
}

void OpcuaGateway::handle_line(const std::string &line) {
    const GatewayMessage message = read_gateway_line(line);
    switch (message.kind) {
    case GatewayMessage::Kind::Ready: {
        {
            // Fills go to it from now on, the first with every value.
            std::lock_guard<std::mutex> lock(io_mutex_);
            ready_ = true;
            encoder_.forget();
        }
        if (said_serving_) {
            notes_(info_note("opcua: the gateway serves " + message.endpoint + " again"));
            break;
        }
        said_serving_ = true;
        notes_(info_note("opcua: serving " + message.endpoint + " (namespace " +
                         std::to_string(message.namespace_index) + " urn:korvel1:plc; " +
                         message.security + ")"));
        break;
    }
    case GatewayMessage::Kind::Write:
        apply_write(message);
        break;
    case GatewayMessage::Kind::Counters: {
        std::lock_guard<std::mutex> lock(counters_mutex_);
        counters_.sessions = message.counters;
        break;
    }
    case GatewayMessage::Kind::Text:
        if (!line.empty()) notes_(info_note(line.starts_with("opcua") ? line : "opcua: " + line));
        break;
    case GatewayMessage::Kind::Other:
        break;
    }
}

bool OpcuaGateway::stopping() {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    return stopping_;
}

void OpcuaGateway::apply_write(const GatewayMessage &message) {
    if (stopping()) {
        send(answer_line(message.id, "BadServerHalted"));
        return;
    }
    const WriteVerdict verdict = judge_write(message.name, message.value, settings_.writes);
    if (verdict.change) driver_.request({*verdict.change});
    {
        std::lock_guard<std::mutex> lock(counters_mutex_);
        ++(verdict.change ? counters_.writes : counters_.writes_refused);
    }
    send(answer_line(message.id, verdict.status));
}

bool OpcuaGateway::send(const std::string &line) {
    std::lock_guard<std::mutex> lock(io_mutex_);
    if (!child_.started() || !ready_ || broken_.load(std::memory_order_relaxed)) return false;
    if (child_.write_all(line, kSendTimeoutMs)) return true;
    broken_.store(true, std::memory_order_relaxed);
    return false;
}

void OpcuaGateway::on_frame(const Frame &frame) {
    if (wall_ms_at_zero_ == 0) wall_ms_at_zero_ = wall_clock_ms() - driver_.elapsed_ns() / 1e6;
    std::string line;
    {
        std::lock_guard<std::mutex> lock(io_mutex_);
        // Until it serves, the gateway reads nothing: fills would only pile up.
        if (!child_.started() || !ready_ || broken_.load(std::memory_order_relaxed)) return;
        line = encoder_.line(frame, wall_ms_at_zero_);
        if (line.empty()) return;
        if (!child_.write_all(line, kSendTimeoutMs)) broken_.store(true, std::memory_order_relaxed);
    }
}

void OpcuaGateway::on_pause() {
    const int64_t now = driver_.elapsed_ns();
    if (now < next_figures_ns_) return;
    next_figures_ns_ = now + 1000000000;
    send(figures_line(figures_()));
}

void OpcuaGateway::stop() {
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    stop_wake_.notify_all();
    {
        // Its stdin ends: the gateway sends its last counters and ends; the
        // supervisor reads them until then.
        std::lock_guard<std::mutex> lock(io_mutex_);
        child_.close_input();
    }
    if (supervisor_.joinable()) supervisor_.join();
    end_child();
}

// Its stdin ends first, which ends the gateway; a signal if it lingers.
void OpcuaGateway::end_child() {
    std::lock_guard<std::mutex> lock(io_mutex_);
    if (!child_.started()) return;
    int status = 0;
    child_.close_input();
    if (child_.wait_for(3000, status)) return;
    child_.terminate();
    if (child_.wait_for(1000, status)) return;
    child_.kill();
    child_.wait_for(1000, status);
}

OpcuaCounters OpcuaGateway::counters() const {
    std::lock_guard<std::mutex> lock(counters_mutex_);
    OpcuaCounters c = counters_;
    c.sessions.sessions_total += earlier_.sessions_total;
    c.sessions.sessions_rejected += earlier_.sessions_rejected;
    c.sessions.requests_rejected += earlier_.requests_rejected;
    return c;
}

} // namespace korvel1::host
