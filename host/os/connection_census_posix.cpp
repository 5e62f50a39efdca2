/*
 * Finds this process's TCP connections by walking /proc/self/fd and asking each socket for its two
 * addresses. A PeerSocket pairs the descriptor number with the peer's text, and
 * shut_down_connection() repeats the same test before it acts. Descriptors found are not closed
 * here; they stay with their owner.
 */
#include "os/connection_census.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

namespace korvel1::host {

namespace {

// The peer of fd when it is a connected IPv4 TCP socket on port; empty else.
std::string peer_on_port(int fd, uint16_t port) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return {};
    sockaddr_in local{}, peer{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port)
        return {};
    length = sizeof peer;
    // A listening socket has the same local port but no peer, so it drops out here.
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0) return {};
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    return std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
}

} // namespace

std::vector<PeerSocket> connections_on_port(uint16_t port) {
    std::vector<PeerSocket> found;
    DIR *open_files = opendir("/proc/self/fd");
    if (open_files == nullptr) return found;
    while (const dirent *entry = readdir(open_files)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor of this walk itself.
        if (end == entry->d_name || *end != '\0' || fd == dirfd(open_files)) continue;
        std::string peer = peer_on_port(static_cast<int>(fd), port);
        if (!peer.empty()) found.push_back({fd, std::move(peer)});
    }
    closedir(open_files);
    return found;
}

bool shut_down_connection(const PeerSocket &socket, uint16_t port) {
    const int fd = static_cast<int>(socket.handle);
    if (peer_on_port(fd, port) != socket.peer) return false;
    // shutdown ends the connection but keeps the number taken until its owner closes it.
    return shutdown(fd, SHUT_RDWR) == 0;
}

} // namespace korvel1::host
