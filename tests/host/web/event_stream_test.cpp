// The event stream's fan-out: every subscriber that keeps up gets every
// event in order, a slow one is dropped without holding up the producer or
// the others, and a close ends every subscriber.
#include <gtest/gtest.h>

#include <thread>

#include "web/event_stream.h"

namespace {

using namespace std::chrono_literals;
using korvel1::host::EventStream;

int count_events(const std::string &text) {
    int n = 0;
    // Each search resumes one character past the last hit. Starting again at the hit itself would
    // find the same event for ever.
    for (size_t at = text.find("event: "); at != std::string::npos;
         at = text.find("event: ", at + 1))
        ++n;
    return n;
}

TEST(EventStream, NewSubscribersGetTheGreetingFirst) {
    EventStream stream;
    stream.set_greeting(korvel1::host::sse_event("hello", "{}"));
    const auto subscriber = stream.subscribe();
    ASSERT_TRUE(subscriber);
    stream.broadcast(korvel1::host::sse_event("values", "[1]"));
    std::string got;
    // One call hands over all that waits, joined into one string, so the greeting and the event
    // broadcast after it arrive together.
    ASSERT_TRUE(stream.next(*subscriber, got, 10ms));
    EXPECT_EQ(got, "event: hello\ndata: {}\n\nevent: values\ndata: [1]\n\n");
}

TEST(EventStream, ASlowSubscriberIsDroppedWhileAReaderGetsEveryEventInOrder) {
    EventStream stream;
    const auto reader = stream.subscribe();
    const auto sleeper = stream.subscribe(); // never reads
    constexpr int kEvents = 2000;
    std::string got;
    for (int n = 0; n < kEvents; ++n) {
        // Adding 100000 gives every number six digits, so none is the beginning of another. With
        // plain numbers a search for "data: 1" would also stop at "data: 10".
        stream.broadcast(korvel1::host::sse_event("values", std::to_string(100000 + n)));
        // The reader takes what waits every 32 events, within the bound.
        if (n % 32 == 31) {
            // The text is appended to got, which is never cleared here. That is why the count
            // after the loop can cover all events.
            ASSERT_TRUE(stream.next(*reader, got, 0ms)) << n;
        }
    }
    // The loop last reads at n = 1983, as 2000 is 62 * 32 + 16. This call fetches the 16 events
    // still waiting.
    ASSERT_TRUE(stream.next(*reader, got, 0ms));
    EXPECT_EQ(count_events(got), kEvents);
    // In order: each number once, ascending.
    size_t at = 0;
    for (int n = 0; n < kEvents; ++n) {
        // Each search starts where the previous number was found, so an event that came too early
        // would not be found and the test would fail.
        at = got.find("data: " + std::to_string(100000 + n), at);
        ASSERT_NE(at, std::string::npos) << n;
    }
    std::string nothing;
    // The dropped subscriber gets false and no text at all, not even the events that were queued
    // for it before the drop.
    EXPECT_FALSE(stream.next(*sleeper, nothing, 1ms));
    EXPECT_TRUE(nothing.empty());
    EXPECT_EQ(stream.figures().slow_dropped, 1u);
    EXPECT_EQ(stream.figures().broadcasts, static_cast<uint64_t>(kEvents));
}

TEST(EventStream, CloseEndsAWaitingSubscriberAndRefusesNewOnes) {
    EventStream stream;
    const auto subscriber = stream.subscribe();
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        stream.close();
    });
    std::string got;
    const auto before = std::chrono::steady_clock::now();
    // The wait may last 10 s but close() comes after about 50 ms. The 5 s bound below therefore
    // tells a wait that was woken from one that ran out, and leaves room for a busy machine.
    EXPECT_FALSE(stream.next(*subscriber, got, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    closer.join();
    EXPECT_FALSE(stream.subscribe());
}

TEST(EventStream, SubscribersAreBoundedAndLeavingMakesRoom) {
    EventStream stream;
    std::vector<EventStream::Subscription> all;
    // The subscriptions are kept in the vector so that every place stays taken while the next one
    // is tried.
    for (size_t n = 0; n < korvel1::host::kMaxSubscribers; ++n)
        all.push_back(stream.subscribe());
    EXPECT_FALSE(stream.subscribe());
    stream.leave(all.back());
    EXPECT_TRUE(stream.subscribe());
    // Only the attempt at the full stream counts as refused. The one after leave() found room.
    EXPECT_EQ(stream.figures().refused, 1u);
}

} // namespace
