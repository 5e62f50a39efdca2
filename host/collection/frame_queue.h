// The queue between the threads that collect (the debug thread, the main
// loop with its notes) and one consumer's thread. It keeps frames and notes
// in the order they came, and is bounded: a producer never waits for the
// consumer's work, only for the short lock around a push. When `frame
// capacity` frames wait, the oldest waiting frame is dropped and counted;
// notes have a bound of their own and are dropped (and counted) only
// beyond it, so a slow consumer loses frames, never the collection's pace.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "collection/frame.h"
#include "collection/note.h"

namespace korvel1::host {

// One thing a consumer receives: a frame, or (frame null) a note.
struct QueueItem {
    FramePtr frame;
    Note note;
};

class FrameQueue {
  public:
    FrameQueue(size_t frame_capacity, size_t note_capacity);

    // Any thread; never waits for the consumer.
    void push_frame(FramePtr frame);
    // Any thread: waits until the frame has room instead of dropping the
    // oldest (virtual time, where the collection waits for its consumers).
    void push_frame_waiting(FramePtr frame);
    void push_note(Note note);
    // Any thread: no item is taken after this; the consumer still gets what waits.
    void close();

    // Consumer thread: waits up to `timeout` for items and moves every
    // waiting one into `out` (cleared first). false once the queue is
    // closed and empty.
    bool take(std::deque<QueueItem> &out, std::chrono::milliseconds timeout);
    // Consumer thread: waits until `until` or the queue's close, whichever
    // comes first. Pushes do not wake it.
    void wait_closed_until(std::chrono::steady_clock::time_point until);

    uint64_t dropped_frames() const;
    uint64_t dropped_notes() const;

  private:
    void drop_oldest(bool frames);

    const size_t frame_capacity_;
    const size_t note_capacity_;
    // Everything below is guarded by mutex_ (producers and the consumer).
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::condition_variable closing_;
    std::deque<QueueItem> items_;
    size_t frames_waiting_ = 0;
    size_t notes_waiting_ = 0;
    uint64_t dropped_frames_ = 0;
    uint64_t dropped_notes_ = 0;
    bool closed_ = false;
};

} // namespace korvel1::host
