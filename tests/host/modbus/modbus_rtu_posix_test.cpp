// korvel1-host's Modbus RTU server end to end on a pseudo-terminal pair
// made by socat: the host serves one end, the masters talk on the other.
// Masters nobody here wrote (mbpoll -m rtu, pymodbus's serial client) drive
// the sequence controller; a master of this test sends frames for other
// units, broadcasts, bad CRCs and garbage, and the server must keep to the
// line's rules and keep serving.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/host_process.h"
#include "serving_host.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/test_paths.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using korvel1::test::CommandResult;
using korvel1::test::contains;
using korvel1::test::run_command;

// A pty pair in the test's directory: ./plc-end for the host, ./master-end
// for the masters. socat ends with the fixture.
class PtyPair {
  public:
    PtyPair()
        : socat_("/usr/bin/socat",
                 {"pty,raw,echo=0,link=plc-end", "pty,raw,echo=0,link=master-end"}) {
        korvel1::test::eventually([this] { return ready(); }, 5s, 10ms);
    }
    ~PtyPair() { socat_.kill(); }
    bool ready() const {
        return std::filesystem::exists("plc-end") && std::filesystem::exists("master-end");
    }

  private:
    korvel1::test::ChildProcess socat_;
};

// The host serving RTU at 115200 8N1 on ./plc-end, stopped at the end.
class RtuHost : public korvel1::test::ServingHost {
  public:
    explicit RtuHost(std::vector<std::string> arguments)
        : ServingHost(std::move(arguments),
                      {"--modbus-rtu", "plc-end:115200:8N1", "--duration", "120"}) {
        serving_ =
            process().wait_for_output("serving Modbus RTU on plc-end at 115200 8N1 as unit 1", 20s);
    }
    bool serving() const { return serving_; }

  private:
    bool serving_ = false;
};

std::string mbpoll(const std::string &arguments) {
    return "mbpoll -m rtu -b 115200 -d 8 -P none -s 1 -a 1 -0 -1 -o 1 " + arguments + " master-end";
}

std::string mbpoll_write(const std::string &arguments, const std::string &values) {
    return mbpoll(arguments) + " " + values;
}

int mbpoll_value(const std::string &output, int reference) {
    const std::string key = "[" + std::to_string(reference) + "]:";
    const size_t at = output.find(key);
    return at == std::string::npos ? -1 : std::atoi(output.c_str() + at + key.size());
}

bool mbpoll_until(const std::string &table, int reference, int wanted) {
    return korvel1::test::eventually(
        [&] {
            const CommandResult read =
                run_command(mbpoll(table + " -r " + std::to_string(reference)));
            return mbpoll_value(read.output, reference) == wanted;
        },
        10s, 50ms);
}

nlohmann::json summary_of(const std::string &out) {
    const size_t last = out.rfind('\n', out.size() - 2);
    return nlohmann::json::parse(out.substr(last == std::string::npos ? 0 : last + 1), nullptr,
                                 false);
}

TEST(ModbusRtu, MbpollAndPymodbusDriveTheSequenceControllerOverTheSerialLine) {
    PtyPair line;
    ASSERT_TRUE(line.ready());
    RtuHost host({"run", "--plain"});
    ASSERT_TRUE(host.serving()) << host.process().output_so_far();
    EXPECT_EQ(run_command(mbpoll_write("-t 0 -r 13", "1")).exit_code, 0);
    EXPECT_TRUE(mbpoll_until("-t 0", 13, 1)) << "IN13 reads back";
    const CommandResult outside = run_command(mbpoll_write("-t 0 -r 14", "1"));
    EXPECT_NE(outside.exit_code, 0);
    EXPECT_TRUE(contains(outside.output, "Illegal data address")) << outside.output;
    // pymodbus's serial client after mbpoll on the same line.
    const CommandResult client =
        run_command("/usr/bin/python3 " + korvel1::test::source_dir() +
                    "/tests/host/modbus/pymodbus_client.py rtu:master-end sequence");
    EXPECT_EQ(client.exit_code, 0) << client.output;
    EXPECT_FALSE(contains(client.output, "FAILED")) << client.output;
    const auto result = host.finish();
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    // Shown as a TCP write is: set over Modbus.
    EXPECT_TRUE(contains(result.out, "IN13 = TRUE  (set over Modbus)")) << result.out;
    EXPECT_TRUE(contains(result.out, "INW1 = 4321  (set over Modbus)")) << result.out;
    EXPECT_TRUE(contains(result.out, "modbus rtu: ")) << result.out;
}

