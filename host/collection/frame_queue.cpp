/*
 * One deque holds frames and notes together, which preserves their order, while two counters track
 * how many of each wait so that each kind has its own bound. Producers push under the mutex and
 * wake the consumer, which empties the whole deque in one take.
 */
#include "collection/frame_queue.h"

#include <algorithm>

namespace korvel1::host {

// Capacities are raised to at least 1; with 0, push_frame_waiting would find no room until the
// close.
FrameQueue::FrameQueue(size_t frame_capacity, size_t note_capacity)
    : frame_capacity_(std::max<size_t>(1, frame_capacity)),
      note_capacity_(std::max<size_t>(1, note_capacity)) {}

// The caller holds mutex_. Skips items of the other kind: with note, frame, frame waiting,
// dropping a frame removes the second item and the note stays first.
void FrameQueue::drop_oldest(bool frames) {
    const auto oldest = std::find_if(items_.begin(), items_.end(), [frames](const QueueItem &item) {
        return (item.frame != nullptr) == frames;
    });
    if (oldest == items_.end()) return;
    items_.erase(oldest);
    if (frames) {
        --frames_waiting_;
        ++dropped_frames_;
    } else {
        --notes_waiting_;
        ++dropped_notes_;
    }
}

void FrameQueue::push_frame(FramePtr frame) {
    if (!frame) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        if (frames_waiting_ >= frame_capacity_) drop_oldest(true);
        items_.push_back({std::move(frame), {}});
        ++frames_waiting_;
    }
    ready_.notify_one();
}

void FrameQueue::push_frame_waiting(FramePtr frame) {
    if (!frame) return;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The close also ends this wait, so a producer is not left blocked once the consumer is
        // finishing; its frame is then discarded.
        room_.wait(lock, [this] { return frames_waiting_ < frame_capacity_ || closed_; });
        if (closed_) return;
        items_.push_back({std::move(frame), {}});
        ++frames_waiting_;
    }
    ready_.notify_one();
}

void FrameQueue::push_note(Note note) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        if (notes_waiting_ >= note_capacity_) drop_oldest(false);
        items_.push_back({nullptr, std::move(note)});
        ++notes_waiting_;
    }
    ready_.notify_one();
}

void FrameQueue::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
    closing_.notify_all();
}

void FrameQueue::wait_closed_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    closing_.wait_until(lock, until, [this] { return closed_; });
}

bool FrameQueue::take(std::deque<QueueItem> &out, std::chrono::milliseconds timeout) {
    out.clear();
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_for(lock, timeout, [this] { return !items_.empty() || closed_; });
    // The swap keeps the time under the lock short, as the consumer handles the batch afterwards.
    // Both waiting counts must return to 0 with it, or producers would see a full queue.
    out.swap(items_);
    frames_waiting_ = 0;
    notes_waiting_ = 0;
    lock.unlock();
    room_.notify_all();
    // A timeout on an open queue gives true with an empty batch, so a false result means the end
    // and not a quiet spell.
    return !out.empty() || !closed_;
}

uint64_t FrameQueue::dropped_frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_frames_;
}

uint64_t FrameQueue::dropped_notes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_notes_;
}

} // namespace korvel1::host
