// What the host says to the OPC UA gateway and how it judges what the
// gateway asks: the catalogue in the hello, only changed values in fills,
// and writes that reach the holds for inputs alone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "opcua/gateway_channel.h"

namespace {

using namespace korvel1::host;
using Json = nlohmann::json;

uint32_t index_of(const char *name) { return *find_variable(name); }

// Holds only the variables given, unlike a frame of the whole catalogue. Index and value are
// appended together, so the same position in both lists belongs to one variable.
Frame frame_of(const std::vector<std::pair<const char *, RawValue>> &values, int64_t time_ns) {
    auto layout = std::make_shared<FrameLayout>();
    Frame frame;
    for (const auto &[name, value] : values) {
        layout->indices.push_back(index_of(name));
        frame.values.push_back(value);
    }
    frame.layout = layout;
    frame.time_ns = time_ns;
    return frame;
}

// The period goes in as nanoseconds and comes out as milliseconds, 20000000 becoming 20.0. The
// variables stand in catalogue order, so an index finds its entry directly.
TEST(GatewayChannel, TheHelloCarriesEveryVariableWithTypeRoleAndDescription) {
    const Json hello = Json::parse(hello_line(20000000));
    EXPECT_EQ(hello["type"], "hello");
    EXPECT_EQ(hello["product"], "Korvel1");
    EXPECT_DOUBLE_EQ(hello["period_ms"].get<double>(), 20.0);
    ASSERT_EQ(hello["variables"].size(), catalogue().size());
    const Json &pt = hello["variables"][index_of("TON0.PT")];
    EXPECT_EQ(pt["name"], "TON0.PT");
    EXPECT_EQ(pt["type"], "TIME");
    EXPECT_EQ(pt["role"], "block field");
    EXPECT_EQ(pt["description"], "block field TON0.PT, TIME");
    EXPECT_EQ(hello["variables"][index_of("IN08")]["role"], "input");
    EXPECT_FALSE(hello["figures"].empty());
}

// The encoder remembers the last value of each variable and compares every new frame with it.
// forget() drops that memory, so a value already sent goes out again.
TEST(GatewayChannel, FillsCarryOnlyWhatChangedAndEverythingAfterForget) {
    FillEncoder encoder;
    // The wall clock at frame time zero. A frame at 20000000 ns is therefore stamped 20 ms later.
    const double zero_ms = 1.7e12;
    const Json first = Json::parse(encoder.line(
        frame_of({{"IN08", boolean_value(false)}, {"TON0.PT", time_from_ns(1500000000)}}, 20000000),
        zero_ms));
    EXPECT_DOUBLE_EQ(first["time_ms"].get<double>(), zero_ms + 20.0);
    // Each value is a pair of catalogue index and raw number: a Boolean as 0 or 1, a TIME in
    // nanoseconds.
    EXPECT_EQ(first["values"],
              Json::parse(R"([[)" + std::to_string(index_of("IN08")) + R"(,0],[)" +
                          std::to_string(index_of("TON0.PT")) + R"(,1500000000]])"));
    // With nothing changed the line is empty, not a fill without values. TON0.PT is missing from
    // this frame, and that doesn't count as a change.
    EXPECT_EQ(encoder.line(frame_of({{"IN08", boolean_value(false)}}, 40000000), zero_ms), "");
    const Json changed =
        Json::parse(encoder.line(frame_of({{"IN08", boolean_value(true)}}, 60000000), zero_ms));
    EXPECT_EQ(changed["values"].size(), 1u);
    encoder.forget();
    const Json again =
        Json::parse(encoder.line(frame_of({{"IN08", boolean_value(true)}}, 80000000), zero_ms));
    EXPECT_EQ(again["values"].size(), 1u);
}

// The value arrives as a double, so fractions, negative numbers and NaN all have to be turned away
// before it becomes a raw value. 65535 and 65536 lie on either side of the limit of a 16-bit word.
TEST(GatewayChannel, OnlyInputsTakeWritesAndOnlyWhenWritesAreOn) {
    const struct {
        const char *name;
        double value;
        bool writes;
        const char *status;
    } cases[] = {
        {"IN08", 1, true, "Good"},
        {"INW0", 65535, true, "Good"},
        {"IN08", 1, false, "BadUserAccessDenied"},
        {"BLINK", 1, true, "BadNotWritable"},
        {"OUT00", 1, true, "BadNotWritable"},
        {"TON0.PT", 1000, true, "BadNotWritable"},
        {"NO_SUCH", 1, true, "BadNodeIdUnknown"},
        {"in08", 1, true, "BadNodeIdUnknown"}, // NodeIds are exact names
        {"8", 1, true, "BadNodeIdUnknown"},    // not the index either
        {"IN08", 2, true, "BadOutOfRange"},
        {"INW0", 65536, true, "BadOutOfRange"},
        {"INW0", -1, true, "BadOutOfRange"},
        {"INW0", 1.5, true, "BadOutOfRange"},
        {"IN08", NAN, true, "BadOutOfRange"},
    };
    for (const auto &c : cases) {
        const WriteVerdict verdict = judge_write(c.name, c.value, c.writes);
        EXPECT_EQ(verdict.status, c.status) << c.name << " " << c.value;
        // A change exists only with the status Good, so a refused write leaves nothing to apply.
        EXPECT_EQ(verdict.change.has_value(), std::string(c.status) == "Good") << c.name;
    }
    // An accepted write becomes a Set held in the name of opcua, with the number turned into the
    // input's own type.
    const WriteVerdict in08 = judge_write("IN08", 1, true);
    EXPECT_EQ(in08.change->kind, ChangeKind::Set);
    EXPECT_EQ(in08.change->by, Holder("opcua"));
    EXPECT_EQ(in08.change->value, boolean_value(true));
}

// Lines are sorted by their type, and a key the reader has no use for, such as security here, does
// no harm.
TEST(GatewayChannel, TheGatewaysLinesAreReadAndAnythingElseIsText) {
    const GatewayMessage ready = read_gateway_line(
        R"({"type":"ready","endpoint":"opc.tcp://127.0.0.1:4840","namespace":2,"security":"x"})");
    EXPECT_EQ(ready.kind, GatewayMessage::Kind::Ready);
    EXPECT_EQ(ready.endpoint, "opc.tcp://127.0.0.1:4840");
    EXPECT_EQ(ready.namespace_index, 2);
    const GatewayMessage write =
        read_gateway_line(R"({"type":"write","id":7,"name":"IN08","value":1})");
    EXPECT_EQ(write.kind, GatewayMessage::Kind::Write);
    EXPECT_EQ(write.id, 7u);
    EXPECT_EQ(write.name, "IN08");
    EXPECT_EQ(write.value, 1);
    // A write without a number is refused as out of range, never applied.
    const GatewayMessage no_value = read_gateway_line(R"({"type":"write","id":8,"name":"IN08"})");
    EXPECT_FALSE(judge_write(no_value.name, no_value.value, true).change);
    const GatewayMessage counters =
        read_gateway_line(R"({"type":"counters","sessions":2,"sessions_rejected":1})");
    EXPECT_EQ(counters.counters.sessions, 2u);
    EXPECT_EQ(counters.counters.sessions_rejected, 1u);
    // Plain words, broken JSON, and valid JSON that is not an object all come back as Text instead
    // of failing the reader.
    for (const char *text : {"opcua gateway: cannot listen", "{not json", "[1]"})
        EXPECT_EQ(read_gateway_line(text).kind, GatewayMessage::Kind::Text) << text;
    // Parsing both sides leaves the order of keys and the spacing out of the comparison.
    EXPECT_EQ(Json::parse(answer_line(7, "Good")),
              Json::parse(R"({"type":"answer","id":7,"status":"Good"})"));
}

} // namespace