// The master of this test: raw frames on the line.
class RawMaster {
  public:
    RawMaster() : fd_(open("master-end", O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        termios t{};
        if (fd_ >= 0 && tcgetattr(fd_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd_, TCSANOW, &t);
        }
    }
    ~RawMaster() {
        if (fd_ >= 0) close(fd_);
    }
    bool opened() const { return fd_ >= 0; }

    static Bytes with_crc(Bytes frame) {
        uint16_t crc = 0xFFFF;
        for (uint8_t byte : frame) {
            crc ^= byte;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
        }
        frame.push_back(static_cast<uint8_t>(crc & 0xFF));
        frame.push_back(static_cast<uint8_t>(crc >> 8));
        return frame;
    }
    void send(const Bytes &bytes) {
        EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What arrives until the line has been silent for quiet.
    Bytes receive(std::chrono::milliseconds quiet) {
        Bytes got;
        for (;;) {
            pollfd waiting{fd_, POLLIN, 0};
            if (poll(&waiting, 1, static_cast<int>(quiet.count())) <= 0) return got;
            uint8_t buffer[256];
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0) return got;
            got.insert(got.end(), buffer, buffer + n);
        }
    }
    // Asks unit 1 for coil `coil` until it answers: a frame the server
    // dropped may leave its flush to swallow the next one. The coil's value,
    // -1 when it never answered.
    int read_coil(uint16_t coil) {
        const Bytes ask = with_crc(
            {0x01, 0x01, static_cast<uint8_t>(coil >> 8), static_cast<uint8_t>(coil), 0, 1});
        for (int attempt = 0; attempt < 20; ++attempt) {
            send(ask);
            const Bytes reply = receive(300ms);
            if (reply.size() == 6 && reply == with_crc({0x01, 0x01, 0x01, reply[3]}))
                return reply[3];
        }
        return -1;
    }

  private:
    int fd_;
};

TEST(ModbusRtu, OtherUnitsBadCrcsAndGarbageAreDroppedAndBroadcastWritesAppliedSilently) {
    PtyPair line;
    ASSERT_TRUE(line.ready());
    RtuHost host({"run", "--json"});
    ASSERT_TRUE(host.serving()) << host.process().output_so_far();
    RawMaster master;
    ASSERT_TRUE(master.opened());
    ASSERT_EQ(master.read_coil(8), 0) << "the server answers unit 1";

    const Bytes write_in08 = RawMaster::with_crc({0x01, 0x05, 0x00, 0x08, 0xFF, 0x00});
    Bytes bad_crc = write_in08;
    bad_crc.back() ^= 0x5A;
    const struct {
        const char *what;
        Bytes frame;
    } dropped[] = {
        {"write IN08 for unit 2", RawMaster::with_crc({0x02, 0x05, 0x00, 0x08, 0xFF, 0x00})},
        {"write IN08 for unit 247", RawMaster::with_crc({0xF7, 0x05, 0x00, 0x08, 0xFF, 0x00})},
        {"write IN08 with a bad CRC", bad_crc},
        {"garbage", {0x01, 0x66, 0x13, 0x37, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0xFF}},
        {"a cut-off frame", {0x01, 0x0F, 0x00, 0x08}},
        {"broadcast read", RawMaster::with_crc({0x00, 0x01, 0x00, 0x00, 0x00, 0x0E})},
    };
    for (const auto &d : dropped) {
        SCOPED_TRACE(d.what);
        master.send(d.frame);
        EXPECT_TRUE(master.receive(300ms).empty()) << "no answer";
        EXPECT_EQ(master.read_coil(8), 0) << "still serving, IN08 untouched";
    }
    // A broadcast write: applied, never answered.
    master.send(RawMaster::with_crc({0x00, 0x05, 0x00, 0x09, 0xFF, 0x00}));
    EXPECT_TRUE(master.receive(300ms).empty());
    int in09 = -1;
    for (int attempt = 0; attempt < 50 && in09 != 1; ++attempt)
        in09 = master.read_coil(9);
    EXPECT_EQ(in09, 1) << "the broadcast wrote IN09";
    // The code of an exception reply is no request: "illegal function"
    // under the byte as it came, not wrapped into 0x01's answer.
    master.send(RawMaster::with_crc({0x01, 0x81}));
    EXPECT_EQ(master.receive(300ms), RawMaster::with_crc({0x01, 0x81, 0x01}));

    const auto result = host.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const nlohmann::json summary = summary_of(result.out);
    ASSERT_TRUE(summary.is_object()) << result.out;
    const nlohmann::json &rtu = summary["modbus_rtu"];
    ASSERT_TRUE(rtu.is_object()) << summary.dump();
    EXPECT_GE(rtu["other_units"].get<uint64_t>(), 2u) << rtu.dump();
    EXPECT_GE(rtu["bad_crc"].get<uint64_t>(), 1u) << rtu.dump();
    EXPECT_GE(rtu["broadcasts"].get<uint64_t>(), 2u) << rtu.dump();
    EXPECT_GE(rtu["answered"].get<uint64_t>(), 8u) << rtu.dump();
    EXPECT_FALSE(summary.contains("modbus")) << "no TCP server was asked for";
    // Every change line of IN08 says FALSE; IN09's last says TRUE.
    size_t in08_lines = 0;
    bool in09_true = false;
    nlohmann::json in09_by;
    for (size_t at = 0; at < result.out.size();) {
        const size_t end = std::min(result.out.find('\n', at), result.out.size());
        const nlohmann::json change =
            nlohmann::json::parse(result.out.substr(at, end - at), nullptr, false);
        at = end + 1;
        if (!change.is_object() || !change.contains("name")) continue;
        if (change["name"] == "IN08") {
            ++in08_lines;
            EXPECT_EQ(change["value"], false) << change.dump();
        }
        if (change["name"] == "IN09") in09_true = change["value"] == true;
        // The holder of an RTU write, as of a TCP one.
        if (change["name"] == "IN09" && change["type"] == "set") in09_by = change["by"];
    }
    EXPECT_GE(in08_lines, 1u);
    EXPECT_TRUE(in09_true);
    EXPECT_EQ(in09_by, "Modbus");
}

TEST(ModbusRtu, RunsBesideTheTcpServerOnTheSameInputs) {
    PtyPair line;
    ASSERT_TRUE(line.ready());
    RtuHost host({"run", "--plain", "--modbus", "0"});
    ASSERT_TRUE(host.serving()) << host.process().output_so_far();
    const std::string marker = "serving Modbus TCP on 127.0.0.1:";
    ASSERT_TRUE(host.process().wait_for_output(marker, 20s));
    const std::string out = host.process().output_so_far();
    const std::string port =
        std::to_string(std::stoi(out.substr(out.find(marker) + marker.size())));
    EXPECT_EQ(run_command(mbpoll_write("-t 4 -r 0", "1234")).exit_code, 0);
    const bool seen_over_tcp = korvel1::test::eventually(
        [&] {
            const CommandResult read =
                run_command("mbpoll -m tcp -0 -1 -o 2 -p " + port + " -t 4 -r 0 127.0.0.1");
            return mbpoll_value(read.output, 0) == 1234;
        },
        10s, 50ms);
    EXPECT_TRUE(seen_over_tcp) << "written over RTU, read over TCP";
    const auto result = host.finish();
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "INW0 = 1234  (set over Modbus)")) << result.out;
    EXPECT_TRUE(contains(result.out, "\nmodbus: ")) << result.out;
    EXPECT_TRUE(contains(result.out, "\nmodbus rtu: ")) << result.out;
}

TEST(ModbusRtu, ALineThatCannotBeOpenedEndsTheRunBeforeThePlcStarts) {
    const auto result =
        korvel1::test::run_host({"run", "--modbus-rtu", "no-such-tty", "--duration", "5"});
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_TRUE(contains(result.err, "cannot open no-such-tty for Modbus RTU")) << result.err;
    EXPECT_FALSE(contains(result.out, "stopped")) << result.out;
}

} // namespace
