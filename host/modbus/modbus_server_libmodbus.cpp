// The Modbus TCP server on libmodbus; the few socket calls of its own go
// through tcp_socket.h, so the same server runs on Linux and Windows.
//   - listener thread: accepts, turns away connections beyond max_clients,
//     joins the threads of clients that have left;
//   - one thread per client: waits for a request in slices of 100 ms (so a
//     stop is seen quickly), closes the connection after idle_timeout_ms of
//     silence, and hands each frame to its RequestHandler.
// libmodbus reads the rest of a frame with a byte time-out once its first
// byte is there, and a reply waits at most kSendTimeoutS for a client that
// does not read; both waits block only the client's own thread.
#include "modbus/modbus_server.h"

#include <modbus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "modbus/request_handler.h"
#include "modbus/tcp_socket.h"

namespace korvel1::host {

namespace {

constexpr int kSliceMs = 100;
constexpr uint32_t kByteTimeoutUs = 500000; // between the bytes of one frame
// libmodbus lets the rest of a frame with a bad count arrive for this long
// before it flushes and refuses it.
constexpr uint32_t kFlushWaitUs = 50000;
constexpr int kSendTimeoutS = 5; // a reply not taken by then ends the connection
// Connections wait here while the listener turns others away; a short queue
// makes a burst of connects stall in the peer's SYN retries.
constexpr int kListenBacklog = 64;
// Descriptors left free for the rest of the process (retain saves, logs):
// a client whose socket would take one of them is turned away.
constexpr int kReservedDescriptors = 16;
// While the process has no descriptor left, accepting is retried this often.
constexpr int kNoDescriptorWaitMs = 200;
constexpr int64_t kTurnedAwayNoteMs = 1000; // at most one such note this often
// A client is dropped once it has sent this many bad frames and more of them
// than good requests.
constexpr uint64_t kMalformedTolerance = 8;

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// errno values of modbus_receive that mean the peer has gone; any other
// failure is a frame that was bad or cut short.
bool connection_lost(int error) {
    return error == ECONNRESET || error == EPIPE || error == ENOTCONN || error == EBADF;
}

enum class Discarded { All, TimedOut, ConnectionEnded };

// Reads and drops count bytes, each within the byte time-out.
Discarded discard(int socket, int count) {
    uint8_t sink[512];
    while (count > 0) {
        if (tcp::wait_readable(socket, static_cast<int>(kByteTimeoutUs / 1000)) != tcp::Ready::Yes)
            return Discarded::TimedOut;
        const int n = tcp::receive_some(socket, sink,
                                        std::min<size_t>(sizeof sink, static_cast<size_t>(count)));
        if (n <= 0) return Discarded::ConnectionEnded;
        count -= static_cast<int>(n);
    }
    return Discarded::All;
}

// One connected client. The socket is closed by its thread, under mutex, so
// that stop() never shuts down a number the system has handed out again.
struct Client {
    std::thread thread;
    std::atomic<bool> done{false};
    std::mutex mutex;
    int socket = -1;
};

} // namespace

struct ModbusServer::State {
    ModbusSettings settings;
    ModbusPlc &plc;
    std::function<void(const std::string &)> note;

    modbus_t *listening = nullptr; // owns the listening socket
    int listen_socket = -1;
    uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::thread listener;
    std::vector<std::unique_ptr<Client>> clients; // listener thread only, until stop

    std::atomic<uint64_t> answered{0}, refused{0}, malformed{0}, connections{0}, turned_away{0},
        idle_closed{0};

    State(const ModbusSettings &s, ModbusPlc &p, std::function<void(const std::string &)> n)
        : settings(s), plc(p), note(std::move(n)) {}

    // Listener thread only.
    bool warned_full = false;        // noted in this spell of being full
    int64_t turned_away_note_ms = 0; // when the last such note was made
    int64_t no_descriptor_note_ms = 0;

