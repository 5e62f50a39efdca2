// The few socket calls the Modbus TCP server makes beside libmodbus's own,
// one implementation per platform (tcp_socket_posix.cpp, tcp_socket_win32.cpp).
// Sockets are libmodbus's: an int, as modbus_get_socket hands them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvel1::host::tcp {

enum class Ready { Yes, No, Failed };

// Waits until the socket can be read (or a listening one accepted from).
Ready wait_readable(int socket, int timeout_ms);
// accept_peer's answer when the process (or the system) has no descriptor
// left for the connection, which stays queued.
inline constexpr int kNoDescriptorLeft = -2;
// Accepts a connection; -1 when there is none, kNoDescriptorLeft. peer:
// "a.b.c.d:port".
int accept_peer(int listen_socket, std::string &peer);
// True when an accepted socket takes one of the last reserve descriptors
// the process may open (descriptors are handed out lowest first, so every
// number below it is taken). Always false where sockets are no descriptors.
bool within_descriptor_reserve(int socket, int reserve);
// The port a socket is bound to.
uint16_t bound_port(int socket);
// A send not taken by the peer within seconds fails.
void set_send_timeout(int socket, int seconds);
// Ends every wait on the socket at once; the number stays the caller's.
void shut_down(int socket);
void close_socket(int socket);
// Reads up to size bytes: the count, 0 when the peer has ended, < 0 on a failure.
int receive_some(int socket, uint8_t *into, size_t size);

} // namespace korvel1::host::tcp
