// --json's lines: a change object only when a value or its force changes,
// values typed as JSON readers want them, notes with their facts, and bytes
// that are not UTF-8 replaced rather than refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/json_lines.h"
#include "values/catalogue.h"

namespace {

using namespace korvel1::host;
using nlohmann::json;

// Hand-built frames and notes go through a JsonLines into a temporary file, and the fixture's
// lines() reads that file back, parsed, for comparison. Each frame lists the same three variables
// in one order, IN09, INW1, TON0.ET, so a value's place in the vector decides whose value it is.
// The indices are looked up once, before the tests run, and dereferenced without a check, so these
// names must stay in the catalogue.
RawValue word(uint16_t number) {
    // The low byte goes first: 321 is 0x0141, so bytes[0] is 0x41 and bytes[1] is 0x01.
    RawValue value{kWordCode, {}};
    value.bytes[0] = static_cast<uint8_t>(number & 0xFF);
    value.bytes[1] = static_cast<uint8_t>(number >> 8);
    return value;
}

const uint32_t kIn09 = *find_variable("IN09");
const uint32_t kInw1 = *find_variable("INW1");
const uint32_t kTon0Et = *find_variable("TON0.ET");

// The lines written to a file of their own, each parsed.
class JsonLinesTest : public ::testing::Test {
  protected:
    // Each call reads from the start of the file, so it returns the lines of earlier calls again
    // along with the new ones.
    std::vector<json> lines() {
        // Writer and reader share one stream, and C allows a read after a write only with a flush
        // or a repositioning between them.
        std::fflush(file_.get());
        std::rewind(file_.get());
        std::vector<json> parsed;
        // A line longer than 4095 characters would arrive in pieces, and json::parse throws on a
        // piece.
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, file_.get()) != nullptr)
            parsed.push_back(json::parse(buffer));
        // Back to the end, so that a later note or frame is appended rather than written over the
        // first lines.
        std::fseek(file_.get(), 0, SEEK_END);
        return parsed;
    }
    Frame frame(uint32_t tick, std::vector<RawValue> values, bool in09_forced = false) {
        auto layout = std::make_shared<FrameLayout>();
        layout->indices = {kIn09, kInw1, kTon0Et};
        if (in09_forced) layout->forced_by[kIn09] = Holder::console();
        Frame f;
        f.tick = tick;
        // The odd 1234 ns shows how time is cut down: tick 1 is at 20001234 ns and must read
        // 20.001 ms.
        f.time_ns = int64_t{tick} * 20000000 + 1234;
        f.layout = layout;
        f.values = std::move(values);
        return f;
    }

    // Declared before out, so the file is open when out takes the raw pointer and is closed only
    // after out is gone.
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file_{std::tmpfile(), &std::fclose};
    JsonLines out{file_.get()};
};

// Four frames give five lines: three for the first frame, where each value is new, none for the
// second, one for IN09's value in the third and one for its force alone in the fourth.
TEST_F(JsonLinesTest, AChangeObjectOnlyWhenTheValueOrItsForceChanges) {
    const RawValue et = time_from_ns(1500000000);
    out.on_frame(frame(1, {boolean_value(false), word(321), et}));
    out.on_frame(frame(2, {boolean_value(false), word(321), et}));
    out.on_frame(frame(3, {boolean_value(true), word(321), et}));
    out.on_frame(frame(4, {boolean_value(true), word(321), et}, true));
    const std::vector<json> got = lines();
    ASSERT_EQ(got.size(), 5u);
    // The whole object is compared, so a forced_by key on an unforced variable would fail here.
    EXPECT_EQ(got[0], (json{{"type", "change"},
                            {"time_ms", 20.001},
                            {"tick", 1},
                            {"name", "IN09"},
                            {"value", false},
                            {"text", "FALSE"},
                            {"forced", false}}));
    EXPECT_EQ(got[1]["value"], 321);
    EXPECT_EQ(got[2]["name"], "TON0.ET");
    EXPECT_EQ(got[2]["value"], 1500000000) << "TIME as a count of ns";
    EXPECT_EQ(got[3]["tick"], 3);
    EXPECT_EQ(got[3]["value"], true);
    EXPECT_EQ(got[4]["tick"], 4);
    EXPECT_EQ(got[4]["forced"], true);
    EXPECT_EQ(got[4]["forced_by"], "console");
}

TEST_F(JsonLinesTest, NotesCarryTheirFactsAndBytesThatAreNotUtf8AreReplaced) {
    // The byte 0xFF occurs nowhere in valid UTF-8, and it must come out as U+FFFD, the bytes EF BF
    // BD.
    Note log(NoteKind::Log, "[WARNING] tick 9 valve \xff stuck");
    log.level = 1;
    log.number = 4;
    log.tick = 9;
    log.message = "valve \xff stuck";
    out.on_note(log);

    Note force(NoteKind::Force, "forced IN09=TRUE (console)");
    force.tick = 12;
    force.hold.variable = kIn09;
    // The JSON time comes from the hold, 240000000 ns as 240.0 ms, while the tick is the note's
    // own.
    force.hold.time_ns = 240000000;
    force.hold.value = boolean_value(true);
    force.hold.by = "console";
    out.on_note(force);

    Note expect(NoteKind::Expect, "line 3: expect OUT07=TRUE held");
    expect.held = true;
    expect.line = 3;
    expect.at_ms = 500;
    expect.message = "expect OUT07=TRUE";
    out.on_note(expect);

    const std::vector<json> got = lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["type"], "log");
    EXPECT_EQ(got[0]["level_name"], "WARNING");
    EXPECT_EQ(got[0]["number"], 4);
    EXPECT_EQ(got[0]["message"], "valve \xef\xbf\xbd stuck");
    // The hold was given no earlier value, and the key "before" is still written, as null.
    EXPECT_EQ(got[1], (json{{"type", "force"},
                            {"time_ms", 240.0},
                            {"tick", 12},
                            {"name", "IN09"},
                            {"value", true},
                            {"text", "TRUE"},
                            {"by", "console"},
                            {"before", nullptr}}));
    EXPECT_EQ(got[2]["type"], "expect");
    EXPECT_EQ(got[2]["held"], true);
    EXPECT_EQ(got[2]["line"], 3);
    EXPECT_EQ(got[2]["action"], "expect OUT07=TRUE");
    EXPECT_EQ(got[2]["text"], "line 3: expect OUT07=TRUE held");
}

} // namespace
