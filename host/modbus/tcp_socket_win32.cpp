// Winsock: libmodbus has started it (WSAStartup) by the time a socket exists.
#include "modbus/tcp_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace korvel1::host::tcp {

namespace {

// Winsock's calls take a SOCKET, which is unsigned and pointer-wide, so each int is widened here
// before it reaches them.
SOCKET native(int socket) { return static_cast<SOCKET>(socket); }

} // namespace

Ready wait_readable(int socket, int timeout_ms) {
    WSAPOLLFD waiting{native(socket), POLLRDNORM, 0};
    const int ready = WSAPoll(&waiting, 1, timeout_ms);
    if (ready == SOCKET_ERROR) return Ready::Failed;
    return ready == 0 ? Ready::No : Ready::Yes;
}

int accept_peer(int listen_socket, std::string &peer) {
    sockaddr_in address{};
    int length = sizeof address;
    const SOCKET socket =
        accept(native(listen_socket), reinterpret_cast<sockaddr *>(&address), &length);
    if (socket == INVALID_SOCKET) {
        const int error = WSAGetLastError();
        // Both errors mean that sockets or buffer space have run out, which the caller must tell
        // from having no connection to accept. peer is left as it was in either case.
        return error == WSAEMFILE || error == WSAENOBUFS ? kNoDescriptorLeft : -1;
    }
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    peer = std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
    // libmodbus keeps sockets in an int; Windows' handles fit one.
    return static_cast<int>(socket);
}

// Windows hands out socket handles without a per-process table of small numbers.
bool within_descriptor_reserve(int, int) { return false; }

uint16_t bound_port(int socket) {
    // Starts as zeros, so port 0 is the answer when getsockname fails.
    sockaddr_in bound{};
    int length = sizeof bound;
    getsockname(native(socket), reinterpret_cast<sockaddr *>(&bound), &length);
    return ntohs(bound.sin_port);
}

void set_send_timeout(int socket, int seconds) {
    // Winsock reads this option as a DWORD of milliseconds, not as a timeval: 5 seconds become
    // 5000.
    const DWORD limit_ms = static_cast<DWORD>(seconds) * 1000;
    setsockopt(native(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&limit_ms),
               sizeof limit_ms);
}

void shut_down(int socket) { shutdown(native(socket), SD_BOTH); }

// A SOCKET is no C runtime descriptor, so it needs closesocket instead of close.
void close_socket(int socket) { closesocket(native(socket)); }

int receive_some(int socket, uint8_t *into, size_t size) {
    // Winsock counts in int, hence the cast of size; its SOCKET_ERROR is -1, so a failure comes
    // out negative as the header promises.
    return recv(native(socket), reinterpret_cast<char *>(into), static_cast<int>(size), 0);
}

} // namespace korvel1::host::tcp
