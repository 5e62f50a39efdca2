// The web monitor's server on cpp-httplib.
//   - listener thread: httplib's accept loop, handing each connection to
//     ConnectionPool;
//   - ConnectionPool: max_clients connections with requests at once, and
//     the event streams beside them (counted apart, bounded by the event
//     stream); a connection that finds the requests' share full is answered
//     503 at once by a thread of its own, so no one waits behind a busy or
//     silent client;
//   - every request goes to WebApi; GET /api/events becomes a chunked
//     response that its worker writes from its EventStream subscription
//     until the client goes, is dropped for reading too slowly, or the
//     server stops.
// Idle connections are closed after idle_timeout_ms, and a stop waits for
// them at most that long.
#include <httplib.h>

#include "web/web_server.h"

#include "os/connection_census.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel1::host {

namespace {

using namespace std::chrono_literals;

// Set on the thread that answers connections beyond the limit.
thread_local bool t_turning_away = false;

// Connections waiting to be turned away; beyond this the listener answers
// them itself, which slows accepting down while the flood lasts.
constexpr size_t kTurnAwayQueue = 16;
// Below the socket buffer's own growth, so that a client that stops
// reading fills it quickly and is then dropped from the stream.
constexpr int kSendBufferBytes = 64 * 1024;
// A stream with nothing to send says so this often, to notice a client
// that has gone.
constexpr auto kStreamKeepAlive = 10s;

// A request's headers must be complete this long after its connection came
// (or after its previous request and the idle time): bytes trickled in
// slowly do not hold a slot.
constexpr auto kHeaderDeadline = 5s;
// When every slot is taken, a connection whose last request came this long
// ago is idle between requests and gives its slot to a new one.
constexpr auto kIdleBeforeRoom = 100ms;
// How often the connections are looked over.
constexpr auto kGuardPeriod = 250ms;
// How long a connection that found every slot taken waits for one to free.
constexpr auto kSlotGrace = 50ms;

// Connections that hold a request slot without a request. httplib hands no
// handler its connection's socket, so they are found by a census of the
// process's connections on the server's port and matched by their peer to
// the requests seen.
class SlotKeeper {
  public:
    explicit SlotKeeper(std::chrono::milliseconds idle) : idle_(idle) {}
    void set_port(uint16_t port) { port_.store(port, std::memory_order_relaxed); }

    // A request's headers are in (any server thread).
    void requested(const std::string &peer, bool stream) {
        std::lock_guard<std::mutex> lock(mutex_);
        Seen &seen = seen_[peer];
        seen.last_request = Clock::now();
        seen.streaming = stream;
    }

    // The guard thread: closes the connections whose headers are late.
    uint64_t close_late() {
        uint64_t closed = 0;
        for (const PeerSocket &socket : census(Clock::now()))
            if (shut_down_connection(socket, port())) ++closed;
        return closed;
    }

    // The listener, when every slot is taken: closes the connection idle
    // the longest; false when none is idle.
    bool make_room() {
        const std::vector<PeerSocket> sockets = connections_on_port(port());
        std::lock_guard<std::mutex> lock(mutex_);
        const PeerSocket *idlest = nullptr;
        Clock::time_point oldest = Clock::now() - kIdleBeforeRoom;
        for (const PeerSocket &socket : sockets) {
            const auto seen = seen_.find(socket.peer);
            if (seen == seen_.end() || seen->second.streaming ||
                seen->second.last_request == Clock::time_point{} ||
                seen->second.last_request > oldest)
                continue;
            oldest = seen->second.last_request;
            idlest = &socket;
        }
        if (idlest == nullptr) return false;
        seen_.erase(idlest->peer);
        return shut_down_connection(*idlest, port());
    }

  private:
    using Clock = std::chrono::steady_clock;
    struct Seen {
        Clock::time_point first;        // when the census first saw it
        Clock::time_point last_request; // headers complete; zero before the first
        bool streaming = false;
    };

    uint16_t port() const { return port_.load(std::memory_order_relaxed); }

