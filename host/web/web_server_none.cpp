// The backend for builds without cpp-httplib. It never starts.
#include "web/web_server.h"

namespace korvel1::host {

struct WebServer::State {};

// The header's signature, by value because the real backend keeps the function.
WebServer::WebServer(
    const WebSettings &, WebApi &, EventStream &,
    std::function<void(const std::string &)>) // NOLINT(performance-unnecessary-value-param)
{}

WebServer::~WebServer() = default;

bool WebServer::available() { return false; }

bool WebServer::start(std::string &error) {
    error = kNoWebMessage;
    return false;
}

uint16_t WebServer::port() const { return 0; }

void WebServer::stop() {}

WebCounters WebServer::counters() const { return {}; }

} // namespace korvel1::host
