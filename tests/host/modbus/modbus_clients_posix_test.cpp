// korvel1-host's Modbus server end to end with two clients nobody here
// wrote: mbpoll and the pymodbus client (Debian's, under /usr/bin/python3).
// Each test starts the host on a free loopback port, reads the port from
// its output, drives the sequence controller over Modbus and stops it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/host_process.h"
#include "modbus_frames.h"
#include "serving_host.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/test_paths.h"

namespace {

using namespace std::chrono_literals;
using korvel1::test::CommandResult;
using korvel1::test::contains;
using korvel1::test::run_command;

// The host with a Modbus server on a free port, stopped at the end.
class ServedHost : public korvel1::test::ServingHost {
  public:
    explicit ServedHost(std::vector<std::string> arguments)
        : ServingHost(std::move(arguments), {"--modbus", "0", "--plain", "--duration", "120"}) {
        const std::string marker = "serving Modbus TCP on 127.0.0.1:";
        if (!process().wait_for_output(marker, 20s)) return;
        const std::string out = process().output_so_far();
        port_ = std::stoi(out.substr(out.find(marker) + marker.size()));
    }

    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }

  private:
    int port_ = 0;
};

std::string mbpoll(const ServedHost &host, const std::string &arguments) {
    return "mbpoll -m tcp -0 -1 -o 2 -p " + host.port_text() + " " + arguments;
}

// The value mbpoll printed for one reference ("[7]: \t1"), -1 when none.
int mbpoll_value(const std::string &output, int reference) {
    const std::regex line("\\[" + std::to_string(reference) + "\\]:\\s+(-?[0-9]+)");
    std::smatch match;
    return std::regex_search(output, match, line) ? std::stoi(match[1]) : -1;
}

// Polls with mbpoll until the reference reads wanted; false after 10 s.
bool mbpoll_until(const ServedHost &host, const std::string &table, int reference, int wanted) {
    return korvel1::test::eventually(
        [&] {
            const CommandResult read = run_command(
                mbpoll(host, table + " -r " + std::to_string(reference) + " 127.0.0.1"));
            return mbpoll_value(read.output, reference) == wanted;
        },
        10s, 50ms);
}

std::string mbpoll_answer(const ServedHost &host, const std::string &arguments, int first);

std::string pymodbus(const ServedHost &host, const std::string &arguments) {
    return "/usr/bin/python3 " + korvel1::test::source_dir() +
           "/tests/host/modbus/pymodbus_client.py " + host.port_text() + " " + arguments;
}

TEST(ModbusClients, MbpollDrivesTheSequenceControllerThroughTheMap) {
    ServedHost host({"run"});
    ASSERT_GT(host.port(), 0) << host.process().output_so_far();
    // IN13, IN08, IN09 TRUE: automatic mode, ready.
    EXPECT_EQ(run_command(mbpoll(host, "-t 0 -r 13 127.0.0.1 1")).exit_code, 0);
    EXPECT_EQ(run_command(mbpoll(host, "-t 0 -r 8 127.0.0.1 1 1")).exit_code, 0);
    EXPECT_TRUE(mbpoll_until(host, "-t 1", 7, 1)) << "OUT07";
    EXPECT_TRUE(mbpoll_until(host, "-t 0", 13, 1)) << "IN13 reads back";
    // A pulse on IN12 starts the cycle: OUT08.
    EXPECT_EQ(run_command(mbpoll(host, "-t 0 -r 12 127.0.0.1 1")).exit_code, 0);
    EXPECT_TRUE(mbpoll_until(host, "-t 1", 8, 1)) << "OUT08";
    EXPECT_EQ(run_command(mbpoll(host, "-t 0 -r 12 127.0.0.1 0")).exit_code, 0);
    // A holding register reads back, and the program copies it to OUTW0.
    EXPECT_EQ(run_command(mbpoll(host, "-t 4 -r 0 127.0.0.1 2024")).exit_code, 0);
    EXPECT_TRUE(mbpoll_until(host, "-t 4", 0, 2024));
    EXPECT_TRUE(mbpoll_until(host, "-t 3", 0, 2024)) << "OUTW0";
    // Outside the map: refused, and nothing changed.
    const CommandResult outside = run_command(mbpoll(host, "-t 0 -r 14 127.0.0.1 1"));
    EXPECT_NE(outside.exit_code, 0);
    EXPECT_TRUE(contains(outside.output, "Illegal data address")) << outside.output;
    const CommandResult coils = run_command(mbpoll(host, "-t 0 -r 0 -c 14 127.0.0.1"));
    for (int coil = 0; coil < 14; ++coil)
        EXPECT_EQ(mbpoll_value(coils.output, coil), coil == 8 || coil == 9 || coil == 13 ? 1 : 0)
            << coil;

    const auto result = host.finish();
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "IN13 = TRUE  (set over Modbus)")) << result.out;
    EXPECT_TRUE(contains(result.out, "OUT08 = TRUE")) << result.out;
    EXPECT_TRUE(contains(result.out, "modbus: ")) << result.out;
}

