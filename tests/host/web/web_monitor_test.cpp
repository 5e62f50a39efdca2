// What the web monitor streams: values events carry the frames in which
// something changed and always the newest, count every fill, split where
// the traced set changed; notes arrive as log events without the token.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "values/catalogue.h"
#include "web/event_stream.h"
#include "web/web_monitor.h"

namespace {

using korvel1::host::Frame;
using korvel1::host::FrameLayout;
using korvel1::host::RawValue;
using nlohmann::json;

// The data of each event of one kind, in order.
std::vector<json> events_of(const std::string &text, const std::string &kind) {
    std::vector<json> out;
    const std::string head = "event: " + kind + "\ndata: ";
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        // The data runs from the end of the head to the next line end, so each event's JSON must
        // stand on one line. A line break inside it would cut the text short and make parse()
        // throw.
        const size_t start = at + head.size();
        out.push_back(json::parse(text.substr(start, text.find('\n', start) - start)));
    }
    return out;
}

// Builds a frame whose tick equals its sequence and whose time is 20 ms per sequence number, so
// frame 9 lies at 180 ms. All traced variables get the same BOOL. The layout must not be null, as
// its indices set the number of values.
Frame frame(uint64_t sequence, bool value, std::shared_ptr<const FrameLayout> layout) {
    Frame f;
    f.sequence = sequence;
    f.tick = static_cast<uint32_t>(sequence);
    f.time_ns = static_cast<int64_t>(sequence) * 20000000;
    f.layout = std::move(layout);
    RawValue v{korvel1::host::kBoolCode, {}};
    v.bytes[0] = value ? 1 : 0;
    // The size is read through f.layout because the parameter was moved from above and is empty by
    // now.
    f.values.assign(f.layout->indices.size(), v);
    return f;
}

std::shared_ptr<const FrameLayout> layout_of(std::vector<uint32_t> indices) {
    auto layout = std::make_shared<FrameLayout>();
    layout->indices = std::move(indices);
    return layout;
}

TEST(WebMonitor, UnchangedFramesAreLeftOutButCountedAndTheNewestAlwaysComes) {
    korvel1::host::EventStream stream;
    korvel1::host::WebMonitor monitor(stream, "secret-token-123456");
    // All nine frames share this one layout, so no split into several events can come from the
    // traced set.
    const auto layout = layout_of({8, 67});
    // 1 (new), 2..4 same, 5 changed, 6..9 same: kept 1, 5 and the newest 9.
    for (uint64_t n = 1; n <= 9; ++n)
        monitor.on_frame(frame(n, n >= 5, layout));
    const auto values = events_of(monitor.take_events(), "values");
    ASSERT_EQ(values.size(), 1u);
    // The six frames left out still count: fills says 9 although only three frames are sent.
    EXPECT_EQ(values[0]["fills"], 9);
    EXPECT_EQ(values[0]["indices"], json({8, 67}));
    const json &frames = values[0]["frames"];
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0][0], 1);
    EXPECT_EQ(frames[1][0], 5);
    // Element 3 of a frame holds one entry for each index of the event, in that order, with TRUE
    // as 1. Both variables turned TRUE at frame 5.
    EXPECT_EQ(frames[1][3], json({1, 1}));
    EXPECT_EQ(frames[2][0], 9);
    EXPECT_DOUBLE_EQ(frames[2][2].get<double>(), 180.0); // ms of the run
    EXPECT_TRUE(monitor.take_events().empty());          // nothing new, nothing sent
}

TEST(WebMonitor, AChangedTracedSetStartsAnotherEvent) {
    korvel1::host::EventStream stream;
    korvel1::host::WebMonitor monitor(stream, "secret-token-123456");
    monitor.on_frame(frame(1, false, layout_of({8})));
    // This frame has two values where the one before has one. An event names its indices once for
    // all its frames, so both frames cannot share an event.
    monitor.on_frame(frame(2, true, layout_of({8, 9})));
    const auto values = events_of(monitor.take_events(), "values");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0]["indices"], json({8}));
    EXPECT_EQ(values[1]["indices"], json({8, 9}));
}

TEST(WebMonitor, ManyChangesInOneIntervalKeepTheNewestAndSayHowManyWereLeftOut) {
    korvel1::host::EventStream stream;
    korvel1::host::WebMonitor monitor(stream, "secret-token-123456");
    const auto layout = layout_of({8});
    // Ten frames more than one event may carry. The value flips with every frame, so none is
    // dropped for being unchanged and the bound alone decides what is left out.
    const uint64_t total = korvel1::host::kMaxFramesPerEvent + 10;
    for (uint64_t n = 1; n <= total; ++n)
        monitor.on_frame(frame(n, n % 2 == 0, layout));
    const auto values = events_of(monitor.take_events(), "values");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0]["frames"].size(), korvel1::host::kMaxFramesPerEvent);
    EXPECT_EQ(values[0]["left_out"], 10);
    // The last frame sent is the newest one, so a viewer ends on the present value even when
    // frames had to go.
    EXPECT_EQ(values[0]["frames"].back()[0], total);
    // Fills counts the frames over the bound too, so it is the total and not the number sent.
    EXPECT_EQ(values[0]["fills"], total);
}

TEST(WebMonitor, NotesBecomeLogEventsWithoutTheToken) {
    korvel1::host::EventStream stream;
    korvel1::host::WebMonitor monitor(stream, "secret-token-123456");
    // The address in this note ends with the monitor's own token. The rest of the text must pass
    // unchanged, with only the token replaced by (token).
    monitor.on_note(
        korvel1::host::info_note("web: serving on http://x/#token=secret-token-123456"));
    korvel1::host::Note log(korvel1::host::NoteKind::Log, "[WARNING] tick 0 RETAIN memory invalid");
    log.level = 1;
    monitor.on_note(log);
    const std::string text = monitor.take_events();
    EXPECT_EQ(text.find("secret-token-123456"), std::string::npos);
    const auto logs = events_of(text, "log");
    // Both notes waited for the same take_events() and travel as two lines of one event, in the
    // order they came.
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_EQ(logs[0]["lines"].size(), 2u);
    EXPECT_EQ(logs[0]["lines"][0]["text"], "web: serving on http://x/#token=(token)");
    EXPECT_EQ(logs[0]["lines"][1]["kind"], "log");
    EXPECT_EQ(logs[0]["lines"][1]["level"], 1);
}

TEST(WebMonitor, TheEndSendsWhatWaitsAndClosesTheStream) {
    korvel1::host::EventStream stream;
    korvel1::host::WebMonitor monitor(stream, "secret-token-123456");
    const auto subscriber = stream.subscribe();
    monitor.on_frame(frame(1, true, layout_of({8})));
    monitor.on_end();
    std::string got;
    // After on_end() the subscriber's wait returns false, the sign that its stream has ended, and
    // the line below shows that no new one is accepted.
    EXPECT_FALSE(stream.next(*subscriber, got, std::chrono::milliseconds(10)));
    EXPECT_FALSE(stream.subscribe());
}

} // namespace
