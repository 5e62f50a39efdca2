/*
 * Records the frames around the moment a condition holds into a VCD file, a CSV file or both. arm
 * opens the files and starts waiting; on_frame then keeps recent frames in a ring until the
 * condition holds, when trigger writes the ring's part of the window and later frames go straight
 * to the files. A frame past the window, disarm or on_end finishes the capture. The public entry
 * points take mutex_ and the helpers expect it held, so a helper must not call a public method
 * that locks.
 */
#include "output/capture_recorder.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "values/command_words.h"

namespace korvel1::host {

namespace {

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
    return text;
}

// Nanoseconds to whole microseconds, rounded down: 1999 gives 1. Times before zero become 0, as
// the result is unsigned.
uint64_t micros(int64_t ns) { return static_cast<uint64_t>(std::max<int64_t>(0, ns)) / 1000u; }

} // namespace

// Refused while a capture waits or collects. The settings are replaced only once the files are
// open, so after a failed open the status still describes the earlier capture.
bool CaptureRecorder::arm(const CaptureSettings &settings, std::vector<uint32_t> recorded,
                          uint64_t tick_ns, std::string &error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (phase_ == Phase::Waiting || phase_ == Phase::Collecting) {
        error = "a capture is under way ('capture off' ends it)";
        return false;
    }
    // Sorted and without duplicates, so an index asked for twice gets one column. write() follows
    // this same order, which must not change after declare.
    std::sort(recorded.begin(), recorded.end());
    recorded.erase(std::unique(recorded.begin(), recorded.end()), recorded.end());
    // New writers, so that nothing of an earlier capture carries over into this one.
    vcd_ = VcdWriter();
    csv_ = CsvWriter();
    if (!settings.vcd_path.empty() && !vcd_.open(settings.vcd_path, error)) return false;
    if (!settings.csv_path.empty() && !csv_.open(settings.csv_path, error)) {
        std::error_code ignored;
        vcd_.close();
        // The VCD file was already made; it is removed so that a failed arm leaves no half of a
        // pair behind.
        if (!settings.vcd_path.empty()) std::filesystem::remove(settings.vcd_path, ignored);
        return false;
    }
    settings_ = settings;
    recorded_ = std::move(recorded);
    ring_ = std::make_unique<CaptureRing>(capture_ring_capacity(settings.pre_ms, tick_ns));
    previous_.clear();
    never_held_ = false;
    written_ = missing_ = last_sequence_ = 0;
    phase_ = Phase::Waiting;
    return true;
}

// What is kept depends on the phase: before the trigger the files are removed, after it they are
// closed with the frames written so far.
std::string CaptureRecorder::disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (phase_) {
    case Phase::Waiting:
        remove_files();
        phase_ = Phase::Idle;
        return "capture: off; nothing was written";
    case Phase::Collecting:
        finish("ended early by 'capture off'");
        return status_text();
    default:
        return "capture: none under way";
    }
}

bool CaptureRecorder::armed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return phase_ == Phase::Waiting || phase_ == Phase::Collecting;
}

std::string CaptureRecorder::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_text();
}

CaptureFacts CaptureRecorder::facts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return facts_now();
}

CaptureFacts CaptureRecorder::facts_now() const {
    CaptureFacts f;
    switch (phase_) {
    case Phase::Idle:
        f.state = never_held_ ? "never held" : "none";
        break;
    case Phase::Waiting:
        f.state = "armed";
        break;
    case Phase::Collecting:
        f.state = "triggered";
        break;
    case Phase::Written:
        f.state = "written";
        break;
    }
    // With no capture to describe, the other fields keep their defaults. After "never held" they
    // are still filled, from the settings of the capture that ended.
    if (f.state == "none") return f;
    f.condition = settings_.condition.text();
    f.file = settings_.vcd_path.empty() ? settings_.csv_path : settings_.vcd_path;
    f.pre_ms = settings_.pre_ms;
    f.post_ms = settings_.post_ms;
    // The trigger and window values belong to this capture only once it has triggered; while armed
    // they may stem from an earlier one.
    if (phase_ == Phase::Collecting || phase_ == Phase::Written) {
        f.trigger_tick = trigger_tick_;
        f.trigger_ns = trigger_ns_;
        f.fills = written_;
        f.first_ns = first_ns_;
        f.last_ns = last_ns_;
        f.missing = missing_;
    }
    return f;
}