TEST(ModbusClients, AMapFilePlacesAnyVariableAndTheCycleFiguresWhereTheSiteWantsThem) {
    std::ofstream("site.map") << "# the site's register plan\n"
                                 "holding 100 INW0\n"
                                 "holding 101 OUTW1 read-only\n"
                                 "input 40 OUTW0\n"
                                 "input 0 cycles_run\n"
                                 "input 2 tick low-word-first\n"
                                 "input 10 TON0.PT\n"
                                 "coil 200 IN13\n";
    ServedHost host({"run", "--modbus-map", "site.map"});
    ASSERT_GT(host.port(), 0) << host.process().output_so_far();
    EXPECT_EQ(run_command(mbpoll(host, "-t 4 -r 100 127.0.0.1 777")).exit_code, 0);
    EXPECT_TRUE(mbpoll_until(host, "-t 3", 40, 777)) << "OUTW0 follows INW0";
    EXPECT_EQ(run_command(mbpoll(host, "-t 0 -r 200 127.0.0.1 1")).exit_code, 0);
    EXPECT_TRUE(mbpoll_until(host, "-t 0", 200, 1));
    // A gap and a read-only entry inside the table: read as they are, never written.
    for (const char *write :
         {"-t 4 -r 0 127.0.0.1 5", "-t 4 -r 101 127.0.0.1 5", "-t 4 -r 100 127.0.0.1 1 2"}) {
        const CommandResult refused = run_command(mbpoll(host, write));
        EXPECT_NE(refused.exit_code, 0) << write;
        EXPECT_TRUE(contains(refused.output, "Illegal data address")) << refused.output;
    }
    EXPECT_TRUE(mbpoll_until(host, "-t 4", 100, 777)) << "the refused pair wrote nothing";
    // Cycles run, counted in two registers, high word first; they advance.
    const std::string first = mbpoll_answer(host, "-t 3 -r 0 -c 2 127.0.0.1", 0);
    const std::string later = mbpoll_answer(host, "-t 3 -r 0 -c 2 127.0.0.1", 0);
    const int64_t run_first = (int64_t{mbpoll_value(first, 0)} << 16) + mbpoll_value(first, 1);
    const int64_t run_later = (int64_t{mbpoll_value(later, 0)} << 16) + mbpoll_value(later, 1);
    EXPECT_GT(run_first, 0) << first;
    EXPECT_GE(run_later, run_first) << later;
    const auto result = host.finish();
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "INW0 = 777  (set over Modbus)")) << result.out;
}

