// The edge node's messages in virtual time, decoded with the same schema:
// births, report by exception under the rate limit, seq, rebirth, deaths,
// and the checks of commands. (Named for Linux: only that build has the
// protobuf schema compiled in.)
#include <gtest/gtest.h>

#include "mqtt/sparkplug_node.h"
#include "sparkplug_b.pb.h"
#include "values/catalogue.h"

namespace {

using namespace korvel1::host;
using Payload = korvel1::sparkplug::Payload;

// Nanoseconds in a millisecond. Frame times and the first argument of due() are in nanoseconds,
// while the second argument of take_frame() and due() is a clock in milliseconds that ends up in
// the messages.
constexpr int64_t kMs = 1000000;

// The device is left unset, so the topics expected below end in the default PLC.
MqttSettings settings(uint32_t rate = 10) {
    MqttSettings s;
    s.group = "Plant";
    s.node = "Line1";
    s.rate = rate;
    return s;
}

// Only for names in the catalogue, as the lookup's result is dereferenced without a test.
uint32_t index_of(const char *name) { return *find_variable(name); }

// A frame of every variable at its default, with the changes given.
FramePtr frame(int64_t time_ns,
               const std::vector<std::pair<const char *, RawValue>> &changes = {}) {
    auto layout = std::make_shared<FrameLayout>();
    auto f = std::make_shared<Frame>();
    for (const Variable &v : catalogue()) {
        layout->indices.push_back(v.index);
        f->values.push_back(RawValue{v.type_code, {}});
    }
    // Using the variable's index as a position works because the frame holds the whole catalogue
    // in order. A change lasts for this one frame only: a name left out of the next call is back
    // at its default there, which the node sees as another change.
    for (const auto &[name, value] : changes)
        f->values[index_of(name)] = value;
    f->layout = layout;
    f->time_ns = time_ns;
    return f;
}

// EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and can't be used in a
// function that returns one.
Payload decoded(const OutgoingMessage &m) {
    Payload p;
    EXPECT_TRUE(p.ParseFromString(m.payload)) << m.topic;
    return p;
}

// The result points into p, so a temporary payload may be passed only if the pointer is used
// within the same expression.
const Payload::Metric *metric_named(const Payload &p, const std::string &name) {
    for (const auto &m : p.metrics())
        if (m.name() == name) return &m;
    return nullptr;
}

// Births of a fresh session at t = 0.
SparkplugNode born(uint32_t rate = 10) {
    SparkplugNode node(settings(rate));
    node.begin_session(0);
    node.take_frame(*frame(0), 1000);
    // Taking the births here uses up seq 0 and 1, so the first message a test gets from this node
    // carries seq 2. It also starts the rate interval at t = 0.
    EXPECT_EQ(node.due(0, 1000, 10).size(), 2u);
    return node;
}

// The births need two things: a frame to take values from, and room for two messages, which is the
// last argument of due(). Each is withheld in turn before both are given.
TEST(SparkplugNode, BirthsComeOnceAFrameIsInNodeFirst) {
    SparkplugNode node(settings());
    // The 7 is the session's number and has to come back as bdSeq in the node's birth.
    node.begin_session(7);
    EXPECT_TRUE(node.due(0, 1000, 10).empty()) << "no values yet";
    node.take_frame(*frame(0, {{"IN08", boolean_value(true)}}), 1234);
    EXPECT_TRUE(node.due(0, 1000, 1).empty()) << "both births or none";
    const auto births = node.due(0, 1000, 10);
    ASSERT_EQ(births.size(), 2u);
    EXPECT_EQ(births[0].topic, "spBv1.0/Plant/NBIRTH/Line1");
    EXPECT_EQ(births[1].topic, "spBv1.0/Plant/DBIRTH/Line1/PLC");

    const Payload nbirth = decoded(births[0]);
    EXPECT_EQ(nbirth.seq(), 0u);
    const auto *bd_seq = metric_named(nbirth, "bdSeq");
    ASSERT_NE(bd_seq, nullptr);
    EXPECT_EQ(bd_seq->datatype(), 8u);
    EXPECT_EQ(bd_seq->long_value(), 7u);
    const auto *rebirth = metric_named(nbirth, "Node Control/Rebirth");
    ASSERT_NE(rebirth, nullptr);
    EXPECT_EQ(rebirth->datatype(), 11u);
    EXPECT_FALSE(rebirth->boolean_value());
    EXPECT_NE(metric_named(nbirth, "Cycle/Lost"), nullptr);

    // The device's birth continues the node's numbering, so it has seq 1.
    const Payload dbirth = decoded(births[1]);
    EXPECT_EQ(dbirth.seq(), 1u);
    ASSERT_EQ(dbirth.metrics_size(), static_cast<int>(kVariableCount));
    // The alias is the catalogue index. This birth ties each name to its alias, which lets later
    // data messages leave the name out.
    for (const auto &m : dbirth.metrics()) {
        const Variable &v = catalogue()[m.alias()];
        EXPECT_EQ(m.name(), v.name);
        EXPECT_EQ(m.datatype(), static_cast<uint32_t>(datatype_of(v.type_code)));
        // The time is the 1234 given with the frame, not the 1000 given to due(): a metric is
        // dated when its value was taken, not when it is sent.
        EXPECT_EQ(m.timestamp(), 1234u);
        // A TIME travels as a plain Int64, so its unit has to be told in a property.
        if (v.type_code == kTimeCode) {
            ASSERT_EQ(m.properties().keys_size(), 1) << v.name;
            EXPECT_EQ(m.properties().keys(0), "unit");
            EXPECT_EQ(m.properties().values(0).string_value(), "ms");
        }
    }
    EXPECT_TRUE(dbirth.metrics(static_cast<int>(index_of("IN08"))).boolean_value());
    EXPECT_EQ(datatype_of(kWordCode), Datatype::UInt16);
    EXPECT_EQ(datatype_of(kSintCode), Datatype::Int8);
    EXPECT_EQ(datatype_of(kTimeCode), Datatype::Int64);
}

// Changes are queued by take_frame() with their own times and leave together at the next due() the
// rate allows. A pulse shorter than the interval therefore still shows both of its edges.
TEST(SparkplugNode, DataReportsEveryChangeInOrderAndNothingElseAtTheRate) {
    SparkplugNode node = born(10); // one message per 100 ms
    node.take_frame(*frame(20 * kMs), 1020);
    EXPECT_TRUE(node.due(20 * kMs, 1020, 10).empty()) << "nothing changed";
    // A pulse of two fills and a TIME value, all within one interval.
    RawValue time = time_from_ns(1500 * kMs);
    // IN08 is true at 40 ms and, being left out of the next frame, false again at 60 ms. TON0.PT
    // has the same value in both frames and counts once, which makes three metrics in all.
    node.take_frame(*frame(40 * kMs, {{"IN08", boolean_value(true)}, {"TON0.PT", time}}), 1040);
    node.take_frame(*frame(60 * kMs, {{"TON0.PT", time}}), 1060);
    // The births at t = 0 count against the rate, so nothing may leave before 100 ms.
    EXPECT_TRUE(node.due(60 * kMs, 1060, 10).empty()) << "the interval after the births";
    const auto data = node.due(100 * kMs, 1100, 10);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].topic, "spBv1.0/Plant/DDATA/Line1/PLC");
    const Payload p = decoded(data[0]);
    EXPECT_EQ(p.seq(), 2u);
    ASSERT_EQ(p.metrics_size(), 3);
    EXPECT_EQ(p.metrics(0).alias(), index_of("IN08"));
    EXPECT_TRUE(p.metrics(0).boolean_value());
    EXPECT_EQ(p.metrics(0).timestamp(), 1040u);
    EXPECT_FALSE(p.metrics(0).has_name()) << "data goes by alias";
    EXPECT_EQ(p.metrics(1).alias(), index_of("TON0.PT"));
    // The 1500 * kMs nanoseconds set above arrive as 1500, in the milliseconds announced by the
    // birth.
    EXPECT_EQ(static_cast<int64_t>(p.metrics(1).long_value()), 1500);
    EXPECT_EQ(p.metrics(2).alias(), index_of("IN08"));
    EXPECT_FALSE(p.metrics(2).boolean_value());
    EXPECT_EQ(p.metrics(2).timestamp(), 1060u);

    // The last message left at 100 ms, so the next may leave at 200 ms and the call at 150 ms is
    // too early.
    node.take_frame(*frame(120 * kMs, {{"IN09", boolean_value(true)}}), 1120);
    EXPECT_TRUE(node.due(150 * kMs, 1150, 10).empty()) << "at most 10 a second";
    // A call without room gives nothing but loses nothing: the same instant with room for 10
    // yields the message.
    EXPECT_TRUE(node.due(200 * kMs, 1200, 0).empty()) << "no room on the connection";
    ASSERT_EQ(node.due(200 * kMs, 1200, 10).size(), 1u);
}