    // Brings the records up to the census; answers the late connections.
    std::vector<PeerSocket> census(Clock::time_point now) {
        const std::vector<PeerSocket> sockets = connections_on_port(port());
        std::vector<PeerSocket> late;
        std::lock_guard<std::mutex> lock(mutex_);
        std::map<std::string, Seen> current;
        for (const PeerSocket &socket : sockets) {
            const auto known = seen_.find(socket.peer);
            Seen seen = known == seen_.end() ? Seen{now, {}, false} : known->second;
            if (seen.first == Clock::time_point{}) seen.first = now;
            const bool asked = seen.last_request != Clock::time_point{};
            const Clock::duration allowed =
                asked ? Clock::duration(idle_ + kHeaderDeadline) : Clock::duration(kHeaderDeadline);
            if (!seen.streaming && now - (asked ? seen.last_request : seen.first) > allowed)
                late.push_back(socket);
            current[socket.peer] = seen;
        }
        seen_.swap(current);
        return late;
    }

    const std::chrono::milliseconds idle_;
    std::atomic<uint16_t> port_{0};
    std::mutex mutex_;                 // guards seen_
    std::map<std::string, Seen> seen_; // by peer
};

class ConnectionPool;
// The pool whose worker runs on this thread, and whether its connection has
// become an event stream.
thread_local ConnectionPool *t_pool = nullptr;
thread_local bool t_streaming = false;

// Requests and event streams are counted apart: max_clients connections
// with requests at once, and beside them as many streams as the event
// stream takes, so that open monitor tabs never lock the page out.
class ConnectionPool : public httplib::TaskQueue {
  public:
    ConnectionPool(size_t max_requests, std::function<bool()> make_room)
        : max_requests_(max_requests), make_room_(std::move(make_room)) {
        for (size_t n = 0; n < max_requests + kMaxSubscribers; ++n)
            workers_.emplace_back([this] { work(); });
        turner_ = std::thread([this] { turn_away(); });
    }

    // The connection of this worker thread is an event stream from now on.
    static void become_stream() {
        if (t_pool == nullptr || t_streaming) return;
        t_streaming = true;
        std::lock_guard<std::mutex> lock(t_pool->mutex_);
        --t_pool->busy_;
        ++t_pool->streaming_;
    }

    void enqueue(std::function<void()> connection) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (busy_ + waiting_.size() < max_requests_ || make_room_with(lock)) {
            waiting_.push_back(std::move(connection));
            lock.unlock();
            work_ready_.notify_one();
            return;
        }
        if (turned_away_.size() < kTurnAwayQueue) {
            turned_away_.push_back(std::move(connection));
            lock.unlock();
            turn_ready_.notify_one();
            return;
        }
        lock.unlock();
        serve_turned_away(connection);
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            shut_ = true;
        }
        work_ready_.notify_all();
        turn_ready_.notify_all();
        for (std::thread &worker : workers_)
            worker.join();
        turner_.join();
    }

  private:
    // The connection closed frees its worker at httplib's next look at it
    // (10 ms); the new one waits for that worker or takes a spare one.
    bool make_room_with(std::unique_lock<std::mutex> &lock) {
        lock.unlock();
        const bool made = make_room_ && make_room_();
        lock.lock();
        return made;
    }

    static void serve_turned_away(std::function<void()> &connection) {
        t_turning_away = true;
        connection();
        t_turning_away = false;
    }

    // Connections queued before the shutdown are still served (and closed).
    bool take(std::condition_variable &ready, std::deque<std::function<void()>> &queue,
              std::function<void()> &out) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready.wait(lock, [&] { return shut_ || !queue.empty(); });
        if (queue.empty()) return false;
        out = std::move(queue.front());
        queue.pop_front();
        return true;
    }

    void work() {
        t_pool = this;
        std::function<void()> connection;
        while (take(work_ready_, waiting_, connection)) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++busy_;
            }
            connection();
            connection = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                --(t_streaming ? streaming_ : busy_);
                t_streaming = false;
            }
            slot_freed_.notify_all();
        }
    }

    // A client that reconnects as soon as the server ended its connection
    // (at the keep-alive count) comes before that connection's slot is
    // free: it is given a moment for one, and turned away only after it.
    void turn_away() {
        std::function<void()> connection;
        while (take(turn_ready_, turned_away_, connection)) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (slot_freed_.wait_for(
                    lock, kSlotGrace,
                    [this] { return shut_ || busy_ + waiting_.size() < max_requests_; }) &&
                !shut_) {
                waiting_.push_back(std::move(connection));
                lock.unlock();
                work_ready_.notify_one();
                continue;
            }
            lock.unlock();
            serve_turned_away(connection);
        }
    }

    std::mutex mutex_; // guards the queues, busy_ and shut_
    std::condition_variable work_ready_;
    std::condition_variable turn_ready_;
    std::condition_variable slot_freed_;
    std::deque<std::function<void()>> waiting_;
    std::deque<std::function<void()>> turned_away_;
    const size_t max_requests_;
    const std::function<bool()> make_room_;
    size_t busy_ = 0;      // connections with requests, being served
    size_t streaming_ = 0; // connections that became event streams
    bool shut_ = false;
    std::vector<std::thread> workers_;
    std::thread turner_;
};