TEST(ModbusClients, PymodbusDrivesTheSequenceControllerThroughTheMap) {
    ServedHost host({"run"});
    ASSERT_GT(host.port(), 0) << host.process().output_so_far();
    const CommandResult client = run_command(pymodbus(host, "sequence"));
    EXPECT_EQ(client.exit_code, 0) << client.output;
    EXPECT_FALSE(contains(client.output, "FAILED")) << client.output;
    const auto result = host.finish();
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "INW1 = 4321  (set over Modbus)")) << result.out;
}

TEST(ModbusClients, MaskWritesWorkOnTheLatestAcceptedValueWithinOneCycle) {
    // Cycles of 700 ms: every write of the client lands within one or two.
    ServedHost host({"run", "--tick-ms", "700"});
    ASSERT_GT(host.port(), 0) << host.process().output_so_far();
    ASSERT_TRUE(mbpoll_until(host, "-t 0", 9, 0)) << "the first cycle";
    const CommandResult client = run_command(pymodbus(host, "masks"));
    EXPECT_EQ(client.exit_code, 0) << client.output;
    const auto result = host.finish();
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

TEST(ModbusClients, AStoppedPlcIsAnsweredBusyAndServedAgainOnceStarted) {
    ServedHost host({"console"});
    ASSERT_GT(host.port(), 0) << host.process().output_so_far();
    EXPECT_TRUE(mbpoll_until(host, "-t 0", 9, 0));
    host.process().write_input("plc stop\n");
    ASSERT_TRUE(host.process().wait_for_output("plc: stopped after tick", 10s))
        << host.process().output_so_far();
    const CommandResult stopped = run_command(pymodbus(host, "busy"));
    EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
    host.process().write_input("plc start\n");
    EXPECT_TRUE(mbpoll_until(host, "-t 0", 9, 0)) << host.process().output_so_far();
    host.process().write_input("stop\n");
    const auto result = host.finish();
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

TEST(ModbusClients, AReadOnlyServerRefusesEveryWriteOfBothClients) {
    ServedHost host({"run", "--modbus-read-only"});
    ASSERT_GT(host.port(), 0) << host.process().output_so_far();
    const CommandResult client = run_command(pymodbus(host, "read-only"));
    EXPECT_EQ(client.exit_code, 0) << client.output;
    const CommandResult write = run_command(mbpoll(host, "-t 0 -r 8 127.0.0.1 1"));
    EXPECT_NE(write.exit_code, 0);
    EXPECT_TRUE(contains(write.output, "Illegal function")) << write.output;
    EXPECT_TRUE(mbpoll_until(host, "-t 0", 8, 0));
    const auto result = host.finish();
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "(read-only)")) << result.out;
    EXPECT_FALSE(contains(result.out, "set over Modbus")) << result.out;
}

// --json: the server's counts are an object of the summary, as the line
// "modbus: ..." has them without it.
TEST(ModbusClients, TheJsonSummaryCarriesTheServersCounts) {
    ServedHost host({"run", "--json"});
    ASSERT_GT(host.port(), 0) << host.process().output_so_far();
    EXPECT_EQ(run_command(mbpoll(host, "-t 1 -r 0 -c 8 127.0.0.1")).exit_code, 0);
    EXPECT_NE(run_command(mbpoll(host, "-t 0 -r 14 127.0.0.1 1")).exit_code, 0);
    const auto result = host.finish();
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    const size_t last = result.out.rfind('\n', result.out.size() - 2);
    const nlohmann::json summary = nlohmann::json::parse(
        result.out.substr(last == std::string::npos ? 0 : last + 1), nullptr, false);
    ASSERT_TRUE(summary.is_object()) << result.out;
    EXPECT_EQ(summary["type"], "summary");
    const nlohmann::json &modbus = summary["modbus"];
    ASSERT_TRUE(modbus.is_object()) << summary.dump();
    EXPECT_GE(modbus["answered"].get<uint64_t>(), 1u) << modbus.dump();
    EXPECT_GE(modbus["refused"].get<uint64_t>(), 1u) << modbus.dump();
    EXPECT_GE(modbus["clients"].get<uint64_t>(), 2u) << modbus.dump();
    for (const char *count : {"malformed", "turned_away", "idle_closed"})
        EXPECT_TRUE(modbus[count].is_number_unsigned()) << count;
    EXPECT_FALSE(summary.contains("web"));
    EXPECT_FALSE(contains(result.out, "\nmodbus: ")) << "no text line beside the JSON";
}

