// Frames reach every consumer on its own thread: a consumer that is stuck
// drops frames of its own but holds up neither the producer nor the others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "collection/frame_hub.h"

namespace {

using namespace korvel1::host;
using namespace std::chrono_literals;

// A consumer that writes down what it is given and can be made to block inside on_frame. The hub's
// thread fills the vectors under mutex_, which also guards held_; the test thread reads them
// without the lock, so only after FrameHub::stop() has returned.
class Recorder : public FrameConsumer {
  public:
    void on_frame(const Frame &frame) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait gives mutex_ up while it blocks, so release() can take it. The condition is
        // tested first, so a release() that came earlier is not missed and a consumer that was
        // never held passes straight through.
        released_.wait(lock, [this] { return !held_; });
        sequences.push_back(frame.sequence);
    }
    void on_note(const Note &note) override {
        std::lock_guard<std::mutex> lock(mutex_);
        notes.push_back(note.text);
    }
    void on_end() override { ++ends; }

    // Called before the hub starts, so that the very first frame already blocks.
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }

    std::vector<uint64_t> sequences; // read after the hub stopped
    std::vector<std::string> notes;
    // Atomic because on_end() counts without taking mutex_.
    std::atomic<int> ends{0};

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

FramePtr frame(uint64_t sequence) {
    auto f = std::make_shared<Frame>();
    f->sequence = sequence;
    return f;
}

TEST(FrameHub, AStuckConsumerDropsItsOwnFramesAndHoldsUpNobody) {
    constexpr uint64_t kFrames = 5000;
    constexpr size_t kCapacity = 16;
    Recorder stuck, quick;
    stuck.hold();
    FrameHub hub;
    hub.add(stuck, {"stuck", kCapacity, 8, true});
    // Room for all 5000 frames, so this consumer loses none however late its thread is scheduled.
    hub.add(quick, {"quick", kFrames, 8, false});
    hub.start();
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t n = 1; n <= kFrames; ++n)
        hub.publish(frame(n));
    // The stuck consumer is released only after this loop, so a producer that waited for it
    // without limit would never get here; the bound catches one that waits a while on each frame.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s)
        << "the producer waited for a consumer";
    hub.note(info_note("done"));
    // Has to come before stop(): the consumer must get out of on_frame before it can take what
    // still waits and reach on_end.
    stuck.release();
    hub.stop();

    EXPECT_EQ(quick.sequences.size(), kFrames);
    for (uint64_t n = 0; n < quick.sequences.size(); ++n)
        ASSERT_EQ(quick.sequences[n], n + 1);
    EXPECT_TRUE(quick.notes.empty()) << "it takes no notes";

    const auto losses = hub.losses();
    ASSERT_EQ(losses.size(), 2u);
    EXPECT_EQ(losses[0].name, "stuck");
    EXPECT_EQ(losses[0].frames + stuck.sequences.size(), kFrames)
        << "every frame was either shown or counted";
    // At most 16 frames taken before it blocked and 16 more waiting make 32, so at least 4968 of
    // the 5000 are counted as lost.
    EXPECT_LE(stuck.sequences.size(), 2 * kCapacity) << "a batch in hand and a full queue";
    EXPECT_EQ(stuck.sequences.back(), kFrames) << "the newest frames are the ones kept";
    EXPECT_EQ(losses[1].frames, 0u);
    EXPECT_EQ(stuck.notes, std::vector<std::string>{"done"});
    EXPECT_EQ(stuck.ends.load(), 1);
    EXPECT_EQ(quick.ends.load(), 1);
}

// Counts the batches a consumer was handed (one pause after each).
class BatchCounter : public FrameConsumer {
  public:
    void on_frame(const Frame &) override { ++frames; }
    void on_pause() override { ++pauses; }
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> pauses{0};
};

// Frames that come at a fast tick reach a consumer in batches of up to
// 10 ms, not one by one: a batch at most every 10 ms (and one per 100 ms
// of silence). In virtual time, where the publisher waits for room, none
// is held back.
TEST(FrameHub, AConsumerTakesFramesInBatchesOfTenMillisecondsExceptInVirtualTime) {
    for (const bool lossless : {false, true}) {
        SCOPED_TRACE(lossless ? "virtual time" : "real time");
        BatchCounter consumer;
        FrameHub hub;
        hub.set_lossless(lossless);
        hub.add(consumer, {"counter", 1024, 8, false});
        hub.start();
        // A frame every 0.2 ms for 60 ms, by the clock.
        constexpr uint64_t kFrames = 300;
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t n = 1; n <= kFrames; ++n) {
            while (std::chrono::steady_clock::now() < start + std::chrono::microseconds(200 * n)) {
            }
            hub.publish(frame(n));
        }
        const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
        hub.stop();
        EXPECT_EQ(consumer.frames.load(), kFrames);
        if (!lossless) {
            EXPECT_LE(consumer.pauses.load(), static_cast<uint64_t>(elapsed_ms / 10 + 3));
        }
    }
}

TEST(FrameHub, StopDeliversEverythingThatWaitsAndIsSafeTwice) {
    Recorder consumer;
    FrameHub hub;
    // The capacity is above the 500 frames published, so a missing frame could only come from
    // stop() and not from the bound.
    hub.add(consumer, {"all", 1000, 1000, true});
    hub.start();
    for (uint64_t n = 1; n <= 500; ++n) {
        hub.publish(frame(n));
        // Adds a note after frames 100, 200, 300, 400 and 500, which makes the five expected
        // below.
        if (n % 100 == 0) hub.note(info_note("at " + std::to_string(n)));
    }
    hub.stop();
    // The second call must not end the consumer again: ends is still 1 afterwards.
    hub.stop();
    EXPECT_EQ(consumer.sequences.size(), 500u);
    EXPECT_EQ(consumer.notes.size(), 5u);
    EXPECT_EQ(consumer.ends.load(), 1);
}

} // namespace