ApiRequest api_request(const httplib::Request &request) {
    ApiRequest out;
    out.method = request.method;
    out.path = request.path;
    if (request.has_header(kTokenHeader)) out.token = request.get_header_value(kTokenHeader);
    out.host = request.get_header_value("Host");
    out.body = request.body;
    for (const auto &[key, value] : request.params)
        out.query.emplace(key, value);
    return out;
}

void answer(const ApiReply &reply, httplib::Response &response) {
    response.status = reply.status;
    if (!reply.allow.empty()) response.set_header("Allow", reply.allow);
    response.set_content(reply.body, reply.content_type);
}

// For a refusal that leaves a body unread, which would otherwise be read as
// the next request. httplib keeps a connection whatever the reply's
// Connection header says, but closes it when a content provider reports a
// failure: this one does so after writing the whole reply.
void answer_and_close(const ApiReply &reply, httplib::Response &response) {
    response.status = reply.status;
    if (!reply.allow.empty()) response.set_header("Allow", reply.allow);
    response.set_header("Connection", "close");
    auto body = std::make_shared<const std::string>(reply.body);
    response.set_content_provider(body->size(), reply.content_type,
                                  [body](size_t offset, size_t length, httplib::DataSink &sink) {
                                      sink.write(body->data() + offset, length);
                                      return false;
                                  });
}

bool carries_body(const httplib::Request &request) {
    return request.method == "POST" || request.method == "PUT" || request.method == "PATCH" ||
           request.method == "DELETE" || request.has_header("Content-Length") ||
           request.has_header("Transfer-Encoding");
}

// httplib would inflate gzip and brotli bodies unbounded before any check.
bool encoded(const httplib::Request &request) {
    if (!request.has_header("Content-Encoding")) return false;
    std::string encoding = request.get_header_value("Content-Encoding");
    for (char &c : encoding)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return encoding != "identity";
}

// A declared length beyond the bound; a chunked or unannounced body is
// counted while it is read.
bool announced_too_large(const httplib::Request &request) {
    if (!request.has_header("Content-Length")) return false;
    const std::string length = request.get_header_value("Content-Length");
    return length.size() > 9 || std::strtoull(length.c_str(), nullptr, 10) > kMaxBodyBytes;
}

} // namespace

struct WebServer::State {
    State(const WebSettings &s, WebApi &a, EventStream &e,
          std::function<void(const std::string &)> n)
        : settings(s), api(a), events(e), note(std::move(n)) {}

    void set_up();
    httplib::Server::HandlerResponse before_routing(const httplib::Request &request,
                                                    httplib::Response &response);
    void serve_with_body(const httplib::Request &request, httplib::Response &response,
                         const httplib::ContentReader &reader);
    void serve(const httplib::Request &request, httplib::Response &response);
    void stream(httplib::Response &response);