TEST(ModbusClients, AConsoleForceWinsOverAModbusValueWhileItLasts) {
    ServedHost host({"console"});
    ASSERT_GT(host.port(), 0) << host.process().output_so_far();
    EXPECT_EQ(run_command(pymodbus(host, "write-coil 9 1")).exit_code, 0);
    EXPECT_TRUE(mbpoll_until(host, "-t 0", 9, 1));
    host.process().write_input("force IN09=FALSE\nshow IN09\n");
    EXPECT_TRUE(host.process().wait_for_output("IN09 = FALSE  (forced over its Modbus value)", 10s))
        << host.process().output_so_far();
    EXPECT_TRUE(mbpoll_until(host, "-t 0", 9, 0)) << "the force wins";
    // A Modbus write under the force waits for its release.
    EXPECT_EQ(run_command(pymodbus(host, "write-coil 9 1")).exit_code, 0);
    EXPECT_TRUE(mbpoll_until(host, "-t 0", 9, 0));
    host.process().write_input("release IN09\nshow IN09\n");
    EXPECT_TRUE(host.process().wait_for_output("IN09 = TRUE  (set over Modbus)", 10s))
        << host.process().output_so_far();
    EXPECT_TRUE(mbpoll_until(host, "-t 0", 9, 1));
    host.process().write_input("stop\n");
    const auto result = host.finish();
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

TEST(ModbusClients, TheForcesListNamesEveryHolderWithSinceWhen) {
    // One hold of each kind of holder: the command line, a scenario, the
    // console, a Modbus client (a set value) and the web monitor.
    std::ofstream("hold.scn") << "at 0 ms: force IN09=TRUE\n";
    std::ofstream("token.txt") << "commission-token-0123456789\n";
    ServedHost host({"console", "--force", "IN08=TRUE", "--scenario", "hold.scn", "--http", "0",
                     "--http-token-file", "token.txt"});
    ASSERT_GT(host.port(), 0) << host.process().output_so_far();
    const std::string serving = "serving the monitor on http://127.0.0.1:";
    ASSERT_TRUE(host.process().wait_for_output(serving, 20s)) << host.process().output_so_far();
    const std::string out = host.process().output_so_far();
    const std::string web_port =
        std::to_string(std::stoi(out.substr(out.find(serving) + serving.size())));
    EXPECT_EQ(run_command(pymodbus(host, "write-coil 12 1")).exit_code, 0);
    EXPECT_TRUE(mbpoll_until(host, "-t 0", 12, 1));
    const CommandResult web =
        run_command("curl -s -X POST -H 'X-Korvel1-Token: commission-token-0123456789' -H "
                    "'Content-Type: application/json' -d '{\"name\": \"IN10\", \"value\": true}' "
                    "http://127.0.0.1:" +
                    web_port + "/api/force");
    EXPECT_EQ(web.exit_code, 0) << web.output;
    host.process().write_input("force IN13=TRUE\nforces\n");
    ASSERT_TRUE(host.process().wait_for_output("forces (4 forced, 1 set):", 10s))
        << host.process().output_so_far();
    // Wait for the whole list (its last line) before reading it.
    EXPECT_TRUE(host.process().wait_for_output("  IN12       = TRUE ", 10s));
    const std::string list = host.process().output_so_far();
    for (const char *line : {"  IN08       = TRUE         forced by command line   since ",
                             "  IN09       = TRUE         forced by scenario       since ",
                             "  IN10       = TRUE         forced by web            since ",
                             "  IN13       = TRUE         forced by console        since ",
                             "  IN12       = TRUE         set over Modbus          since "})
        EXPECT_TRUE(contains(list, line)) << line << "\n" << list;
    // Since when: the time in the run and the tick; the later holds came later.
    const std::regex since("  (IN[0-9]+) .* since ([0-9.]+) s \\(tick ([0-9]+)\\)");
    std::map<std::string, std::pair<double, int>> when;
    for (std::sregex_iterator it(list.begin(), list.end(), since), end; it != end; ++it)
        when[(*it)[1]] = {std::stod((*it)[2]), std::stoi((*it)[3])};
    ASSERT_EQ(when.size(), 5u) << list;
    EXPECT_LE(when["IN08"].second, when["IN09"].second);
    for (const char *later : {"IN12", "IN10", "IN13"}) {
        EXPECT_GT(when[later].first, when["IN09"].first) << later;
        EXPECT_GT(when[later].second, when["IN09"].second) << later;
    }
    EXPECT_GE(when["IN13"].second, when["IN10"].second);
    host.process().write_input("stop\n");
    const auto result = host.finish();
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

// mbpoll's output once it read the references from first on; asked again
// while the server turns it away (a slot it has not yet seen freed) or a
// loaded machine is slow to start mbpoll. Empty when it never answered.
std::string mbpoll_answer(const ServedHost &host, const std::string &arguments, int first) {
    std::string answer;
    korvel1::test::eventually(
        [&] {
            const CommandResult read = run_command(mbpoll(host, arguments));
            if (mbpoll_value(read.output, first) < 0) return false;
            answer = read.output;
            return true;
        },
        15s, 100ms);
    return answer;
}

// The connections the server on port still holds open (its side of each,
// established or half closed by the peer), as the kernel lists them.
int server_connections(int port) {
    int held = 0;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const size_t colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            const bool ours = std::stoi(local.substr(colon + 1), nullptr, 16) == port;
            if (ours && (state == "01" || state == "08")) ++held; // ESTABLISHED, CLOSE_WAIT
        }
    }
    return held;
}

