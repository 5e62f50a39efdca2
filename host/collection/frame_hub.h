// Hands frames and notes to every consumer (the display, change lines, the
// trace files, JSON lines, ...), each on a thread of its own behind its own
// bounded FrameQueue: a slow consumer drops frames of its own and holds up
// neither the debug thread nor the other consumers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collection/frame_queue.h"

namespace korvel1::host {

// Everything a consumer is called with runs on its own thread, in order.
class FrameConsumer {
  public:
    virtual ~FrameConsumer() = default;
    virtual void on_frame(const Frame &frame) = 0;
    virtual void on_note(const Note &) {}
    // After every batch of items and at least every 100 ms: the moment to
    // redraw or flush. A batch holds what came in up to 10 ms (except in
    // virtual time, where frames are taken as they come).
    virtual void on_pause() {}
    // Once, after the last item.
    virtual void on_end() {}
};

struct ConsumerSettings {
    std::string name;            // for the report of what was dropped
    size_t frame_capacity = 256; // frames that may wait before the oldest is dropped
    size_t note_capacity = 4096;
    bool takes_notes = true;
};

struct ConsumerLosses {
    std::string name;
    uint64_t frames = 0;
    uint64_t notes = 0;
};

class FrameHub {
  public:
    FrameHub() = default;
    FrameHub(const FrameHub &) = delete;
    FrameHub &operator=(const FrameHub &) = delete;
    ~FrameHub();

    // Before start(). The consumer must outlive stop().
    void add(FrameConsumer &consumer, ConsumerSettings settings);
    // Starts one thread per consumer.
    void start();
    // Any thread; never waits for a consumer, unless every frame must
    // arrive (set before start: virtual time, where nothing is late).
    void publish(const FramePtr &frame);
    void set_lossless(bool lossless) { lossless_ = lossless; }
    void note(const Note &note);
    // Lets every consumer take what waits, calls on_end and joins its thread.
    // Safe to call twice or without start().
    void stop();

    std::vector<ConsumerLosses> losses() const;

  private:
    struct Lane {
        FrameConsumer *consumer;
        ConsumerSettings settings;
        std::unique_ptr<FrameQueue> queue;
        std::thread thread;
    };
    static void serve(Lane &lane, bool paced);

    std::vector<std::unique_ptr<Lane>> lanes_; // fixed once started
    bool lossless_ = false;
};

} // namespace korvel1::host
