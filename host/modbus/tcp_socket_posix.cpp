/*
 * Implements the socket calls on plain POSIX descriptors and keeps no state between them. A server
 * would wait on its listening socket with wait_readable, take the client with accept_peer, and
 * then wait and read on the new descriptor with receive_some. That descriptor belongs to the
 * caller until close_socket; shut_down only ends the traffic on it. Failures come back as return
 * values, except that set_send_timeout, shut_down and close_socket report none.
 */
#include "modbus/tcp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace korvel1::host::tcp {

Ready wait_readable(int socket, int timeout_ms) {
    pollfd waiting{socket, POLLIN, 0};
    const int ready = poll(&waiting, 1, timeout_ms);
    // A signal that interrupts the wait counts as nothing to read yet, so the caller's loop simply
    // comes round again.
    if (ready < 0) return errno == EINTR ? Ready::No : Ready::Failed;
    return ready == 0 ? Ready::No : Ready::Yes;
}

int accept_peer(int listen_socket, std::string &peer) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int socket =
        accept4(listen_socket, reinterpret_cast<sockaddr *>(&address), &length, SOCK_CLOEXEC);
    if (socket < 0)
        return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM
                   ? kNoDescriptorLeft
                   : -1;
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    peer = std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
    return socket;
}

bool within_descriptor_reserve(int socket, int reserve) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    // With a soft limit of 1024 and a reserve of 16, descriptors from 1008 up are within it: 1008
    // + 16 >= 1024.
    return static_cast<rlim_t>(socket) + static_cast<rlim_t>(reserve) >= limit.rlim_cur;
}

uint16_t bound_port(int socket) {
    // Zeroed, so a failed getsockname yields port 0.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(socket, reinterpret_cast<sockaddr *>(&bound), &length);
    return ntohs(bound.sin_port);
}

void set_send_timeout(int socket, int seconds) {
    timeval limit{seconds, 0};
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void shut_down(int socket) { shutdown(socket, SHUT_RDWR); }

void close_socket(int socket) { close(socket); }

int receive_some(int socket, uint8_t *into, size_t size) {
    return static_cast<int>(recv(socket, into, size, 0));
}

} // namespace korvel1::host::tcp