// The tick of the cycle the server's values come from (input registers 2, 3).
int64_t served_tick(const ServedHost &host) {
    const std::string read = mbpoll_answer(host, "-t 3 -r 2 -c 2 127.0.0.1", 2);
    const int low = mbpoll_value(read, 2), high = mbpoll_value(read, 3);
    return low < 0 || high < 0 ? -1 : (int64_t{high} << 16) + low;
}

TEST(ModbusClients, BadFramesASilentClientAndOneTooManyChangeNoInputAndCostNoCycle) {
    using korvel1::test::Bytes;
    using korvel1::test::Connection;
    using korvel1::test::modbus_frame;
    ServedHost host({"run", "--modbus-clients", "2"});
    ASSERT_GT(host.port(), 0) << host.process().output_so_far();
    const int64_t first_tick = served_tick(host);
    const auto first_time = std::chrono::steady_clock::now();
    ASSERT_GE(first_tick, 0);
    // mbpoll's connection is over; the server frees its slot as it closes its side.
    ASSERT_TRUE(
        korvel1::test::eventually([&] { return server_connections(host.port()) == 0; }, 10s))
        << server_connections(host.port()) << " connections still open";
    {
        Connection silent(host.port());
        Connection bad(host.port());
        ASSERT_TRUE(silent.connected() && bad.connected());
        Connection surplus(host.port());
        EXPECT_TRUE(surplus.closed_within(5s)) << "a third client beyond --modbus-clients 2";
        // Each would set coils if it were taken for a whole frame.
        const std::vector<Bytes> frames = {
            {0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x01, 0x0F, 0x00, 0x00, 0x00, 0x0E, 0x02, 0xFF},
            {0x00, 0x02, 0x00, 0x07, 0x00, 0x06, 0x01, 0x05, 0x00, 0x08, 0xFF, 0x00},
            {0x00, 0x03, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0x05, 0x00, 0x09, 0xFF, 0x00},
            {0x00, 0x04, 0x00, 0x00, 0x00, 0x01},
            {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x03, 0x01, 0x66, 0x00},
        };
        for (const Bytes &frame : frames) {
            bad.send(frame);
            std::this_thread::sleep_for(100ms);
        }
        // Time for the server to give up on the truncated frames' rest.
        std::this_thread::sleep_for(700ms);
    }
    const std::string coils = mbpoll_answer(host, "-t 0 -r 0 -c 14 127.0.0.1", 0);
    for (int coil = 0; coil < 14; ++coil)
        EXPECT_EQ(mbpoll_value(coils, coil), 0) << "coil " << coil << "\n" << coils;
    const int64_t last_tick = served_tick(host);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - first_time).count();
    // 20 ms cycles; a loose bound that a loaded machine still keeps (a
    // server that held the PLC up would stop the tick altogether).
    ASSERT_GE(last_tick, 0);
    EXPECT_GE(static_cast<double>(last_tick - first_tick), 0.5 * seconds / 0.020)
        << "ticks " << first_tick << " -> " << last_tick << " in " << seconds << " s";
    const auto result = host.finish();
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_FALSE(contains(result.out, "set over Modbus")) << result.out;
    EXPECT_FALSE(contains(result.out, " 0 turned away")) << result.out;
    EXPECT_FALSE(contains(result.out, " 0 malformed frames dropped")) << result.out;
}

