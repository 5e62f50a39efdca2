// The web monitor's routes, apart from any HTTP library: a request in, a
// reply out. The page and its scripts, the JSON endpoints and every refusal
// are decided here, so the tests and the fuzzer reach all of it without a
// socket. The server backend adds only what needs the connection: the
// event stream (GET /api/events, checked here by check_stream first).
//
// Writing endpoints (POST /api/force, /api/release, /api/pulse, /api/write,
// /api/plc, /api/capture) need the
// run's token in the X-Korvel1-Token header: a header, never a cookie, so a
// page of another origin in the same browser cannot send it without a
// cross-origin preflight, which this server never grants. Every check comes
// before anything is queued; a refused request changes nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "collection/frame.h"
#include "collection/note.h"
#include "driver/cycle_figures.h"
#include "driver/plc_driver.h"
#include "values/action_grammar.h"

namespace korvel1::host {

// What the routes need of the running PLC. Called on server threads; none
// of them may wait for the PLC.
class WebPlc {
  public:
    virtual ~WebPlc() = default;
    virtual FramePtr latest() const = 0;
    virtual uint64_t fills() const = 0;
    virtual int64_t elapsed_ns() const = 0;
    // The run's cycle figures, as its status line has them (measured false
    // for a library that keeps no statistics).
    virtual CycleFigures cycle_figures() const = 0;
    // Queues changes; they take effect between two cycles.
    virtual void request(const std::vector<Change> &changes) = 0;
    // Every force and set value with its holder and since when (GET /api/forces).
    virtual ValueHolds holds() const { return {}; }
    // A console command (plc stop / plc start, release --restore, capture)
    // carried out by the console's own commissioning code on the run's
    // control thread; its answer for people, "error: ..." when refused.
    // Empty when this run takes none. Waits for the answer, never for a cycle.
    virtual std::optional<std::string> commission(const Action &) { return std::nullopt; }
    virtual bool running() const { return true; }
    // The capture the run has now ("none" when there is none).
    virtual CaptureFacts capture() const { return {}; }
};

struct ApiRequest {
    std::string method;               // GET, POST, ...
    std::string path;                 // without the query
    std::optional<std::string> token; // the X-Korvel1-Token header, when sent
    std::string host;                 // the Host header
    std::string body;
    std::map<std::string, std::string> query = {}; // ?names=A,B&seconds=60
};

struct ApiReply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::string allow; // for 405: the methods the path takes
};

struct ApiSettings {
    std::string token;
    bool read_only = false;
    // Listening on loopback: refuse requests whose Host header names
    // anything but a loopback address, so a page whose name a foreign DNS
    // server points at 127.0.0.1 cannot read the monitor.
    bool loopback_host_only = true;
};

// Bodies larger than this are refused with 413 before they are parsed.
inline constexpr size_t kMaxBodyBytes = 4096;
// A pulse lasts at most this long.
inline constexpr int64_t kMaxPulseMs = 60000;
inline constexpr const char *kTokenHeader = "X-Korvel1-Token";
// The event stream's path: its route is answered by the server backend.
inline constexpr const char *kEventsPath = "/api/events";

// Counts of what the routes answered, for /api/stats.
struct ApiFigures {
    uint64_t requests = 0;
    uint64_t refused = 0;
    uint64_t turned_away = 0;
};

class EventStream;
class ValueHistory;

// A capture asked for over the web: its number, what it was asked with,
// the file the host gave it, and its state once a later one replaced it.
struct WebCapture {
    uint32_t id = 0;
    std::string condition, pre, post, file;
    std::string final_state; // empty while it is the run's capture
};

class WebApi {
  public:
    // history: the traced variables' recent changes; without it
    // /api/history has none.
    WebApi(ApiSettings settings, WebPlc &plc, const EventStream &events,
           const ValueHistory *history = nullptr);

    // Any server thread.
    ApiReply handle(const ApiRequest &request);
    // For GET /api/events: the refusal, or empty when the stream may start.
    std::optional<ApiReply> check_stream(const ApiRequest &request);
    bool is_stream(const ApiRequest &request) const;
    // The refusal that the request line and headers alone decide (host,
    // path, method, token), counted as an answered request; empty when the
    // body may be read. The server asks before it reads a body.
    std::optional<ApiReply> check_before_body(const ApiRequest &request);
    // A body the server would not read to its end: 413 beyond the bound,
    // 415 compressed, 400 cut short. Counted as a refused request.
    ApiReply refuse_body(int status);
    // The server turned a connection away (it was full).
    void count_turned_away() { turned_away_.fetch_add(1, std::memory_order_relaxed); }
    ApiFigures figures() const;
    // Every route as method and path, in the order of the table.
    static std::vector<std::pair<std::string, std::string>> route_names();

  private:
    struct Route {
        const char *method;
        const char *path;
        ApiReply (*answer)(WebApi &api, const ApiRequest &request);
        // The path ends in "*.vcd": any one path segment in its place.
        bool pattern = false;
    };
    static std::span<const Route> routes();
    static bool route_matches(const Route &route, const std::string &path);
    ApiReply route(const ApiRequest &request);
    std::optional<ApiReply> check_host(const ApiRequest &request) const;
    std::optional<ApiReply> check_head(const ApiRequest &request) const;
    std::optional<ApiReply> check_write(const ApiRequest &request) const;
    ApiReply variables() const;
    ApiReply values() const;
    std::string render_values(const Frame &frame) const;
    ApiReply stats() const;
    ApiReply force(const std::string &body);
    ApiReply release(const std::string &body);
    ApiReply pulse(const std::string &body);
    ApiReply write(const std::string &body);
    ApiReply forces() const;
    ApiReply plc_state() const;
    ApiReply plc(const std::string &body);
    ApiReply capture(const std::string &body);
    ApiReply captures() const;
    ApiReply history(const ApiRequest &request) const;
    ApiReply capture_file(const std::string &path) const;
    ApiReply commissioned(const std::string &line, const char *key);

    const ApiSettings settings_;
    WebPlc &plc_;
    const EventStream &events_;
    const ValueHistory *history_;
    // The latest /api/values body and the frame it was made of; server threads.
    mutable std::mutex values_mutex_;
    mutable FramePtr rendered_frame_;
    mutable std::string rendered_values_;
    std::atomic<uint64_t> requests_{0}; // written by server threads, read by /api/stats
    std::atomic<uint64_t> refused_{0};
    std::atomic<uint64_t> turned_away_{0};
    mutable std::mutex captures_mutex_; // server threads
    std::vector<WebCapture> captures_;
};

// Captures asked over the web are kept in the list at most this many.
inline constexpr size_t kMaxWebCaptures = 32;
// A capture's VCD is served up to this size; a larger one stays a file.
inline constexpr size_t kMaxCaptureBytes = size_t{64} << 20;

// {"error": message}, the body of every refusal.
std::string error_body(const std::string &message);

// A fresh token: 32 hexadecimal digits from the system's random source.
std::string make_token();
// The token in a file (surrounding blanks ignored); false with error set
// when it cannot be read or is shorter than 16 characters or holds blanks.
bool read_token_file(const std::string &path, std::string &token, std::string &error);

} // namespace korvel1::host
