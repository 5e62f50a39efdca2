/*
 * Gathers frames and notes from the hub and turns them into server-sent events. Frames and notes
 * pile up in on_frame and on_note; on_pause drains them through take_events, broadcasts the result
 * and then rebuilds the greeting for new subscribers. The last frame sent stays behind as the
 * baseline that decides whether a later frame counts as changed. None of this state is locked, so
 * these calls must stay on one thread.
 */
#include "web/web_monitor.h"

#include <chrono>

#include "web/value_json.h"

namespace korvel1::host {

namespace {

using nlohmann::json;

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// [sequence, tick, time in ms, [values...]]
json frame_json(const Frame &frame) {
    json values = json::array();
    for (const RawValue &value : frame.values)
        values.push_back(value_number(value));
    return json::array(
        {frame.sequence, frame.tick, static_cast<double>(frame.time_ns) / 1e6, values});
}

// One values event per run of frames with the same layout.
std::string values_events(const std::vector<FramePtr> &frames, uint64_t fills, uint64_t left_out) {
    std::string events;
    // Frames with layouts A, A, B give two events, of two frames and one. The inner loop takes at
    // least the frame at start, so end - 1 is valid and the outer loop advances.
    for (size_t start = 0; start < frames.size();) {
        const FrameLayout *layout = frames[start]->layout.get();
        json list = json::array();
        size_t end = start;
        for (; end < frames.size() && frames[end]->layout.get() == layout; ++end)
            list.push_back(frame_json(*frames[end]));
        json body{{"fills", fills}, {"left_out", left_out}, {"frames", list}};
        body["indices"] = layout ? json(layout->indices) : json::array();
        // The newest frame's values as the API writes them: the page shows
        // these, exact, and plots the numbers (a TIME in ns is past what a
        // JavaScript number holds exactly after 104 days).
        json texts = json::array();
        for (const RawValue &value : frames[end - 1]->values)
            texts.push_back(format_value(value));
        body["texts"] = std::move(texts);
        body["forced"] = layout ? holders_json(layout->forced_by) : json::object();
        body["set"] = layout ? holders_json(layout->set_by) : json::object();
        events += sse_event("values", body.dump());
        start = end;
    }
    return events;
}

} // namespace

WebMonitor::WebMonitor(EventStream &events, std::string secret)
    : events_(events), secret_(std::move(secret)) {}

// Compares with the last kept frame, or with the last one sent when nothing is kept, so a value
// going 1, 2, 1 keeps both changes. Another layout object counts as a change even with equal
// values.
bool WebMonitor::changed_since_kept(const Frame &frame) const {
    const Frame *before = !kept_.empty() ? kept_.back().get() : last_sent_.get();
    if (before == nullptr || before->layout != frame.layout) return true;
    return before->values != frame.values;
}

void WebMonitor::on_frame(const Frame &frame) {
    history_.add(frame);
    // The hub hands a reference only; a frame is small (a few hundred values).
    FramePtr copy = std::make_shared<const Frame>(frame);
    if (changed_since_kept(frame)) {
        // At the bound the oldest goes: 70 changed frames between two events leave the last 64,
        // with left_out_ at 6.
        if (kept_.size() >= kMaxFramesPerEvent) {
            kept_.erase(kept_.begin());
            ++left_out_;
        }
        kept_.push_back(copy);
    }
    newest_ = std::move(copy);
}

void WebMonitor::on_note(const Note &note) {
    // The page shows holds with the values and asks /api/forces for the rest.
    if (is_hold_event(note.kind)) return;
    std::string text = note.text;
    // Replaced before the JSON is built, since escaping could alter the secret's characters and
    // hide it from the search.
    if (!secret_.empty())
        for (size_t at = text.find(secret_); at != std::string::npos; at = text.find(secret_, at))
            text.replace(at, secret_.size(), "(token)");
    json line{{"kind", note_kind_name(note.kind)}, {"text", text}};
    if (note.kind == NoteKind::Log) {
        line["level"] = note.level;
        line["tick"] = note.tick;
    }
    // Text that is not valid UTF-8 would make a plain dump() throw; here the bad bytes are
    // replaced.
    std::string dumped = line.dump(-1, ' ', false, json::error_handler_t::replace);
    log_backlog_.push_back(dumped);
    if (log_backlog_.size() > kLogBacklog) log_backlog_.pop_front();
    notes_.push_back(std::move(dumped));
}

std::string WebMonitor::take_events() {
    std::string events;
    if (newest_ && newest_ != last_sent_) {
        std::vector<FramePtr> frames = kept_;
        // An unchanged newest frame is not in kept_, so it is added here to bring the sequence and
        // time up to date.
        if (frames.empty() || frames.back() != newest_) frames.push_back(newest_);
        events += values_events(frames, newest_->sequence, left_out_);
        last_sent_ = newest_;
    }
    kept_.clear();
    left_out_ = 0;
    if (!notes_.empty()) {
        std::string lines = "[";
        for (size_t n = 0; n < notes_.size(); ++n)
            lines += (n ? "," : "") + notes_[n];
        events += sse_event("log", "{\"lines\":" + lines + "]}");
        notes_.clear();
    }
    return events;
}

void WebMonitor::update_greeting() {
    std::string lines = "[";
    for (size_t n = 0; n < log_backlog_.size(); ++n)
        lines += (n ? "," : "") + log_backlog_[n];
    std::string greeting = sse_event("hello", "{\"lines\":" + lines + "]}");
    // One frame only, with left_out 0, as a new subscriber has missed nothing yet.
    if (last_sent_) greeting += values_events({last_sent_}, last_sent_->sequence, 0);
    events_.set_greeting(std::move(greeting));
}

void WebMonitor::on_pause() {
    const int64_t now = steady_ns();
    // Returning early loses nothing: what was gathered waits for a later pause.
    if (now - last_event_ns_ < kEventIntervalNs) return;
    const std::string events = take_events();
    if (events.empty()) return;
    last_event_ns_ = now;
    events_.broadcast(events);
    update_greeting();
}

// Skips the interval check, so the last frames and notes go out before the stream closes.
void WebMonitor::on_end() {
    const std::string events = take_events();
    if (!events.empty()) events_.broadcast(events);
    events_.close();
}

} // namespace korvel1::host
