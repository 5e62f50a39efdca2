// The connected TCP sockets of this process on one local port. For a server
// whose library keeps its connections' sockets to itself (cpp-httplib), so
// that connections that hold a slot without a request can still be closed.
// Where the system offers no such census (Windows), it is empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvel1::host {

struct PeerSocket {
    intptr_t handle = -1;
    std::string peer; // "127.0.0.1:50312", as the server's requests name their peer
};

// Every connected socket whose local port is port.
std::vector<PeerSocket> connections_on_port(uint16_t port);

// Shuts the socket down for both directions, after checking that it is
// still the connection to the same peer on that port (its number may have
// been handed out again). false when it is not.
bool shut_down_connection(const PeerSocket &socket, uint16_t port);

} // namespace korvel1::host