TEST(SparkplugNode, SeqWrapsAfter255AndARebirthStartsAgainAtZero) {
    // At 1000 messages a second the interval is 1 ms. The frames come 2 ms apart and each flips
    // IN08, so every round gives exactly one message.
    SparkplugNode node = born(1000);
    uint64_t expected = 2;
    // Round n expects seq (2 + n) % 256: round 253 has 255, round 254 has 0, and the last, round
    // 299, has 45. The rebirth's 0 therefore can't be mistaken for the next number in the row.
    for (int n = 0; n < 300; ++n) {
        const int64_t t = (n + 1) * 2 * kMs;
        node.take_frame(*frame(t, {{"IN08", boolean_value(n % 2 == 0)}}), 1000);
        const auto data = node.due(t, 1000, 10);
        ASSERT_EQ(data.size(), 1u) << n;
        EXPECT_EQ(decoded(data[0]).seq(), expected) << n;
        expected = (expected + 1) % 256;
    }
    // A rebirth restarts seq but not the session, so bdSeq stays as it was.
    node.rebirth();
    node.take_frame(*frame(700 * kMs), 1000);
    const auto births = node.due(700 * kMs, 1000, 10);
    ASSERT_EQ(births.size(), 2u);
    EXPECT_EQ(decoded(births[0]).seq(), 0u);
    EXPECT_EQ(metric_named(decoded(births[0]), "bdSeq")->long_value(), 0u) << "the same session";
    EXPECT_EQ(decoded(births[1]).seq(), 1u);
    // One pair from born() and one from the rebirth; a pair counts once.
    EXPECT_EQ(node.births(), 2u);
}

