// The OPC UA server's options of run and console, checked before anything starts.
#include <gtest/gtest.h>

#include "cli/options.h"
#include "host/host_process.h"
#include "host/option_checks.h"
#include "os/child_process.h"

namespace {

using korvel1::host::parse_options;

// A bare port means loopback only, with writes off and at most 64 sessions. The second command
// line changes all of these and uses both spellings, --opcua=VALUE and an option followed by its
// value.
TEST(OpcuaOptions, AddressPortWritesUsersAndSessionsAreRead) {
    const auto plain = parse_options({"run", "--opcua", "4840"});
    ASSERT_TRUE(plain.ok) << plain.error;
    EXPECT_TRUE(plain.options.opcua);
    EXPECT_EQ(plain.options.opcua_settings.address, "127.0.0.1");
    EXPECT_EQ(plain.options.opcua_settings.port, 4840);
    EXPECT_FALSE(plain.options.opcua_settings.writes);
    EXPECT_EQ(plain.options.opcua_settings.max_sessions, 64u);

    const auto wide = parse_options({"console", "--opcua=0.0.0.0:4841", "--opcua-writes",
                                     "--opcua-users", "users.txt", "--opcua-sessions", "5"});
    ASSERT_TRUE(wide.ok) << wide.error;
    EXPECT_EQ(wide.options.opcua_settings.address, "0.0.0.0");
    EXPECT_EQ(wide.options.opcua_settings.port, 4841);
    EXPECT_TRUE(wide.options.opcua_settings.writes);
    EXPECT_EQ(wide.options.opcua_settings.users_file, "users.txt");
    EXPECT_EQ(wide.options.opcua_settings.max_sessions, 5u);
}

// The last two rows each give one reason to need a users file: writes, or an address other than
// loopback. The plain port parsed above has neither and passes without one. The host:4840 row
// shows that a name is not accepted where an address is expected.
TEST(OpcuaOptions, BadValuesAndMissingUsersAreExplained) {
    korvel1::test::expect_refused({
        {{"run", "--opcua", "0"}, "port 0 is not served"},
        {{"run", "--opcua", "host:4840"}, "expected [ADDRESS:]PORT"},
        {{"run", "--opcua", "4840", "--opcua-sessions", "0"}, "expected a whole number 1..200"},
        {{"run", "--opcua-writes"}, "go with --opcua"},
        {{"run", "--opcua", "4840", "--opcua-writes"}, "needs --opcua-users FILE"},
        {{"run", "--opcua", "10.0.0.1:4840"}, "needs --opcua-users FILE"},
    });
}

// The gateway runs as a child process, so the test applies only where child processes aren't
// supported. The options themselves are valid, which is why the host has to be run to see the
// refusal.
TEST(OpcuaOptions, WindowsSaysThereIsNoGatewayAndStartsNothing) {
    if (korvel1::host::ChildProcess::supported()) GTEST_SKIP() << "the gateway runs here";
    const auto result = korvel1::test::run_host({"run", "--opcua", "4840", "--duration", "5"});
    korvel1::test::expect_ended_before_the_plc_ran(result, "--opcua is not available on Windows");
}

} // namespace