TEST(ModbusClients, TheLiveViewInATerminalMarksAnInputSetOverModbus) {
    // A real terminal through script(1); the screen goes to tty.txt. The
    // screen is searched with plain finds: it is long, and std::regex
    // recurses per character.
    const std::string command = "stty rows 30 cols 120; " + korvel1::test::host_program_path() +
                                " run --modbus 0 --duration 6 --trace IN13 IN08";
    korvel1::test::ChildStreams streams;
    streams.stdout_path = "tty.txt";
    streams.stderr_path = "tty-errors.txt";
    korvel1::test::ChildProcess terminal("/usr/bin/script",
                                         {"-q", "-e", "-c", command, "/dev/null"}, streams);
    ASSERT_TRUE(terminal.started());
    const std::string serving = "serving Modbus TCP on 127.0.0.1:";
    std::string screen;
    std::string port;
    korvel1::test::eventually(
        [&] {
            screen = korvel1::test::read_file("tty.txt");
            const size_t at = screen.find(serving);
            if (at == std::string::npos) return false;
            const size_t digits = at + serving.size();
            const size_t end = screen.find_first_not_of("0123456789", digits);
            if (end != std::string::npos && end > digits)
                port = screen.substr(digits, end - digits);
            return !port.empty();
        },
        10s, 50ms);
    ASSERT_FALSE(port.empty()) << screen;
    EXPECT_EQ(run_command("/usr/bin/python3 " + korvel1::test::source_dir() +
                          "/tests/host/modbus/pymodbus_client.py " + port + " write-coil 13 1")
                  .exit_code,
              0);
    korvel1::test::eventually([&] { return terminal.exited(); }, 15s, 50ms);
    EXPECT_EQ(terminal.exit_code(), 0);
    screen = korvel1::test::read_file("tty.txt");
    // The last frame's legend names the inputs held over Modbus: IN13 only.
    const size_t legend = screen.rfind("set over Modbus:");
    ASSERT_NE(legend, std::string::npos)
        << screen.substr(screen.size() > 3000 ? screen.size() - 3000 : 0);
    const std::string line = screen.substr(legend, screen.find('\x1b', legend) - legend);
    EXPECT_NE(line.find("IN13"), std::string::npos) << line;
    EXPECT_EQ(line.find("IN08"), std::string::npos) << "IN08 was not written: " << line;
}

} // namespace
