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
// Accepts a connection; -1 when there is none. peer: "a.b.c.d:port".
int accept_peer(int listen_socket, std::string &peer);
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
