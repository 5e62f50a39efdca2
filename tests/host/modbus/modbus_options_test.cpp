// The Modbus options of run and console, checked before anything starts,
// and the clear refusal of a build that has no Modbus server.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/options.h"
#include "host/host_process.h"
#include "host/option_checks.h"
#include "modbus/modbus_server.h"

namespace {

using korvel1::host::parse_options;

// Each command line here goes through parse_options alone, so no host process is started. ok is
// asserted before the fields are read, so a refused line reports its error text and not a row of
// wrong values.
TEST(ModbusOptions, AddressPortAndLimitsAreRead) {
    const auto plain = parse_options({"run", "--modbus", "1502"});
    ASSERT_TRUE(plain.ok) << plain.error;
    EXPECT_TRUE(plain.options.modbus);
    EXPECT_EQ(plain.options.modbus_settings.address, "127.0.0.1");
    EXPECT_EQ(plain.options.modbus_settings.port, 1502);
    EXPECT_FALSE(plain.options.modbus_settings.read_only);
    EXPECT_EQ(plain.options.modbus_settings.max_clients, 8u);

    // The values differ from the defaults checked above (8 clients, not read-only), so an option
    // that was parsed but not stored would show.
    const auto wide = parse_options({"console", "--modbus", "0.0.0.0:502", "--modbus-read-only",
                                     "--modbus-clients", "3", "--modbus-idle-timeout", "500ms"});
    ASSERT_TRUE(wide.ok) << wide.error;
    EXPECT_EQ(wide.options.modbus_settings.address, "0.0.0.0");
    EXPECT_EQ(wide.options.modbus_settings.port, 502);
    EXPECT_TRUE(wide.options.modbus_settings.read_only);
    EXPECT_EQ(wide.options.modbus_settings.max_clients, 3u);
    EXPECT_EQ(wide.options.modbus_settings.idle_timeout_ms, 500);

    // The serial option must not switch the TCP server on. A device without a suffix gets 19200
    // baud, 8E1 and unit 1.
    const auto serial = parse_options({"run", "--modbus-rtu", "/dev/ttyUSB0"});
    ASSERT_TRUE(serial.ok) << serial.error;
    EXPECT_FALSE(serial.options.modbus);
    const auto &rtu = serial.options.modbus_rtu_settings;
    EXPECT_TRUE(serial.options.modbus_rtu);
    EXPECT_EQ(rtu.device, "/dev/ttyUSB0");
    EXPECT_EQ(rtu.baud, 19200u);
    EXPECT_EQ(rtu.data_bits, 8);
    EXPECT_EQ(rtu.parity, 'E');
    EXPECT_EQ(rtu.stop_bits, 1);
    EXPECT_EQ(rtu.unit, 1);
    // Port 0 is accepted. The suffix 7o2 splits into 7 data bits, parity and 2 stop bits, and the
    // lower-case o is stored as 'O'. Unit 247 is the top of the allowed range.
    const auto both = parse_options(
        {"run", "--modbus", "0", "--modbus-rtu", "/dev/ttyS1:115200:7o2", "--modbus-unit", "247"});
    ASSERT_TRUE(both.ok) << both.error;
    EXPECT_TRUE(both.options.modbus && both.options.modbus_rtu);
    EXPECT_EQ(both.options.modbus_rtu_settings.baud, 115200u);
    EXPECT_EQ(both.options.modbus_rtu_settings.data_bits, 7);
    EXPECT_EQ(both.options.modbus_rtu_settings.parity, 'O');
    EXPECT_EQ(both.options.modbus_rtu_settings.stop_bits, 2);
    EXPECT_EQ(both.options.modbus_rtu_settings.unit, 247);
}

TEST(ModbusOptions, BadValuesAreExplained) {
    // Several values sit just past a limit: 65536 is one more than a 16-bit port can hold, 256 one
    // more than an address byte, and units 0 and 248 lie on either side of 1..247. Host names such
    // as localhost are refused too.
    korvel1::test::expect_refused({
        {{"run", "--modbus", "65536"}, "expected [ADDRESS:]PORT"},
        {{"run", "--modbus", "localhost:502"}, "expected [ADDRESS:]PORT"},
        {{"run", "--modbus", "10.0.0:502"}, "expected [ADDRESS:]PORT"},
        {{"run", "--modbus", "10.0.0.256:502"}, "expected [ADDRESS:]PORT"},
        {{"run", "--modbus"}, "--modbus needs a value"},
        {{"run", "--modbus", "502", "--modbus-clients", "0"}, "expected a whole number 1..64"},
        {{"run", "--modbus", "502", "--modbus-idle-timeout", "soon"},
         "--modbus-idle-timeout 'soon'"},
        {{"run", "--modbus-read-only"}, "go with --modbus"},
        {{"run", "--modbus-unit", "3"}, "--modbus-unit goes with --modbus-rtu"},
        {{"run", "--modbus-rtu", "/dev/null", "--modbus-unit", "0"},
         "expected a whole number 1..247"},
        {{"run", "--modbus-rtu", "/dev/null", "--modbus-unit", "248"},
         "expected a whole number 1..247"},
        {{"run", "--modbus-rtu", ""}, "expected DEVICE[:BAUD[:DATA PARITY STOP]]"},
        {{"run", "--modbus-rtu", "/dev/ttyS0:fast"}, "expected DEVICE[:BAUD"},
        {{"run", "--modbus-rtu", "/dev/ttyS0:9600:8X1"}, "expected DEVICE[:BAUD"},
        {{"run", "--modbus-rtu", "/dev/ttyS0:9600:9N1"}, "expected DEVICE[:BAUD"},
        {{"run", "--modbus-rtu", "/dev/ttyS0:9600:8N3"}, "expected DEVICE[:BAUD"},
    });
}

TEST(ModbusOptions, ABuildWithoutAServerSaysSoAndStartsNothing) {
    if (korvel1::host::ModbusServer::available()) GTEST_SKIP() << "this build has a Modbus server";
    const auto result = korvel1::test::run_host({"run", "--modbus", "1502", "--duration", "5"});
    korvel1::test::expect_ended_before_the_plc_ran(result, korvel1::host::kNoModbusMessage);
}

TEST(ModbusOptions, TheMapIsPrintedInItsOwnFormatAndAsJson) {
    const auto result = korvel1::test::run_host({"modbus-map"});
    EXPECT_EQ(result.exit_code, 0);
    // The rows are matched as substrings with their padding, so a change of column width fails
    // here.
    for (const char *row :
         {"coil        13  IN13 ", "discrete     7  OUT07 ", "discrete    17  STEP8 ",
          "holding      1  INW1 ", "input        1  OUTW1 ",
          "input        2  tick                low-word-first"})
        EXPECT_NE(result.out.find(row), std::string::npos) << row << "\n" << result.out;
    // A user starts from it: the printed map is a map file.
    std::ofstream("printed.map") << result.out;
    // The temporary stream above is closed at the end of its statement, so the file is complete
    // before the host reads it.
    const auto again = korvel1::test::run_host({"modbus-map", "--modbus-map", "printed.map"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, result.out);
    const auto json = korvel1::test::run_host({"modbus-map", "--json"});
    EXPECT_EQ(json.exit_code, 0);
    // With exceptions turned off, bad JSON gives a discarded value, which fails is_array() and
    // prints the output.
    const nlohmann::json entries = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(entries.is_array()) << json.out;
    // 14 coils, 18 discrete inputs, 2 holding registers and 3 input entries make 37; the tick
    // fills two registers but counts once.
    EXPECT_EQ(entries.size(), 37u);
    // Coils come first and start at address 0, so index 13 is coil 13.
    EXPECT_EQ(entries[13]["name"], "IN13");
    EXPECT_EQ(entries[13]["writable"], true);
}

TEST(ModbusOptions, ABadMapEndsTheCommandLineWithItsLineBeforeThePlcStarts) {
    std::ofstream("bad.map") << "coil 0 IN00\n# outputs\ncoil 1 OUT01\n";
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"run", "--modbus", "0", "--modbus-map", "bad.map", "--duration",
                                   "5"},
          {"modbus-map", "--modbus-map", "bad.map"}}) {
        const auto result = korvel1::test::run_host(arguments);
        // A bad map gives exit code 2, while a serial line that cannot be opened gives 1.
        EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
        EXPECT_NE(result.err.find("bad.map:3: OUT01 is computed by the program"), std::string::npos)
            << result.err;
        EXPECT_EQ(result.out.find("stopped"), std::string::npos) << result.out;
    }
    // This map is valid, so the refusal comes from the missing server option alone.
    std::ofstream("good.map") << "coil 0 IN00\n";
    const auto missing = korvel1::test::run_host({"run", "--modbus-map", "good.map"});
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_NE(missing.err.find("--modbus-read-only and --modbus-map go with --modbus or "
                               "--modbus-rtu"),
              std::string::npos)
        << missing.err;
}

} // namespace
