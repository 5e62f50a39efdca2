// A triggered capture: keeps the recent fills in a CaptureRing and, at the
// first fill in which its condition holds, writes the window from `pre`
// before that fill to `post` after it as a Value Change Dump, as CSV or
// both. The trigger
// is marked in the file: a $comment names it with its time and tick, and a
// signal capture.trigger goes from 0 to 1 at its time; capture.tick gives
// each sample's tick, so a lost fill shows as a step of two.
//
// A frame consumer: it takes fills on its own thread from the FrameHub,
// whose queue keeps what arrives while the pre window is being written.
// The main thread arms, disarms and asks for the state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collection/capture_ring.h"
#include "collection/frame_hub.h"
#include "collection/note.h"
#include "output/csv_writer.h"
#include "output/vcd_writer.h"
#include "values/trigger_condition.h"

namespace korvel1::host {

class CaptureRecorder : public FrameConsumer {
  public:
    using Notify = std::function<void(const Note &)>;
    // notify: what the capture reports (armed, triggered, written); called
    // on the consumer's thread, so it must not wait.
    explicit CaptureRecorder(Notify notify) : notify_(std::move(notify)) {}

    // Main thread. Creates the file at once; false with error when it
    // cannot be created or a capture is under way. recorded: the variables
    // the window holds; tick_ns sizes the ring.
    bool arm(const CaptureSettings &settings, std::vector<uint32_t> recorded, uint64_t tick_ns,
             std::string &error);
    // Main thread. Ends a capture: one that waits leaves no file, one that
    // collects keeps what it has. Answers what happened, for people.
    std::string disarm();
    std::string status() const;
    // The same for machines (the JSON summary); any thread.
    CaptureFacts facts() const;
    // Both as a note.
    Note status_note() const;
    bool armed() const;

    void on_frame(const Frame &frame) override;
    void on_end() override;

  private:
    enum class Phase { Idle, Waiting, Collecting, Written };
    void trigger(const Frame &frame);
    void write(const Frame &frame);
    void finish(const std::string &how);
    void close_files();
    void remove_files();
    std::string window_text() const;
    std::string status_text() const;           // under mutex_
    CaptureFacts facts_now() const;            // under mutex_
    Note capture_note(std::string text) const; // under mutex_

    Notify notify_;
    // Everything below is guarded by mutex_ (the consumer thread and the main thread).
    mutable std::mutex mutex_;
    Phase phase_ = Phase::Idle;
    CaptureSettings settings_;
    std::vector<uint32_t> recorded_;
    std::unique_ptr<CaptureRing> ring_;
    std::map<uint32_t, RawValue> previous_; // the condition's variables in the fill before
    VcdWriter vcd_;
    CsvWriter csv_;
    int64_t trigger_ns_ = 0;
    uint32_t trigger_tick_ = 0;
    int64_t first_ns_ = 0, last_ns_ = 0;
    uint64_t written_ = 0;
    uint64_t last_sequence_ = 0;
    uint64_t missing_ = 0;    // fills between written samples that never came
    bool never_held_ = false; // the run ended before the condition held
};

} // namespace korvel1::host
