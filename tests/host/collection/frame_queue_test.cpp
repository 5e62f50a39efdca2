// The queue between collection and one consumer: order kept, bounded, the
// oldest frames dropped and counted, notes kept apart from the frame bound.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "collection/frame_queue.h"

namespace {

using namespace korvel1::host;
using namespace std::chrono_literals;

FramePtr frame(uint64_t sequence) {
    auto f = std::make_shared<Frame>();
    f->sequence = sequence;
    return f;
}

// "f3" for a frame, the text for a note, in the order taken.
std::vector<std::string> take_all(FrameQueue &queue) {
    std::deque<QueueItem> items;
    // A timeout of zero takes what is there without waiting, so an empty queue gives an empty
    // list.
    queue.take(items, 0ms);
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const QueueItem &item : items)
        out.push_back(item.frame ? "f" + std::to_string(item.frame->sequence) : item.note.text);
    return out;
}

TEST(FrameQueue, DropsTheOldestFramesBeyondItsCapacityAndKeepsEveryNoteInPlace) {
    FrameQueue queue(3, 100);
    queue.push_frame(frame(1));
    queue.push_note(info_note("a"));
    queue.push_frame(frame(2));
    queue.push_frame(frame(3));
    queue.push_note(info_note("b"));
    queue.push_frame(frame(4));
    queue.push_frame(frame(5));
    // Frame 4 pushes out frame 1 and frame 5 pushes out frame 2. The notes do not count against
    // the three frames, and "a" keeps its place ahead of frame 3 although both its neighbours are
    // gone.
    EXPECT_EQ(take_all(queue), (std::vector<std::string>{"a", "f3", "b", "f4", "f5"}));
    EXPECT_EQ(queue.dropped_frames(), 2u);
    EXPECT_EQ(queue.dropped_notes(), 0u);
    // The bound counts what waits, not what went through.
    for (uint64_t n = 6; n <= 8; ++n)
        queue.push_frame(frame(n));
    EXPECT_EQ(take_all(queue), (std::vector<std::string>{"f6", "f7", "f8"}));
    // The count runs on over the queue's life: taking the items does not reset it, and frames 6 to
    // 8 fit into the emptied queue without adding to it.
    EXPECT_EQ(queue.dropped_frames(), 2u);
}

TEST(FrameQueue, NotesHaveABoundOfTheirOwn) {
    FrameQueue queue(1, 2);
    queue.push_note(info_note("a"));
    queue.push_frame(frame(1));
    queue.push_note(info_note("b"));
    queue.push_note(info_note("c"));
    queue.push_frame(frame(2));
    // Note "c" pushes out "a" and frame 2 pushes out frame 1. Each kind displaces only its own
    // oldest, and what is left keeps the order of arrival.
    EXPECT_EQ(take_all(queue), (std::vector<std::string>{"b", "c", "f2"}));
    EXPECT_EQ(queue.dropped_notes(), 1u);
    EXPECT_EQ(queue.dropped_frames(), 1u);
}

TEST(FrameQueue, AClosedQueueHandsOverWhatWaitsThenEnds) {
    FrameQueue queue(4, 4);
    queue.push_frame(frame(1));
    queue.close();
    queue.push_frame(frame(2)); // too late: refused
    std::deque<QueueItem> items;
    // Still true although the queue is closed, because an item waited; false comes only once it is
    // closed and has nothing left.
    ASSERT_TRUE(queue.take(items, 1000ms));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].frame->sequence, 1u);
    EXPECT_FALSE(queue.take(items, 1000ms));
    // The deque still held frame 1 from the call before, so a take that returns false must empty
    // it too, or the caller would handle that frame twice.
    EXPECT_TRUE(items.empty());
}

TEST(FrameQueue, TakeWaitsNoLongerThanItsTimeout) {
    FrameQueue queue(4, 4);
    std::deque<QueueItem> items;
    const auto start = std::chrono::steady_clock::now();
    // True with no items means that nothing came in time, not that the queue has ended: a
    // consumer's loop goes on after it.
    EXPECT_TRUE(queue.take(items, 20ms));
    EXPECT_TRUE(items.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

} // namespace
