// The web monitor's consumer of frames and notes, on the thread that the
// FrameHub gives it. It gathers what arrives and, at most 20 times a
// second, broadcasts one event of each kind to the event stream:
//   values  the frames since the last event in which some value changed,
//           and always the newest, each with its sequence, tick and the
//           cycle's real time; "fills" counts every fill, also those left
//           out, so a reader can tell how many cycles it saw; "texts" has
//           the newest frame's values as the API's text;
//   log     the log messages and other notes since the last event.
// A new subscriber is first greeted with the recent log and the latest
// values, so its page is whole without waiting for a change. Reading the
// stream needs no token, so the token never appears in what it carries.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "collection/frame_hub.h"
#include "web/event_stream.h"
#include "web/value_history.h"

namespace korvel1::host {

// Events are at least this far apart.
inline constexpr int64_t kEventIntervalNs = 50000000;
// Frames one values event carries at most; older changed ones are left out.
inline constexpr size_t kMaxFramesPerEvent = 64;
// Notes the greeting repeats.
inline constexpr size_t kLogBacklog = 200;

class WebMonitor : public FrameConsumer {
  public:
    // secret: a text never to stream (the token), shown as "(token)".
    WebMonitor(EventStream &events, std::string secret);
    // Before the hub starts: another secret instead (a token from a file).
    void keep_secret(std::string secret) { secret_ = std::move(secret); }

    void on_frame(const Frame &frame) override;
    void on_note(const Note &note) override;
    void on_pause() override;
    void on_end() override;

    // The events of what waits, as broadcast() would send them; clears it.
    // For the tests, and for on_pause.
    std::string take_events();
    // What /api/history answers from; any thread.
    const ValueHistory &history() const { return history_; }

  private:
    bool changed_since_kept(const Frame &frame) const;
    void update_greeting();

    EventStream &events_;
    std::string secret_;
    // Everything below belongs to the consumer thread.
    std::vector<FramePtr> kept_;     // changed frames since the last event, oldest first
    FramePtr newest_;                // the newest frame, kept or not
    FramePtr last_sent_;             // the newest frame of the last event
    uint64_t left_out_ = 0;          // changed frames dropped for the bound since the last event
    std::vector<std::string> notes_; // as JSON, since the last event
    std::deque<std::string> log_backlog_; // as JSON, the latest kLogBacklog
    int64_t last_event_ns_ = 0;
    ValueHistory history_;
};

} // namespace korvel1::host