Note CaptureRecorder::status_note() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return capture_note(status_text());
}

Note CaptureRecorder::capture_note(std::string text) const {
    Note note(NoteKind::Capture, std::move(text));
    note.capture = facts_now();
    note.tick = trigger_tick_;
    return note;
}

std::string CaptureRecorder::window_text() const {
    return std::to_string(settings_.pre_ms) + " ms before to " + std::to_string(settings_.post_ms) +
           " ms after " + settings_.condition.text();
}

std::string CaptureRecorder::status_text() const {
    switch (phase_) {
    case Phase::Idle:
        if (never_held_)
            return "capture: " + settings_.condition.text() + " never held; " +
                   settings_.files_text() +
                   (settings_.vcd_path.empty() || settings_.csv_path.empty() ? " was" : " were") +
                   " not written";
        return "capture: none armed";
    case Phase::Waiting:
        return "capture: armed, waiting for " + settings_.condition.text() + " (" + window_text() +
               ", a ring of " + std::to_string(ring_->capacity()) + " fills) into " +
               settings_.files_text();
    case Phase::Collecting:
        return "capture: " + settings_.condition.text() + " at " + format_seconds(trigger_ns_) +
               " (tick " + std::to_string(trigger_tick_) + "); collecting the " +
               std::to_string(settings_.post_ms) + " ms after it into " + settings_.files_text();
    case Phase::Written:
        break;
    }
    std::string text = "capture: wrote " + settings_.files_text() + ": " +
                       std::to_string(written_) + " fills from " + format_seconds(first_ns_) +
                       " to " + format_seconds(last_ns_) + ", " + settings_.condition.text() +
                       " at " + format_seconds(trigger_ns_) + " (tick " +
                       std::to_string(trigger_tick_) + ")";
    if (missing_) text += "; " + std::to_string(missing_) + " fills missing in the window";
    return text;
}

void CaptureRecorder::on_frame(const Frame &frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (phase_ == Phase::Collecting) {
        // The window's end is inclusive: with post_ms 100 and a trigger at 5000000000 ns, a frame
        // at 5100000000 is written, and the first later one closes the files without being
        // written.
        if (frame.time_ns - trigger_ns_ <= settings_.post_ms * 1000000) {
            write(frame);
            return;
        }
        finish("");
        return;
    }
    if (phase_ != Phase::Waiting) return;
    // Pushed before the condition is tested, so the triggering frame is itself in the ring when
    // trigger() writes it out.
    ring_->push(frame);
    const bool held = settings_.condition.holds(
        [this](uint32_t index) {
            const auto found = previous_.find(index);
            return found == previous_.end() ? nullptr : &found->second;
        },
        [&frame](uint32_t index) { return frame.find(index); });
    // Rebuilt from this frame after the test, so the condition compares neighbouring frames. A
    // value absent here is absent as the previous value next time, not carried over from an older
    // frame.
    previous_.clear();
    for (uint32_t index : settings_.condition.indices())
        if (const RawValue *value = frame.find(index)) previous_.emplace(index, *value);
    if (held) trigger(frame);
}

