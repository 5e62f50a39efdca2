/*
 * Fans each event's text out to waiting threads through one queue per subscriber, all guarded by a
 * single mutex. A server thread subscribes, calls next() until it answers false, then calls
 * leave(). Nothing else takes a subscriber off the list, so a dropped one still counts towards the
 * limit until its thread has left. The producer copies each event into the live queues, then wakes
 * the waiters through one shared condition variable.
 */
#include "web/event_stream.h"

#include <algorithm>

namespace korvel1::host {

EventStream::Subscription EventStream::subscribe() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || subscribers_.size() >= kMaxSubscribers) {
        ++figures_.refused;
        return nullptr;
    }
    auto subscriber = std::make_shared<Subscriber>();
    if (!greeting_.empty()) {
        subscriber->waiting.push_back(greeting_);
        subscriber->waiting_bytes = greeting_.size();
    }
    subscribers_.push_back(subscriber);
    ++figures_.opened;
    return subscriber;
}

bool EventStream::next(Subscriber &subscriber, std::string &out,
                       std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before the first wait, so events queued while the thread was busy
    // are taken at once. A timeout with nothing queued still answers true and leaves out
    // unchanged: true means the subscription lives, not that text came.
    ready_.wait_for(lock, timeout,
                    [&] { return closed_ || subscriber.dropped || !subscriber.waiting.empty(); });
    if (closed_ || subscriber.dropped) return false;
    for (const std::string &event : subscriber.waiting)
        out += event;
    subscriber.waiting.clear();
    subscriber.waiting_bytes = 0;
    return true;
}

void EventStream::leave(const Subscription &subscriber) {
    std::lock_guard<std::mutex> lock(mutex_);
    subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), subscriber),
                       subscribers_.end());
}

void EventStream::set_greeting(std::string greeting) {
    std::lock_guard<std::mutex> lock(mutex_);
    greeting_ = std::move(greeting);
}

void EventStream::broadcast(const std::string &event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        ++figures_.broadcasts;
        for (const Subscription &subscriber : subscribers_) {
            if (subscriber->dropped) continue;
            // The byte bound counts the new event: with 1048000 bytes waiting, one of 600 makes
            // 1048600, over 1048576, and drops the subscriber.
            if (subscriber->waiting.size() >= kMaxWaitingEvents ||
                subscriber->waiting_bytes + event.size() > kMaxWaitingBytes) {
                // Its thread sees this at its next wake-up and ends the
                // connection; until then it holds nothing but its own queue.
                subscriber->dropped = true;
                subscriber->waiting.clear();
                subscriber->waiting_bytes = 0;
                ++figures_.slow_dropped;
                continue;
            }
            subscriber->waiting.push_back(event);
            subscriber->waiting_bytes += event.size();
        }
    }
    ready_.notify_all();
}

void EventStream::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

StreamFigures EventStream::figures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    StreamFigures figures = figures_;
    figures.subscribers = subscribers_.size();
    return figures;
}

std::string sse_event(const char *name, const std::string &data) {
    std::string event = "event: ";
    event += name;
    event += "\ndata: ";
    event += data;
    event += "\n\n";
    return event;
}

} // namespace korvel1::host