TEST(SparkplugNode, AFloodOfChangesKeepsEachVariablesLatest) {
    // One message a second holds back everything after the births, so the changes pile up until
    // the call at 1000 ms.
    SparkplugNode node = born(1);
    const int changes = static_cast<int>(kMaxPendingMetrics) + 100;
    // Each frame flips IN08, so each adds exactly one change, and frame n is dated 1000 + n.
    for (int n = 0; n < changes; ++n)
        node.take_frame(*frame((n + 1) * kMs, {{"IN08", boolean_value(n % 2 == 0)}}), 1000 + n);
    const auto data = node.due(1000 * kMs, 3000, 10);
    ASSERT_EQ(data.size(), 1u);
    const Payload p = decoded(data[0]);
    EXPECT_LE(p.metrics_size(), static_cast<int>(kMaxPendingMetrics));
    // Every change is accounted for: it was either sent or counted as coalesced.
    EXPECT_EQ(node.coalesced() + static_cast<uint64_t>(p.metrics_size()),
              static_cast<uint64_t>(changes));
    const auto &last = p.metrics(p.metrics_size() - 1);
    EXPECT_EQ(last.boolean_value(), (changes - 1) % 2 == 0) << "the latest value is kept";
    EXPECT_EQ(last.timestamp(), static_cast<uint64_t>(1000 + changes - 1));
}

// The device's death comes first and takes the next seq. The node's death has no seq and is
// matched to its birth by bdSeq instead.
TEST(SparkplugNode, DeathsAtTheEndAndNothingOutsideASession) {
    SparkplugNode node = born();
    const auto deaths = node.deaths(5000);
    ASSERT_EQ(deaths.size(), 2u);
    EXPECT_EQ(deaths[0].topic, "spBv1.0/Plant/DDEATH/Line1/PLC");
    EXPECT_EQ(decoded(deaths[0]).seq(), 2u);
    EXPECT_EQ(deaths[1].topic, "spBv1.0/Plant/NDEATH/Line1");
    EXPECT_FALSE(decoded(deaths[1]).has_seq());
    EXPECT_EQ(metric_named(decoded(deaths[1]), "bdSeq")->long_value(), 0u);
    // A changed value at 500 ms is far beyond the rate interval, so only the ended session can
    // keep due() empty here.
    node.take_frame(*frame(kMs * 500, {{"IN08", boolean_value(true)}}), 5500);
    EXPECT_TRUE(node.due(kMs * 500, 5500, 10).empty());
    EXPECT_TRUE(node.deaths(6000).empty());
}

// Whatever fill doesn't set stays absent from the bytes, which is how the commands without a name,
// alias or datatype are made.
std::string command(const std::function<void(Payload::Metric &)> &fill) {
    Payload p;
    p.set_timestamp(1);
    fill(*p.add_metrics());
    return p.SerializeAsString();
}