    const WebSettings settings;
    WebApi &api;
    EventStream &events;
    std::function<void(const std::string &)> note;
    httplib::Server server;
    SlotKeeper slots{std::chrono::milliseconds(settings.idle_timeout_ms)};
    std::thread listener;
    std::thread guard; // closes the connections whose headers are late
    int port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> late_closed{0}; // connections closed for late headers
};

void WebServer::State::set_up() {
    const size_t workers = settings.max_clients;
    server.new_task_queue = [this, workers] {
        return new ConnectionPool(workers, [this] { return slots.make_room(); });
    };
    const auto idle = std::chrono::milliseconds(settings.idle_timeout_ms);
    server.set_keep_alive_timeout(
        std::max<time_t>(1, static_cast<time_t>(settings.idle_timeout_ms / 1000)));
    server.set_read_timeout(idle);
    server.set_write_timeout(idle);
    server.set_keep_alive_max_count(1000);
    server.set_payload_max_length(kMaxBodyBytes);
    // Each reply is written as headers and then a body; without this the
    // body waits for the client's delayed acknowledgement of the headers.
    server.set_tcp_nodelay(true);
    server.set_socket_options([](socket_t socket) {
        httplib::default_socket_options(socket);
        const int size = kSendBufferBytes;
        setsockopt(socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&size),
                   sizeof size);
    });
    // No Access-Control header is ever sent: other origins may not read
    // or write, and a preflight for the token header is never granted.
    server.set_default_headers(
        {{"Cache-Control", "no-store"},
         {"X-Content-Type-Options", "nosniff"},
         {"X-Frame-Options", "DENY"},
         {"Referrer-Policy", "no-referrer"},
         {"Content-Security-Policy",
          "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'"}});
    server.set_pre_routing_handler(
        [this](const httplib::Request &request, httplib::Response &response) {
            return before_routing(request, response);
        });
    // Statuses that httplib gives by itself (a bad request line, a body too
    // large) get a body that says so, as every other refusal has.
    server.set_error_handler([](const httplib::Request &, httplib::Response &response) {
        if (!response.body.empty() || response.content_provider_) return;
        std::string what = "HTTP status " + std::to_string(response.status);
        if (response.status == 413)
            what = "the body is larger than " + std::to_string(kMaxBodyBytes) + " bytes";
        else if (response.status == 414)
            what = "the path is too long";
        else if (response.status == 400)
            what = "not a valid HTTP request";
        response.set_content(error_body(what), "application/json");
    });
    const auto handler = [this](const httplib::Request &request, httplib::Response &response) {
        serve(request, response);
    };
    server.Get(".*", handler);
    server.Post(".*", [this](const httplib::Request &request, httplib::Response &response,
                             const httplib::ContentReader &reader) {
        serve_with_body(request, response, reader);
    });
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);
}

// Runs once the headers are in, before httplib reads any body: every
// refusal that the headers decide is given here, and the connection closed
// behind it, so no refused body is ever read.
httplib::Server::HandlerResponse WebServer::State::before_routing(const httplib::Request &request,
                                                                  httplib::Response &response) {
    using Handled = httplib::Server::HandlerResponse;
    if (t_turning_away) {
        api.count_turned_away();
        answer_and_close(
            {503,
             "application/json",
             error_body("the web monitor serves at most " + std::to_string(settings.max_clients) +
                        " connections at once; try again later"),
             {}},
            response);
        return Handled::Handled;
    }
    slots.requested(request.remote_addr + ":" + std::to_string(request.remote_port),
                    request.method == "GET" && request.path == "/api/events");
    if (!carries_body(request)) return Handled::Unhandled;
    std::optional<ApiReply> refused = api.check_before_body(api_request(request));
    if (!refused && encoded(request)) refused = api.refuse_body(415);
    if (!refused && announced_too_large(request)) refused = api.refuse_body(413);
    if (!refused) return Handled::Unhandled;
    answer_and_close(*refused, response);
    return Handled::Handled;
}

