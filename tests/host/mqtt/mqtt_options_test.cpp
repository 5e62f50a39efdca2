// The MQTT options of run and console, checked before anything starts, and
// the clear refusal of a build that has no MQTT client.
#include <gtest/gtest.h>

#include "cli/options.h"
#include "host/host_process.h"
#include "host/option_checks.h"
#include "mqtt/mqtt_client.h"

namespace {

using korvel1::host::parse_options;

// Three command lines are parsed: a bare broker for the defaults, a long one that overrides them,
// and a bracketed IPv6 address whose own colons must not be taken for the port separator.
TEST(MqttOptions, BrokerAndNodeAreRead) {
    const auto plain =
        parse_options({"run", "--mqtt", "broker.local", "--sparkplug", "Plant/Line1"});
    ASSERT_TRUE(plain.ok) << plain.error;
    const auto &m = plain.options.mqtt_settings;
    EXPECT_TRUE(plain.options.mqtt);
    EXPECT_FALSE(m.tls);
    EXPECT_EQ(m.host, "broker.local");
    EXPECT_EQ(m.port, 1883);
    EXPECT_EQ(m.user, "");
    EXPECT_EQ(m.group, "Plant");
    EXPECT_EQ(m.node, "Line1");
    // GROUP/NODE alone leaves the device at PLC; a third part replaces it, as G/N/Press4 does
    // below.
    EXPECT_EQ(m.device, "PLC");
    EXPECT_FALSE(m.writes);
    EXPECT_EQ(m.rate, 10u);

    // --mqtt=VALUE and --mqtt VALUE are both accepted, and the user name is the part of the URL
    // before the @.
    const auto full =
        parse_options({"console", "--mqtt=mqtts://plant@10.1.2.3", "--sparkplug", "G/N/Press4",
                       "--mqtt-password-file", "pw", "--mqtt-ca", "ca.crt", "--mqtt-cert", "c.crt",
                       "--mqtt-key", "c.key", "--mqtt-writes", "--mqtt-rate", "50"});
    ASSERT_TRUE(full.ok) << full.error;
    const auto &f = full.options.mqtt_settings;
    EXPECT_TRUE(f.tls);
    EXPECT_EQ(f.user, "plant");
    EXPECT_EQ(f.host, "10.1.2.3");
    EXPECT_EQ(f.port, 8883);
    EXPECT_EQ(f.device, "Press4");
    EXPECT_EQ(f.password_file, "pw");
    EXPECT_EQ(f.ca_file, "ca.crt");
    EXPECT_EQ(f.cert_file, "c.crt");
    EXPECT_EQ(f.key_file, "c.key");
    EXPECT_TRUE(f.writes);
    EXPECT_EQ(f.rate, 50u);

    const auto v6 = parse_options({"run", "--mqtt", "mqtt://[::1]:18830", "--sparkplug", "G/N"});
    ASSERT_TRUE(v6.ok) << v6.error;
    EXPECT_EQ(v6.options.mqtt_settings.host, "::1");
    EXPECT_EQ(v6.options.mqtt_settings.port, 18830);
}

TEST(MqttOptions, BadValuesAndCombinationsAreExplained) {
    korvel1::test::expect_refused({
        {{"run", "--mqtt", "ws://host", "--sparkplug", "G/N"}, "only mqtt:// and mqtts://"},
        {{"run", "--mqtt", "host:0", "--sparkplug", "G/N"}, "expected [mqtt://|mqtts://]"},
        {{"run", "--mqtt", "host:70000", "--sparkplug", "G/N"}, "expected [mqtt://|mqtts://]"},
        {{"run", "--mqtt", "@host", "--sparkplug", "G/N"}, "expected [mqtt://|mqtts://]"},
        {{"run", "--mqtt", "host"}, "--mqtt needs --sparkplug"},
        {{"run", "--mqtt", "host", "--sparkplug", "G"}, "expected GROUP/NODE"},
        {{"run", "--mqtt", "host", "--sparkplug", "G/N/D/E"}, "expected GROUP/NODE"},
        {{"run", "--mqtt", "host", "--sparkplug", "G/+/D"}, "expected GROUP/NODE"},
        {{"run", "--mqtt", "host", "--sparkplug", "G//D"}, "expected GROUP/NODE"},
        {{"run", "--sparkplug", "G/N"}, "go with --mqtt"},
        {{"run", "--mqtt-writes"}, "go with --mqtt"},
        {{"run", "--mqtt", "host", "--sparkplug", "G/N", "--mqtt-password-file", "pw"},
         "needs a user name"},
        {{"run", "--mqtt", "host", "--sparkplug", "G/N", "--mqtt-ca", "ca"},
         "need a TLS connection"},
        {{"run", "--mqtt", "mqtts://host", "--sparkplug", "G/N", "--mqtt-cert", "c"},
         "go together"},
        {{"run", "--mqtt", "host", "--sparkplug", "G/N", "--mqtt-rate", "0"}, "1..1000"},
    });
}

// Runs the real host rather than the parser, because these options are well formed and only the
// build can refuse them. With a client present the same command would go on to run, hence the
// skip.
TEST(MqttOptions, ABuildWithoutMqttSaysSoAndStartsNothing) {
    if (korvel1::host::MqttClient::available()) GTEST_SKIP() << "this build has an MQTT client";
    const auto result = korvel1::test::run_host(
        {"run", "--mqtt", "127.0.0.1", "--sparkplug", "G/N", "--duration", "5"});
    korvel1::test::expect_ended_before_the_plc_ran(result, korvel1::host::kNoMqttMessage);
}

} // namespace