// One metric goes by name without a datatype and one by alias with it; both forms are accepted in
// the same command.
TEST(SparkplugCommands, WritesAreCheckedAsAWhole) {
    Payload both;
    auto *by_name = both.add_metrics();
    by_name->set_name("IN08");
    by_name->set_boolean_value(true);
    auto *by_alias = both.add_metrics();
    by_alias->set_alias(index_of("INW0"));
    by_alias->set_datatype(6);
    // 65535 is the largest value a 16-bit word holds, and both of its bytes come out as 0xFF.
    by_alias->set_int_value(65535);
    const DecodedCommand good = decode_device_command(both.SerializeAsString());
    ASSERT_FALSE(good.fault) << good.detail;
    ASSERT_EQ(good.writes.size(), 2u);
    EXPECT_EQ(good.writes[0].index, index_of("IN08"));
    EXPECT_EQ(good.writes[0].value, boolean_value(true));
    EXPECT_EQ(good.writes[1].value, (RawValue{kWordCode, {0xFF, 0xFF}}));

    // One bad metric spoils the whole command.
    auto *bad = both.add_metrics();
    // An integer 1 is not taken as true: the kind of value sent has to match the variable's type.
    bad->set_name("IN09");
    bad->set_int_value(1);
    EXPECT_EQ(decode_device_command(both.SerializeAsString()).fault, CommandFault::WrongDatatype);
}

// Each payload breaks one rule, so the fault found shows which check caught it. No writes may come
// out of any of them.
TEST(SparkplugCommands, EachFaultIsNamed) {
    using M = Payload::Metric;
    const struct {
        std::string payload;
        CommandFault fault;
    } cases[] = {
        {"\xff\xff\xff garbage", CommandFault::NotProtobuf},
        {command([](M &m) {
             m.set_name("NOPE");
             m.set_boolean_value(true);
         }),
         CommandFault::UnknownMetric},
        {command([](M &m) {
             // Names are compared with their case.
             m.set_name("in08");
             m.set_boolean_value(true);
         }),
         CommandFault::UnknownMetric},
        {command([](M &m) {
             // The first alias past the end, as valid ones run from 0 to kVariableCount - 1.
             m.set_alias(kVariableCount);
             m.set_boolean_value(true);
         }),
         CommandFault::UnknownMetric},
        {command([](M &m) { m.set_boolean_value(true); }), CommandFault::UnknownMetric},
        {command([](M &m) {
             m.set_name("OUT00");
             m.set_boolean_value(true);
         }),
         CommandFault::NotAnInput},
        {command([](M &m) {
             m.set_name("IN08");
             m.set_int_value(1);
         }),
         CommandFault::WrongDatatype},
        {command([](M &m) {
             // The value suits IN08, but the datatype stated beside it doesn't, and that alone is
             // enough to refuse.
             m.set_name("IN08");
             m.set_datatype(6);
             m.set_boolean_value(true);
         }),
         CommandFault::WrongDatatype},
        {command([](M &m) {
             m.set_name("IN08");
             m.set_is_null(true);
         }),
         CommandFault::WrongDatatype},
        {command([](M &m) {
             m.set_name("INW0");
             m.set_string_value("7");
         }),
         CommandFault::WrongDatatype},
        {command([](M &m) {
             // One above the largest 16-bit value.
             m.set_name("INW0");
             m.set_int_value(65536);
         }),
         CommandFault::OutOfRange},
        {command([](M &m) {
             // The range has to be checked on all 64 bits: the low 32 bits of this number are
             // zero, so a value cut down first would pass as 0.
             m.set_name("INW0");
             m.set_long_value(1ull << 40);
         }),
         CommandFault::OutOfRange},
    };
    for (const auto &c : cases) {
        const DecodedCommand decoded = decode_device_command(c.payload);
        // ASSERT, because the next line dereferences the fault.
        ASSERT_TRUE(decoded.fault.has_value()) << command_fault_text(c.fault);
        EXPECT_EQ(*decoded.fault, c.fault) << decoded.detail;
        EXPECT_TRUE(decoded.writes.empty());
    }
}

// A rebirth needs the exact name and a Boolean true. False asks for nothing, another control name
// is unknown, and an integer 1 is the wrong datatype.
TEST(SparkplugCommands, NodeControlRebirth) {
    using M = Payload::Metric;
    const DecodedCommand rebirth = decode_node_command(command([](M &m) {
        m.set_name("Node Control/Rebirth");
        m.set_boolean_value(true);
    }));
    EXPECT_FALSE(rebirth.fault);
    EXPECT_TRUE(rebirth.rebirth);
    EXPECT_FALSE(decode_node_command(command([](M &m) {
                     m.set_name("Node Control/Rebirth");
                     m.set_boolean_value(false);
                 })).rebirth);
    EXPECT_EQ(decode_node_command(command([](M &m) {
                  m.set_name("Node Control/Reboot");
                  m.set_boolean_value(true);
              })).fault,
              CommandFault::UnknownMetric);
    EXPECT_EQ(decode_node_command(command([](M &m) {
                  m.set_name("Node Control/Rebirth");
                  m.set_int_value(1);
              })).fault,
              CommandFault::WrongDatatype);
    EXPECT_EQ(decode_node_command("\x0a\xff").fault, CommandFault::NotProtobuf);
}

} // namespace