// The body counted while it is read, chunked or not: reading stops at the
// bound.
void WebServer::State::serve_with_body(const httplib::Request &request, httplib::Response &response,
                                       const httplib::ContentReader &reader) {
    std::string body;
    bool too_large = false;
    const bool complete = reader([&](const char *data, size_t length) {
        if (body.size() + length > kMaxBodyBytes) {
            too_large = true;
            return false;
        }
        body.append(data, length);
        return true;
    });
    if (!complete) {
        answer_and_close(api.refuse_body(too_large ? 413 : 400), response);
        return;
    }
    ApiRequest asked = api_request(request);
    asked.body = std::move(body);
    answer(api.handle(asked), response);
}

void WebServer::State::serve(const httplib::Request &request, httplib::Response &response) {
    const ApiRequest asked = api_request(request);
    if (!api.is_stream(asked)) {
        answer(api.handle(asked), response);
        return;
    }
    if (const std::optional<ApiReply> refused = api.check_stream(asked)) {
        answer(*refused, response);
        return;
    }
    stream(response);
}

void WebServer::State::stream(httplib::Response &response) {
    EventStream::Subscription subscription = events.subscribe();
    if (!subscription) {
        answer({503, "application/json", error_body("the event stream is full or closed"), {}},
               response);
        return;
    }
    ConnectionPool::become_stream();
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, subscription,
         quiet = std::chrono::steady_clock::duration{}](size_t, httplib::DataSink &sink) mutable {
            std::string waiting;
            if (stopping.load(std::memory_order_acquire) ||
                !events.next(*subscription, waiting, 250ms))
                return false;
            if (waiting.empty()) {
                quiet += 250ms;
                if (quiet < kStreamKeepAlive) return true;
                waiting = ": still here\n\n";
            }
            quiet = {};
            return sink.write(waiting.data(), waiting.size());
        },
        [this, subscription](bool) { events.leave(subscription); });
}

WebServer::WebServer(const WebSettings &settings, WebApi &api, EventStream &events,
                     std::function<void(const std::string &)> note)
    : state_(std::make_unique<State>(settings, api, events, std::move(note))) {}

WebServer::~WebServer() { stop(); }

bool WebServer::available() { return true; }

bool WebServer::start(std::string &error) {
    State &s = *state_;
    s.set_up();
    const std::string &address = s.settings.address;
    if (s.settings.port == 0)
        s.port = s.server.bind_to_any_port(address);
    else
        s.port = s.server.bind_to_port(address, s.settings.port) ? s.settings.port : -1;
    if (s.port <= 0) {
        error = "web: cannot listen on " + address + ":" + std::to_string(s.settings.port) +
                " (the port is in use, or the address is not one of this machine's)";
        s.port = 0;
        return false;
    }
    s.slots.set_port(static_cast<uint16_t>(s.port));
    s.listener = std::thread([&s] { s.server.listen_after_bind(); });
    s.guard = std::thread([&s] {
        while (!s.stopping.load(std::memory_order_acquire)) {
            std::this_thread::sleep_for(kGuardPeriod);
            s.late_closed.fetch_add(s.slots.close_late(), std::memory_order_relaxed);
        }
    });
    return true;
}

uint16_t WebServer::port() const { return static_cast<uint16_t>(state_->port); }

void WebServer::stop() {
    State &s = *state_;
    s.stopping.store(true, std::memory_order_release);
    s.events.close();
    if (s.guard.joinable()) s.guard.join();
    if (!s.listener.joinable()) return;
    // The listener leaves its accept loop, then joins every worker: open
    // streams end within a quarter second, idle connections within the
    // idle time.
    s.server.stop();
    s.listener.join();
}

WebCounters WebServer::counters() const {
    const ApiFigures api = state_->api.figures();
    const StreamFigures stream = state_->events.figures();
    return {api.requests, api.refused, api.turned_away, stream.opened, stream.slow_dropped};
}

} // namespace korvel1::host
