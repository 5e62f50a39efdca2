#include "collection/frame_hub.h"

#include <chrono>

namespace korvel1::host {

namespace {

constexpr std::chrono::milliseconds kPause{100};
// A consumer takes what waits at most once a batch period: at a 1 ms tick
// it wakes for ten frames at a time instead of once a frame, and nothing
// it shows or records comes later than that. In virtual time (lossless)
// the publisher waits for room, so there it takes at once.
constexpr std::chrono::milliseconds kBatchPeriod{10};

} // namespace

FrameHub::~FrameHub() { stop(); }

void FrameHub::add(FrameConsumer &consumer, ConsumerSettings settings) {
    auto lane = std::make_unique<Lane>();
    lane->consumer = &consumer;
    lane->queue = std::make_unique<FrameQueue>(settings.frame_capacity, settings.note_capacity);
    lane->settings = std::move(settings);
    lanes_.push_back(std::move(lane));
}

void FrameHub::start() {
    for (auto &lane : lanes_)
        if (!lane->thread.joinable())
            lane->thread = std::thread([&lane = *lane, paced = !lossless_] { serve(lane, paced); });
}

void FrameHub::serve(Lane &lane, bool paced) {
    std::deque<QueueItem> batch;
    while (lane.queue->take(batch, kPause)) {
        const auto taken = std::chrono::steady_clock::now();
        for (const QueueItem &item : batch) {
            if (item.frame)
                lane.consumer->on_frame(*item.frame);
            else
                lane.consumer->on_note(item.note);
        }
        lane.consumer->on_pause();
        if (paced && !batch.empty()) lane.queue->wait_closed_until(taken + kBatchPeriod);
    }
    lane.consumer->on_end();
}

void FrameHub::publish(const FramePtr &frame) {
    for (auto &lane : lanes_) {
        if (lossless_)
            lane->queue->push_frame_waiting(frame);
        else
            lane->queue->push_frame(frame);
    }
}

void FrameHub::note(const Note &note) {
    for (auto &lane : lanes_)
        if (lane->settings.takes_notes) lane->queue->push_note(note);
}

void FrameHub::stop() {
    // All queues close before the first join, so the consumers finish side by side rather than one
    // after another.
    for (auto &lane : lanes_)
        lane->queue->close();
    for (auto &lane : lanes_)
        if (lane->thread.joinable()) lane->thread.join();
}

std::vector<ConsumerLosses> FrameHub::losses() const {
    std::vector<ConsumerLosses> out;
    for (const auto &lane : lanes_)
        out.push_back(
            {lane->settings.name, lane->queue->dropped_frames(), lane->queue->dropped_notes()});
    return out;
}

} // namespace korvel1::host
