// The web monitor's HTTP server. Two backends, chosen when the host is
// built: cpp-httplib (web_server_httplib.cpp) or none (web_server_none.cpp,
// for builds without it, which refuses to start). The server runs on
// threads of its own, a bounded number of connections at a time; it reads
// the latest frame and queues changes through WebApi, and feeds the event
// stream's subscribers from their own queues, so it never waits for the PLC
// and the PLC never waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "web/event_stream.h"
#include "web/web_api.h"

namespace korvel1::host {

struct WebSettings {
    std::string address = "127.0.0.1"; // dotted IPv4; 0.0.0.0 for every interface
    uint16_t port = 8080;              // 0: any free port (see WebServer::port)
    bool read_only = false;            // the writing endpoints answer 403
    std::string token_file;            // empty: a fresh token is made at start
    uint32_t max_clients = 8;          // connections with requests at once; more get 503
                                       // (event streams are counted apart)
    int64_t idle_timeout_ms = 5000;    // a connection silent this long is closed
};

struct WebCounters {
    uint64_t requests = 0;    // requests answered, any status
    uint64_t refused = 0;     // answered 4xx or 5xx
    uint64_t turned_away = 0; // connections answered 503 because the server was full
    uint64_t streams = 0;     // event streams opened
    uint64_t slow_dropped = 0;
};

class WebServer {
  public:
    // note: where the server reports; called from server threads.
    WebServer(const WebSettings &settings, WebApi &api, EventStream &events,
              std::function<void(const std::string &)> note);
    ~WebServer();
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    // false when this build has no web monitor.
    static bool available();

    // Binds and starts serving; false with error set when it cannot.
    bool start(std::string &error);
    // The port bound (the chosen one when the settings said 0).
    uint16_t port() const;
    // Ends every event stream, closes the connections and joins the
    // server's threads; safe to call twice.
    void stop();
    WebCounters counters() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The message of a build without a web monitor.
inline constexpr const char *kNoWebMessage =
    "this build of korvel1-host has no web monitor (it was built without cpp-httplib)";

} // namespace korvel1::host
