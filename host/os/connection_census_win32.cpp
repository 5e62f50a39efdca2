#include "os/connection_census.h"

namespace korvel1::host {

// Windows keeps no list of a process's sockets that a program may walk.
std::vector<PeerSocket> connections_on_port(uint16_t) { return {}; }

bool shut_down_connection(const PeerSocket &, uint16_t) { return false; }

} // namespace korvel1::host