    void listen_loop();
    void reap_clients();
    void wait_for_descriptors();
    void admit(int socket, const std::string &peer);
    void turn_away(int socket, const std::string &peer, const std::string &why);
    void serve(Client &client, const std::string &peer);
    RequestOutcome receive_one(modbus_t *ctx, RequestHandler &handler, uint8_t *frame,
                               const std::string &peer, bool &reported);
};

ModbusServer::ModbusServer(const ModbusSettings &settings, ModbusPlc &plc,
                           std::function<void(const std::string &)> note)
    : state_(std::make_unique<State>(settings, plc, std::move(note))) {}

ModbusServer::~ModbusServer() { stop(); }

bool ModbusServer::available() { return true; }

bool ModbusServer::start(std::string &error) {
    State &s = *state_;
    s.listening = modbus_new_tcp(s.settings.address.c_str(), s.settings.port);
    if (s.listening == nullptr) {
        error = "cannot set up the Modbus server: " + std::string(modbus_strerror(errno));
        return false;
    }
    s.listen_socket = modbus_tcp_listen(
        s.listening, std::max(kListenBacklog, static_cast<int>(s.settings.max_clients)));
    if (s.listen_socket < 0) {
        error = "cannot listen for Modbus TCP on " + s.settings.address + ":" +
                std::to_string(s.settings.port) + ": " + modbus_strerror(errno);
        modbus_free(s.listening);
        s.listening = nullptr;
        return false;
    }
    s.port = tcp::bound_port(s.listen_socket);
    s.listener = std::thread([&s] { s.listen_loop(); });
    return true;
}

uint16_t ModbusServer::port() const { return state_->port; }

void ModbusServer::stop() {
    State &s = *state_;
    if (s.listening == nullptr) return;
    s.stopping.store(true, std::memory_order_release);
    if (s.listener.joinable()) s.listener.join();
    // A client thread may sit in libmodbus's wait for the rest of a frame;
    // shutting its socket down ends that wait at once.
    for (auto &client : s.clients) {
        std::lock_guard<std::mutex> lock(client->mutex);
        if (client->socket >= 0) tcp::shut_down(client->socket);
    }
    for (auto &client : s.clients)
        if (client->thread.joinable()) client->thread.join();
    s.clients.clear();
    tcp::close_socket(s.listen_socket);
    modbus_free(s.listening);
    s.listening = nullptr;
}

ModbusCounters ModbusServer::counters() const {
    const State &s = *state_;
    ModbusCounters c;
    c.answered = s.answered.load(std::memory_order_relaxed);
    c.refused = s.refused.load(std::memory_order_relaxed);
    c.malformed = s.malformed.load(std::memory_order_relaxed);
    c.connections = s.connections.load(std::memory_order_relaxed);
    c.turned_away = s.turned_away.load(std::memory_order_relaxed);
    c.idle_closed = s.idle_closed.load(std::memory_order_relaxed);
    return c;
}

void ModbusServer::State::listen_loop() {
    while (!stopping.load(std::memory_order_acquire)) {
        reap_clients();
        if (tcp::wait_readable(listen_socket, kSliceMs) != tcp::Ready::Yes) continue;
        std::string peer;
        const int socket = tcp::accept_peer(listen_socket, peer);
        if (socket >= 0)
            admit(socket, peer);
        else if (socket == tcp::kNoDescriptorLeft)
            // The connection stays queued and the listening socket readable:
            // without a pause this loop would spin until a descriptor frees.
            wait_for_descriptors();
    }
}

void ModbusServer::State::wait_for_descriptors() {
    const int64_t now = steady_ms();
    if (now - no_descriptor_note_ms >= kTurnedAwayNoteMs)
        note("modbus: cannot accept a connection: the process has no file descriptor left; "
             "trying again every " +
             std::to_string(kNoDescriptorWaitMs) + " ms");
    no_descriptor_note_ms = now;
    for (int waited = 0; waited < kNoDescriptorWaitMs && !stopping.load(std::memory_order_acquire);
         waited += kSliceMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
}

void ModbusServer::State::reap_clients() {
    for (auto it = clients.begin(); it != clients.end();) {
        if ((*it)->done.load(std::memory_order_acquire)) {
            (*it)->thread.join();
            it = clients.erase(it);
        } else {
            ++it;
        }
    }
}

void ModbusServer::State::turn_away(int socket, const std::string &peer, const std::string &why) {
    turned_away.fetch_add(1, std::memory_order_relaxed);
    // Once per spell of being full, and at most once a second however often
    // clients come and go.
    const int64_t now = steady_ms();
    if (!warned_full && now - turned_away_note_ms >= kTurnedAwayNoteMs) {
        note("modbus: turned away " + peer + ": " + why);
        turned_away_note_ms = now;
        warned_full = true;
    }
    tcp::close_socket(socket);
}

void ModbusServer::State::admit(int socket, const std::string &peer) {
    if (clients.size() >= settings.max_clients) {
        turn_away(socket, peer,
                  "already " + std::to_string(settings.max_clients) +
                      " clients (--modbus-clients)");
        return;
    }
    if (tcp::within_descriptor_reserve(socket, kReservedDescriptors)) {
        turn_away(socket, peer, "the process is close to its limit of open files");
        return;
    }
    warned_full = false;
    // A client that sends but never reads would otherwise hold its thread in
    // send() for good once the socket's buffers are full.
    tcp::set_send_timeout(socket, kSendTimeoutS);
    connections.fetch_add(1, std::memory_order_relaxed);
    auto client = std::make_unique<Client>();
    client->socket = socket;
    Client &c = *client;
    c.thread = std::thread([this, &c, name = peer] {
        serve(c, name);
        c.done.store(true, std::memory_order_release);
    });
    clients.push_back(std::move(client));
}

void ModbusServer::State::serve(Client &client, const std::string &peer) {
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", 0);
    if (ctx != nullptr) {
        modbus_set_socket(ctx, client.socket);
        modbus_set_byte_timeout(ctx, 0, kByteTimeoutUs);
        modbus_set_response_timeout(ctx, 0, kFlushWaitUs);
        RequestHandler handler(ctx, *settings.map, settings.read_only);
        uint8_t frame[MODBUS_TCP_MAX_ADU_LENGTH];
        bool reported = false;
        // Only a whole request counts as activity: bytes trickled in or
        // garbage do not keep a connection.
        int64_t last_request = steady_ms();
        uint64_t requests = 0, bad_frames = 0;
        while (!stopping.load(std::memory_order_acquire)) {
            if (steady_ms() - last_request >= settings.idle_timeout_ms) {
                idle_closed.fetch_add(1, std::memory_order_relaxed);
                note("modbus: closed the connection of " + peer + " after " +
                     std::to_string(settings.idle_timeout_ms) + " ms without a request");
                break;
            }
            const tcp::Ready ready = tcp::wait_readable(client.socket, kSliceMs);
            if (ready == tcp::Ready::Failed) break;
            if (ready == tcp::Ready::No) continue;
            const RequestOutcome outcome = receive_one(ctx, handler, frame, peer, reported);
            if (outcome == RequestOutcome::SendFailed) break;
            if (outcome != RequestOutcome::Malformed) {
                ++requests;
                last_request = steady_ms();
            } else if (++bad_frames >= kMalformedTolerance && bad_frames > requests) {
                note("modbus: closed the connection of " + peer + ": " +
                     std::to_string(bad_frames) + " malformed frames against " +
                     std::to_string(requests) + " requests");
                break;
            }
        }
        modbus_free(ctx);
    }
    std::lock_guard<std::mutex> lock(client.mutex);
    tcp::close_socket(client.socket);
    client.socket = -1;
}

// SendFailed when the connection is over.
RequestOutcome ModbusServer::State::receive_one(modbus_t *ctx, RequestHandler &handler,
                                                uint8_t *frame, const std::string &peer,
                                                bool &reported) {
    const int length = modbus_receive(ctx, frame);
    // libmodbus's own answer to a frame addressed to another unit; unit ids
    // are ignored here, so it does not happen, and it is no request either.
    if (length == 0) return RequestOutcome::Malformed;
    RequestOutcome outcome = RequestOutcome::Malformed;
    WrittenInputs written;
    if (length < 0) {
        if (connection_lost(errno)) return RequestOutcome::SendFailed;
    } else {
        // Read the rest of the frame before answering, or it would be taken
        // for the next request.
        const Discarded rest =
            discard(modbus_get_socket(ctx), RequestHandler::unread_bytes(frame, length));
        if (rest == Discarded::ConnectionEnded) return RequestOutcome::SendFailed;
        if (rest == Discarded::All) outcome = handler.handle(frame, length, plc.image(), written);
    }
    switch (outcome) {
    case RequestOutcome::Answered:
        answered.fetch_add(1, std::memory_order_relaxed);
        if (!written.items.empty()) plc.write(written);
        return outcome;
    case RequestOutcome::Refused:
        refused.fetch_add(1, std::memory_order_relaxed);
        return outcome;
    case RequestOutcome::SendFailed:
        return outcome;
    case RequestOutcome::Broadcast: // RTU only
        outcome = RequestOutcome::Malformed;
        break;
    case RequestOutcome::Malformed:
        break;
    }
    malformed.fetch_add(1, std::memory_order_relaxed);
    // What is left of a bad frame would be read as the next one.
    modbus_flush(ctx);
    if (!reported)
        note("modbus: dropped a malformed frame from " + peer +
             " (further ones from this connection are dropped "
             "without a note)");
    reported = true;
    return outcome;
}

} // namespace korvel1::host
