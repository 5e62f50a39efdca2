// Raw Modbus TCP for the server's tests: frames built byte by byte and a
// loopback connection that sends them and reads what comes back within a
// time limit, so that the tests see exactly what a peer would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace korvel1::test {

using Bytes = std::vector<uint8_t>;

// MBAP header (transaction 0x0102, protocol 0, length, unit) and the PDU.
inline Bytes modbus_frame(const Bytes &pdu, uint8_t unit = 1) {
    const size_t following = pdu.size() + 1;
    Bytes frame{0x01,
                0x02,
                0x00,
                0x00,
                static_cast<uint8_t>(following >> 8),
                static_cast<uint8_t>(following),
                unit};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
}

inline Bytes read_pdu(uint8_t function, uint16_t address, uint16_t count) {
    return {function, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
            static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
}

class Connection {
  public:
    explicit Connection(uint16_t port) {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ =
            ::connect(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~Connection() {
        if (socket_ >= 0) ::close(socket_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool connected() const { return connected_; }

    void send(const Bytes &bytes) {
        (void)::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    // What arrives within timeout, stopping early once `wanted` bytes are there.
    Bytes receive(size_t wanted, std::chrono::milliseconds timeout) {
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got.size() < wanted) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd waiting{socket_, POLLIN, 0};
            if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
            uint8_t buffer[512];
            const ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_by_peer_ = n == 0;
                break;
            }
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    // Sends a request and waits for its reply (header and PDU).
    Bytes ask(const Bytes &pdu, size_t reply_pdu_size) {
        send(modbus_frame(pdu));
        return receive(7 + reply_pdu_size, std::chrono::seconds(5));
    }

    // true once the server closed the connection (within timeout).
    bool closed_within(std::chrono::milliseconds timeout) {
        receive(1 << 20, timeout);
        return closed_by_peer_;
    }

  private:
    int socket_ = -1;
    bool connected_ = false;
    bool closed_by_peer_ = false;
};

// The PDU of a reply (empty when none came).
inline Bytes reply_pdu(const Bytes &reply) {
    return reply.size() > 7 ? Bytes(reply.begin() + 7, reply.end()) : Bytes{};
}

} // namespace korvel1::test
