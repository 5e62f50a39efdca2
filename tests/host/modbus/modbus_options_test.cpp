// The Modbus options of run and console, checked before anything starts,
// and the clear refusal of a build that has no Modbus server.
#include <gtest/gtest.h>

#include "cli/options.h"
#include "host/host_process.h"
#include "modbus/modbus_server.h"

namespace {

using korvel1::host::parse_options;

// Checks the option parser and the host program at two levels. The first two tests call
// parse_options directly and look at ok, the error text and the filled-in modbus_settings. The
// last two go through run_host and judge the exit code and the captured output, so they also cover
// how the program reacts to what was parsed.
TEST(ModbusOptions, AddressPortAndLimitsAreRead) {
    // Just a port is given, so the address, the read-only flag and the client limit seen below are
    // the parser's defaults.
    const auto plain = parse_options({"run", "--modbus", "1502"});
    ASSERT_TRUE(plain.ok) << plain.error;
    EXPECT_TRUE(plain.options.modbus);
    EXPECT_EQ(plain.options.modbus_settings.address, "127.0.0.1");
    EXPECT_EQ(plain.options.modbus_settings.port, 1502);
    EXPECT_FALSE(plain.options.modbus_settings.read_only);
    EXPECT_EQ(plain.options.modbus_settings.max_clients, 8u);

    // The ADDRESS:PORT form with each limit set; 500ms has to arrive as the plain number 500 in
    // idle_timeout_ms.
    const auto wide = parse_options({"console", "--modbus", "0.0.0.0:502", "--modbus-read-only",
                                     "--modbus-clients", "3", "--modbus-idle-timeout", "500ms"});
    ASSERT_TRUE(wide.ok) << wide.error;
    EXPECT_EQ(wide.options.modbus_settings.address, "0.0.0.0");
    EXPECT_EQ(wide.options.modbus_settings.port, 502);
    EXPECT_TRUE(wide.options.modbus_settings.read_only);
    EXPECT_EQ(wide.options.modbus_settings.max_clients, 3u);
    EXPECT_EQ(wide.options.modbus_settings.idle_timeout_ms, 500);
}

TEST(ModbusOptions, BadValuesAreExplained) {
    // 65536 is one above the highest 16-bit port, 10.0.0 has three parts instead of four, and 256
    // does not fit an address byte. A host name is refused too, and the last row gives a Modbus
    // limit without --modbus itself.
    const struct {
        std::vector<std::string> arguments;
        const char *message;
    } cases[] = {
        {{"run", "--modbus", "65536"}, "expected [ADDRESS:]PORT"},
        {{"run", "--modbus", "localhost:502"}, "expected [ADDRESS:]PORT"},
        {{"run", "--modbus", "10.0.0:502"}, "expected [ADDRESS:]PORT"},
        {{"run", "--modbus", "10.0.0.256:502"}, "expected [ADDRESS:]PORT"},
        {{"run", "--modbus"}, "--modbus needs a value"},
        {{"run", "--modbus", "502", "--modbus-clients", "0"}, "expected a whole number 1..64"},
        {{"run", "--modbus", "502", "--modbus-idle-timeout", "soon"},
         "--modbus-idle-timeout 'soon'"},
        {{"run", "--modbus-read-only"}, "go with --modbus"},
    };
    for (const auto &c : cases) {
        const auto parsed = parse_options(c.arguments);
        EXPECT_FALSE(parsed.ok) << c.message;
        // A substring is searched, so the full error may say more than the row does.
        EXPECT_NE(parsed.error.find(c.message), std::string::npos) << parsed.error;
    }
}

TEST(ModbusOptions, ABuildWithoutAServerSaysSoAndStartsNothing) {
    // The refusal can be seen only where available() is false; other builds skip the test.
    if (korvel1::host::ModbusServer::available()) GTEST_SKIP() << "this build has a Modbus server";
    const auto result = korvel1::test::run_host({"run", "--modbus", "1502", "--duration", "5"});
    EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
    EXPECT_NE(result.err.find(korvel1::host::kNoModbusMessage), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("stopped"), std::string::npos) << "the PLC never ran: " << result.out;
}

TEST(ModbusOptions, TheMapIsPrinted) {
    const auto result = korvel1::test::run_host({"modbus-map"});
    EXPECT_EQ(result.exit_code, 0);
    // Rows are matched with their exact column spacing, so a change to the table's layout has to
    // be made here as well.
    for (const char *row : {"coil                  13  IN13", "discrete input         7  OUT07",
                            "discrete input        17  STEP8", "holding register       1  INW1",
                            "input register         1  OUTW1"})
        EXPECT_NE(result.out.find(row), std::string::npos) << row << "\n" << result.out;
}

} // namespace