void CaptureRecorder::trigger(const Frame &frame) {
    // Set first, because the header text, the window's start and write() all use them.
    trigger_ns_ = frame.time_ns;
    trigger_tick_ = frame.tick;
    std::vector<VcdExtra> extras{{"trigger", 1}, {"tick", 32}};
    vcd_.set_header_extras("capture of " + window_text() + ": the trigger at #" +
                               std::to_string(micros(trigger_ns_)) + " (tick " +
                               std::to_string(trigger_tick_) + ")",
                           "capture", std::move(extras));
    if (vcd_.is_open()) vcd_.declare(recorded_, utc_now());
    if (csv_.is_open()) csv_.declare(recorded_);
    phase_ = Phase::Collecting;
    // With pre_ms 200 and a trigger at 5000000000 ns the window starts at 4800000000; older frames
    // in the ring are skipped.
    const int64_t from_ns = trigger_ns_ - settings_.pre_ms * 1000000;
    for (size_t n = 0; n < ring_->size(); ++n)
        if (ring_->at(n).time_ns >= from_ns) write(ring_->at(n));
    ring_->clear();
    std::string text = "capture: " + settings_.condition.text() + " at " +
                       format_seconds(trigger_ns_) + " (tick " + std::to_string(trigger_tick_) +
                       "), writing " + settings_.files_text();
    // first_ns_ was set by the loop above. More than 1 ms after the window's start means the ring
    // did not reach back far enough: a first frame at 4950000000 ns for a start at 4800000000
    // reports only 50 ms.
    if (first_ns_ > from_ns + 1000000)
        text += "; only " + std::to_string((trigger_ns_ - first_ns_) / 1000000) +
                " ms before it were collected";
    // Runs with mutex_ held, as in finish(), so the receiver must not call back into a method that
    // locks it.
    notify_(capture_note(text));
    // No time is wanted after the trigger, so the capture ends here without waiting for another
    // frame.
    if (settings_.post_ms == 0) finish("");
}

// Counts gaps in the sequence from the second written frame on: 14 after 10 adds 3 to missing_. An
// index the frame lacks becomes an empty value, which keeps the columns aligned.
void CaptureRecorder::write(const Frame &frame) {
    if (written_ == 0)
        first_ns_ = frame.time_ns;
    else if (frame.sequence > last_sequence_ + 1)
        missing_ += frame.sequence - last_sequence_ - 1;
    last_sequence_ = frame.sequence;
    last_ns_ = frame.time_ns;
    ++written_;
    std::vector<std::optional<RawValue>> values;
    values.reserve(recorded_.size());
    for (uint32_t index : recorded_) {
        const RawValue *value = frame.find(index);
        values.push_back(value ? std::optional<RawValue>(*value) : std::nullopt);
    }
    // The two extras follow the order declared in trigger(): the trigger flag, 0 before the
    // trigger and 1 from it on, then the tick.
    vcd_.sample(micros(frame.time_ns), values,
                {frame.time_ns >= trigger_ns_ ? 1u : 0u, static_cast<uint64_t>(frame.tick)});
    csv_.row(frame.tick, static_cast<double>(frame.time_ns) / 1e6, values);
}

void CaptureRecorder::close_files() {
    vcd_.close();
    csv_.close();
}

// An empty file would read as a capture that saw nothing happen.
void CaptureRecorder::remove_files() {
    // Closed first, since an open file may refuse removal on Windows.
    close_files();
    std::error_code ignored;
    if (!settings_.vcd_path.empty()) std::filesystem::remove(settings_.vcd_path, ignored);
    if (!settings_.csv_path.empty()) std::filesystem::remove(settings_.csv_path, ignored);
}

void CaptureRecorder::finish(const std::string &how) {
    close_files();
    // Set before status_text(), which picks its wording by phase and would otherwise still say
    // collecting.
    phase_ = Phase::Written;
    notify_(capture_note(status_text() + (how.empty() ? "" : " (" + how + ")")));
}

void CaptureRecorder::on_end() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (phase_ == Phase::Collecting)
        finish("the run ended within the window");
    else if (phase_ == Phase::Waiting) {
        remove_files();
        // Lets the status name the condition that never held; after disarm() the flag stays false
        // and the status says none is armed.
        never_held_ = true;
        phase_ = Phase::Idle;
    }
}

} // namespace korvel1::host
