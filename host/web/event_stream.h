// The event stream's fan-out: one producer (the web monitor's thread)
// broadcasts each event's text, and every subscriber (one server thread per
// GET /api/events) takes it from a queue of its own. The producer never
// waits for a subscriber: a subscriber whose queue grows past its bound (a
// client that reads too slowly) is dropped, its connection closed by its
// own thread, and the others go on as before.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvel1::host {

struct StreamFigures {
    uint64_t subscribers = 0; // open now
    uint64_t opened = 0;
    uint64_t broadcasts = 0; // events handed to the subscribers
    uint64_t slow_dropped = 0;
    uint64_t refused = 0; // subscriptions refused because the stream was full
};

// A subscriber is dropped once this many events or bytes wait for it.
inline constexpr size_t kMaxWaitingEvents = 64;
inline constexpr size_t kMaxWaitingBytes = 1 << 20;
inline constexpr size_t kMaxSubscribers = 64;

class EventStream {
  public:
    struct Subscriber;
    using Subscription = std::shared_ptr<Subscriber>;

    // Server thread. The subscriber's first event is the greeting that the
    // producer set last; null when the stream is closed or full.
    Subscription subscribe();
    // Server thread: waits up to timeout for events, appends every waiting
    // one to out. false once the subscriber is over (dropped for being
    // slow, or the stream closed); it should then end its connection.
    bool next(Subscriber &subscriber, std::string &out, std::chrono::milliseconds timeout);
    // Server thread, when its connection has ended.
    void leave(const Subscription &subscriber);

    // Producer thread. The greeting: what a new subscriber needs first.
    void set_greeting(std::string greeting);
    // Producer thread; never waits for a subscriber.
    void broadcast(const std::string &event);
    // Any thread: every subscriber's next() ends; no one may subscribe any more.
    void close();

    StreamFigures figures() const;

  private:
    // Everything below is guarded by mutex_ (producer and subscribers).
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<Subscription> subscribers_;
    std::string greeting_;
    bool closed_ = false;
    StreamFigures figures_;
};

struct EventStream::Subscriber {
    std::deque<std::string> waiting; // guarded by the stream's mutex
    size_t waiting_bytes = 0;
    bool dropped = false;
};

// One Server-Sent Events record: "event: NAME\ndata: DATA\n\n". DATA must
// be one line (JSON as the monitor writes it is).
std::string sse_event(const char *name, const std::string &data);

} // namespace korvel1::host
