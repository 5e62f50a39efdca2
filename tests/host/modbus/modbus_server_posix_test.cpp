// The Modbus server over real loopback sockets, against a fixed process
// image: what it answers, what it refuses, what it drops, and that no frame
// writes an input it does not name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "modbus/modbus_server.h"
#include "modbus_frames.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using korvel1::host::InputWrite;
using korvel1::host::ModbusServer;
using korvel1::host::ModbusSettings;
using korvel1::host::ProcessImage;
using korvel1::host::WrittenInputs;
using korvel1::test::Bytes;
using korvel1::test::Connection;
using korvel1::test::read_pdu;
using korvel1::test::reply_pdu;

class FixedPlc : public korvel1::host::ModbusPlc {
  public:
    explicit FixedPlc(bool has_cycle = true)
        : image_(ProcessImage::sized_for(*korvel1::host::ModbusMap::builtin())) {
        image_.sequence = has_cycle ? 7 : 0;
        image_.coils[8] = image_.coils[13] = 1;
        image_.discrete_inputs[7] = 1;
        image_.holding_registers = {0x1234, 0xBEEF};
        image_.input_registers = {0x1234, 0xBEEF, 0x0005, 0x0001};
    }
    ProcessImage image() const override { return image_; }
    void write(const WrittenInputs &written) override {
        std::lock_guard<std::mutex> lock(mutex_);
        writes_.insert(writes_.end(), written.items.begin(), written.items.end());
    }
    // The write reaches the PLC side just after its reply went out.
    std::vector<std::pair<uint32_t, uint16_t>> writes(size_t wanted = 0) const {
        korvel1::test::eventually(
            [&] {
                std::lock_guard<std::mutex> lock(mutex_);
                return writes_.size() >= wanted;
            },
            std::chrono::seconds(2), std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::pair<uint32_t, uint16_t>> out;
        for (const InputWrite &w : writes_)
            out.emplace_back(w.index, w.value);
        return out;
    }

  private:
    ProcessImage image_;
    mutable std::mutex mutex_;
    std::vector<InputWrite> writes_;
};

class ModbusServerTest : public ::testing::Test {
  protected:
    void start(ModbusSettings settings = {}, bool has_cycle = true) {
        // Port 0 lets the system choose a free port, so that tests do not collide; port() tells
        // which one it was.
        settings.port = 0;
        plc_ = std::make_unique<FixedPlc>(has_cycle);
        server_ = std::make_unique<ModbusServer>(settings, *plc_, [this](const std::string &text) {
            std::lock_guard<std::mutex> lock(notes_mutex_);
            notes_.push_back(text);
        });
        std::string error;
        // A failed ASSERT in a helper leaves only the helper: the calling test goes on after
        // start().
        ASSERT_TRUE(server_->start(error)) << error;
    }
    void TearDown() override {
        // The server is null if a test never called start(). stop() can also come a second time
        // here, after a test that stopped the server itself.
        if (server_) server_->stop();
    }
    uint16_t port() const { return server_->port(); }
    size_t notes_containing(const std::string &part) {
        std::lock_guard<std::mutex> lock(notes_mutex_);
        size_t n = 0;
        for (const std::string &note : notes_)
            n += note.find(part) != std::string::npos;
        return n;
    }

    // Members are destroyed in reverse order, so the server goes before the PLC it refers to. The
    // notes and their mutex go before the server, which is why TearDown stops it ahead of that.
    std::unique_ptr<FixedPlc> plc_;
    std::unique_ptr<ModbusServer> server_;
    std::mutex notes_mutex_;
    std::vector<std::string> notes_;
};

TEST_F(ModbusServerTest, AnswersEveryTableFromTheImage) {
    start();
    Connection client(port());
    ASSERT_TRUE(client.connected());
    // Coils 0..13: IN08 and IN13 set -> bytes 0x00, 0x21.
    EXPECT_EQ(reply_pdu(client.ask(read_pdu(0x01, 0, 14), 4)), (Bytes{0x01, 0x02, 0x00, 0x21}));
    EXPECT_EQ(reply_pdu(client.ask(read_pdu(0x02, 7, 1), 3)), (Bytes{0x02, 0x01, 0x01}));
    // 18 bits take three bytes, lowest address in the lowest bit: input 7 is bit 7 of the first
    // byte, 0x80. The second argument of ask is the length of the expected reply PDU, here 5.
    EXPECT_EQ(reply_pdu(client.ask(read_pdu(0x02, 0, 18), 5)),
              (Bytes{0x02, 0x03, 0x80, 0x00, 0x00}));
    EXPECT_EQ(reply_pdu(client.ask(read_pdu(0x03, 0, 2), 6)),
              (Bytes{0x03, 0x04, 0x12, 0x34, 0xBE, 0xEF}));
    EXPECT_EQ(reply_pdu(client.ask(read_pdu(0x04, 0, 4), 10)),
              (Bytes{0x04, 0x08, 0x12, 0x34, 0xBE, 0xEF, 0x00, 0x05, 0x00, 0x01}));
    EXPECT_TRUE(plc_->writes().empty());
}

TEST_F(ModbusServerTest, WritesReportExactlyTheInputsTheyName) {
    start();
    Connection client(port());
    // Write multiple coils 8..9 to TRUE; single coil 12 TRUE; register 1.
    EXPECT_EQ(reply_pdu(client.ask({0x0F, 0x00, 0x08, 0x00, 0x02, 0x01, 0x03}, 5)),
              (Bytes{0x0F, 0x00, 0x08, 0x00, 0x02}));
    EXPECT_EQ(reply_pdu(client.ask({0x05, 0x00, 0x0C, 0xFF, 0x00}, 5)),
              (Bytes{0x05, 0x00, 0x0C, 0xFF, 0x00}));
    EXPECT_EQ(reply_pdu(client.ask({0x06, 0x00, 0x01, 0x00, 0x2A}, 5)),
              (Bytes{0x06, 0x00, 0x01, 0x00, 0x2A}));
    EXPECT_EQ(
        reply_pdu(client.ask({0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x00, 0x07, 0x00, 0x08}, 5)),
        (Bytes{0x10, 0x00, 0x00, 0x00, 0x02}));
    // Mask write on 0x1234: AND 0x00FF, OR 0x0F00 -> 0x0F34.
    EXPECT_EQ(reply_pdu(client.ask({0x16, 0x00, 0x00, 0x00, 0xFF, 0x0F, 0x00}, 7)).size(), 7u);
    // Write-and-read: write register 1 = 9, read both back from the image.
    EXPECT_EQ(reply_pdu(client.ask(
                  {0x17, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x01, 0x02, 0x00, 0x09}, 6)),
              (Bytes{0x17, 0x04, 0x12, 0x34, 0x00, 0x09}));
    // Each pair is an input index and its value: coils keep their number, and holding registers 0
    // and 1 appear as 24 and 25. The mask write gives (0x1234 AND 0x00FF) OR 0x0F00 = 0x0F34,
    // worked out from the image and not from the 7 written just before.
    const std::vector<std::pair<uint32_t, uint16_t>> expected{
        {8, 1}, {9, 1}, {12, 1}, {25, 42}, {24, 7}, {25, 8}, {24, 0x0F34}, {25, 9}};
    // Waits for all eight entries, then compares order and content, so an extra write or one to a
    // neighbouring input fails too.
    EXPECT_EQ(plc_->writes(expected.size()), expected);
}

TEST_F(ModbusServerTest, RefusesWhatTheMapOrTheModeDoesNotAllow) {
    const struct {
        bool read_only;
        Bytes pdu;
        uint8_t exception;
    } cases[] = {
        {false, read_pdu(0x01, 14, 1), 0x02},          // coil beyond IN13
        {false, read_pdu(0x01, 0, 15), 0x02},          // range running past the map
        {false, read_pdu(0x02, 18, 1), 0x02},          // discrete input beyond STEP8
        {false, read_pdu(0x03, 2, 1), 0x02},           // holding register beyond INW1
        {false, read_pdu(0x04, 4, 1), 0x02},           // input register beyond the tick
        {false, {0x05, 0x00, 0x0E, 0xFF, 0x00}, 0x02}, // write to coil 14
        {false, {0x06, 0x00, 0x02, 0x00, 0x01}, 0x02}, // write to holding register 2
        {false, {0x05, 0x00, 0x01, 0x12, 0x34}, 0x03}, // coil value neither ON nor OFF
        {false, read_pdu(0x01, 0, 0), 0x03},           // zero count
        {false, {0x07}, 0x01},                         // read exception status: not served
        {false, {0x2B, 0x0E, 0x01, 0x00}, 0x01},       // device identification: not served
        {false, {0x11}, 0x01},                         // report server id: not served
        {false, {0x81, 0x00, 0x00, 0x00, 0x01}, 0x01}, // an exception's code, not a request
        {false, {0x80}, 0x01},
        {false, {0xFF, 0x00}, 0x01},
        {true, {0x05, 0x00, 0x08, 0xFF, 0x00}, 0x01}, // read-only: every write
        {true, {0x06, 0x00, 0x00, 0x00, 0x01}, 0x01},
        {true, {0x0F, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01}, 0x01},
        {true, {0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01}, 0x01},
        {true, {0x16, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00}, 0x01},
        {true, {0x17, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01}, 0x01},
    };
    for (bool read_only : {false, true}) {
        ModbusSettings settings;
        settings.read_only = read_only;
        start(settings);
        Connection client(port());
        for (const auto &c : cases) {
            if (c.read_only != read_only) continue;
            SCOPED_TRACE(::testing::PrintToString(c.pdu));
            const uint8_t function = c.pdu[0];
            // From 0x80 up the code comes back as it was sent.
            EXPECT_EQ(reply_pdu(client.ask(c.pdu, 2)),
                      (Bytes{static_cast<uint8_t>(function | 0x80), c.exception}));
        }
        // Reads still work in read-only mode.
        EXPECT_EQ(reply_pdu(client.ask(read_pdu(0x03, 1, 1), 4)), (Bytes{0x03, 0x02, 0xBE, 0xEF}));
        EXPECT_TRUE(plc_->writes().empty());
        server_->stop();
    }
}

TEST_F(ModbusServerTest, AnswersBusyUntilTheFirstCycleArrived) {
    start({}, false);
    Connection client(port());
    // Exception 0x06 is Modbus's server busy. A write gets it as well and must not be recorded.
    EXPECT_EQ(reply_pdu(client.ask(read_pdu(0x01, 0, 1), 2)), (Bytes{0x81, 0x06}));
    EXPECT_EQ(reply_pdu(client.ask({0x05, 0x00, 0x08, 0xFF, 0x00}, 2)), (Bytes{0x85, 0x06}));
    EXPECT_TRUE(plc_->writes().empty());
}

TEST_F(ModbusServerTest, DropsMalformedAndTruncatedFramesWritesNothingAndKeepsServing) {
    start();
    // A valid write to coil 8, so a damaged copy that was accepted by mistake would show up in
    // writes().
    const Bytes write_coil{0x05, 0x00, 0x08, 0xFF, 0x00};
    // Seven header bytes precede the PDU: transaction id in 0 and 1, protocol id in 2 and 3,
    // length in 4 and 5, unit id in 6. Modbus requires protocol id 0, so setting byte 3 to 1
    // spoils it.
    Bytes wrong_protocol = korvel1::test::modbus_frame(write_coil);
    wrong_protocol[3] = 0x01;
    Bytes long_header = korvel1::test::modbus_frame(write_coil);
    long_header[5] = 0x20; // claims more bytes than follow
    Bytes short_header = korvel1::test::modbus_frame({0x0F, 0x00, 0x00, 0x00, 0x02, 0x01, 0x03});
    // Length 3 covers the unit id and two PDU bytes, although seven PDU bytes follow.
    short_header[5] = 0x03;
    Bytes truncated =
        korvel1::test::modbus_frame({0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x00, 0x07, 0x00, 0x08});
    truncated.resize(truncated.size() - 3);
    // The count 0x07B0 is 1968 coils, which matches 0xF6 = 246 data bytes; filling up to 300 bytes
    // goes past the 260 that a Modbus TCP frame may have.
    Bytes oversized = korvel1::test::modbus_frame({0x0F, 0x00, 0x00, 0x07, 0xB0, 0xF6});
    oversized.resize(300, 0xFF);
    const Bytes garbage{0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    // Length 1 leaves room for the unit id alone, with no function code behind it.
    const Bytes header_only{0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01};

    Connection witness(port()); // a well-behaved client beside the bad ones
    ASSERT_TRUE(witness.connected());
    const Bytes bad_frames[] = {wrong_protocol, long_header, short_header, truncated,
                                oversized,      garbage,     header_only};
    // Keeps every bad connection open through both rounds; peers[n] belongs to bad_frames[n].
    std::vector<std::unique_ptr<Connection>> peers;
    for (const Bytes &bad : bad_frames) {
        peers.push_back(std::make_unique<Connection>(port()));
        ASSERT_TRUE(peers.back()->connected());
        peers.back()->send(bad);
    }
    EXPECT_EQ(reply_pdu(witness.ask(read_pdu(0x01, 8, 1), 3)), (Bytes{0x01, 0x01, 0x01}));
    // Once more after the byte time-out, so that no two copies join into one
    // frame that happens to be well formed; the second is dropped without a note.
    std::this_thread::sleep_for(700ms);
    for (size_t n = 0; n < peers.size(); ++n)
        peers[n]->send(bad_frames[n]);
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(reply_pdu(witness.ask(read_pdu(0x01, 8, 1), 3)), (Bytes{0x01, 0x01, 0x01}));
    // Nothing answers a dropped frame.
    for (size_t n = 0; n < peers.size(); ++n) {
        SCOPED_TRACE(::testing::PrintToString(bad_frames[n]));
        const Bytes answer = peers[n]->receive(1, 100ms);
        EXPECT_TRUE(answer.empty()) << ::testing::PrintToString(answer);
    }
    EXPECT_TRUE(plc_->writes().empty());
    const auto counters = server_->counters();
    // Seven frames sent twice make at least 14 malformed ones, while the notes below stay at seven
    // or fewer.
    EXPECT_GE(counters.malformed, 2 * std::size(bad_frames));
    EXPECT_LE(notes_containing("malformed"), std::size(bad_frames))
        << "one note per connection at most";
    EXPECT_GE(notes_containing("malformed"), 1u);
}

TEST_F(ModbusServerTest, ClosesSilentClientsAfterTheIdleTime) {
    ModbusSettings settings;
    // The talking client asks for about 600 ms, twice this limit, so it survives only if each
    // request restarts its idle time.
    settings.idle_timeout_ms = 300;
    start(settings);
    Connection silent(port());
    Connection talking(port());
    ASSERT_TRUE(silent.connected());
    // A client that keeps asking is not idle.
    for (int n = 0; n < 6; ++n) {
        EXPECT_EQ(reply_pdu(talking.ask(read_pdu(0x01, 13, 1), 3)), (Bytes{0x01, 0x01, 0x01}));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(silent.closed_within(5s));
    EXPECT_EQ(reply_pdu(talking.ask(read_pdu(0x01, 13, 1), 3)), (Bytes{0x01, 0x01, 0x01}));
    EXPECT_GE(server_->counters().idle_closed, 1u);
    EXPECT_EQ(notes_containing("without a request"), server_->counters().idle_closed);
}

TEST_F(ModbusServerTest, OnlyWholeRequestsKeepAConnectionAndMostlyBadFramesEndIt) {
    ModbusSettings settings;
    settings.idle_timeout_ms = 1500;
    start(settings);
    const Bytes garbage{0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    const struct {
        const char *what;
        Bytes bytes;
        std::chrono::milliseconds pause;
    } peers[] = {
        {"garbage, often", garbage, 100ms},
        // One byte at a time, each after the byte time-out: never a frame.
        {"a trickle", {0x00}, 700ms},
    };
    for (const auto &peer : peers) {
        SCOPED_TRACE(peer.what);
        Connection client(port());
        ASSERT_TRUE(client.connected());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool closed = false;
        while (!closed && std::chrono::steady_clock::now() < deadline) {
            client.send(peer.bytes);
            closed = client.closed_within(peer.pause);
        }
        EXPECT_TRUE(closed);
    }
    // Good requests among a few bad frames keep theirs.
    Connection mixed(port());
    for (int n = 0; n < 12; ++n) {
        EXPECT_EQ(reply_pdu(mixed.ask(read_pdu(0x01, 13, 1), 3)), (Bytes{0x01, 0x01, 0x01}));
        if (n % 3 == 0) {
            // The next request goes once the server has dropped the garbage.
            const uint64_t dropped = server_->counters().malformed;
            mixed.send(garbage);
            EXPECT_TRUE(korvel1::test::eventually(
                [&] { return server_->counters().malformed > dropped; }, 10s, 10ms));
        }
    }
    EXPECT_EQ(reply_pdu(mixed.ask(read_pdu(0x01, 13, 1), 3)), (Bytes{0x01, 0x01, 0x01}));
    EXPECT_GE(notes_containing("malformed frames against"), 1u);
}

TEST_F(ModbusServerTest, ListensWithABacklogOfAtLeast64WhateverTheClientLimit) {
    ModbusSettings settings;
    settings.max_clients = 2;
    start(settings);
    // ss reports a listening socket's backlog as its Send-Q.
    const std::string command = "ss -ltnH 'sport = :" + std::to_string(port()) + "'";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512] = "";
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    ASSERT_TRUE(read) << command;
    char state[32];
    unsigned queued = 0, backlog = 0;
    ASSERT_EQ(std::sscanf(line, "%31s %u %u", state, &queued, &backlog), 3) << line;
    EXPECT_GE(backlog, 64u) << line;
}

TEST_F(ModbusServerTest, NotesClientsTurnedAwayAtMostOnceASecondWhileTheyComeAndGo) {
    ModbusSettings settings;
    settings.max_clients = 1;
    start(settings);
    const auto started = std::chrono::steady_clock::now();
    constexpr int kRounds = 12;
    for (int n = 0; n < kRounds; ++n) {
        // Admitted once the server has seen the previous one go.
        std::unique_ptr<Connection> admitted;
        for (int attempt = 0; attempt < 100 && !admitted; ++attempt) {
            auto next = std::make_unique<Connection>(port());
            if (reply_pdu(next->ask(read_pdu(0x01, 8, 1), 3)) == Bytes{0x01, 0x01, 0x01})
                admitted = std::move(next);
        }
        ASSERT_TRUE(admitted);
        Connection extra(port());
        EXPECT_TRUE(extra.closed_within(5s));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(server_->counters().turned_away, static_cast<uint64_t>(kRounds));
    EXPECT_LE(static_cast<double>(notes_containing("turned away")), seconds + 1.0);
    EXPECT_GE(notes_containing("turned away"), 1u);
}

// Open descriptors of this process, counted by what open() still gives.
int free_descriptors(int wanted) {
    std::vector<int> opened;
    while (static_cast<int>(opened.size()) < wanted) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        opened.push_back(fd);
    }
    for (int fd : opened)
        ::close(fd);
    return static_cast<int>(opened.size());
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The limit lowered for one test and put back after it.
class LowDescriptorLimit {
  public:
    explicit LowDescriptorLimit(int spare) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        // New descriptors are the lowest free numbers: from the first free
        // one on, spare of them are left below the new limit.
        const int first_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(first_free);
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(first_free) + static_cast<rlim_t>(spare);
        setrlimit(RLIMIT_NOFILE, &low);
    }
    ~LowDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

  private:
    rlimit saved_{};
};

TEST_F(ModbusServerTest, KeepsDescriptorsInReserveAndWaitsQuietlyWhenNoneIsLeft) {
    LowDescriptorLimit limit(60);
    ModbusSettings settings;
    settings.max_clients = 64;
    start(settings);
    // Each client costs two descriptors here, its own and the server's.
    std::vector<std::unique_ptr<Connection>> clients;
    bool turned_away = false;
    while (!turned_away && clients.size() < 40) {
        auto next = std::make_unique<Connection>(port());
        if (!next->connected()) break;
        turned_away = reply_pdu(next->ask(read_pdu(0x01, 8, 1), 3)).empty();
        clients.push_back(std::move(next));
    }
    EXPECT_TRUE(turned_away) << clients.size() << " clients admitted";
    clients.pop_back();
    EXPECT_GE(free_descriptors(64), 12) << "the server left the reserve free";

    // Someone else takes every descriptor: the listener waits, it does not spin.
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        taken.push_back(fd);
    ::close(taken.back());
    taken.pop_back();
    Connection waiting(port()); // queued in the backlog: no descriptor to accept it
    ASSERT_TRUE(korvel1::test::eventually(
        [&] { return notes_containing("no file descriptor left") >= 1; }, 10s, 10ms))
        << "the listener never met the empty descriptor table";
    // The listener is in that state now; its CPU is measured over a second.
    const double cpu_before = process_cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const double cpu = process_cpu_seconds() - cpu_before;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    EXPECT_LT(cpu, 0.3 * wall) << "CPU seconds while no descriptor was left";
    for (int fd : taken)
        ::close(fd);
    clients.clear();
    EXPECT_EQ(reply_pdu(waiting.ask(read_pdu(0x01, 8, 1), 3)), (Bytes{0x01, 0x01, 0x01}));
    EXPECT_GE(notes_containing("no file descriptor left"), 1u);
}

TEST_F(ModbusServerTest, TurnsAwayClientsBeyondTheLimitAndAdmitsOnceOneLeft) {
    ModbusSettings settings;
    settings.max_clients = 2;
    start(settings);
    auto first = std::make_unique<Connection>(port());
    Connection second(port());
    EXPECT_EQ(reply_pdu(first->ask(read_pdu(0x01, 8, 1), 3)), (Bytes{0x01, 0x01, 0x01}));
    EXPECT_EQ(reply_pdu(second.ask(read_pdu(0x01, 8, 1), 3)), (Bytes{0x01, 0x01, 0x01}));
    for (int n = 0; n < 3; ++n) {
        Connection extra(port());
        EXPECT_TRUE(extra.closed_within(5s));
    }
    EXPECT_EQ(server_->counters().turned_away, 3u);
    EXPECT_EQ(notes_containing("turned away"), 1u) << "one note per spell of being full";
    first.reset();
    // The slot frees once the server saw the first client go.
    EXPECT_TRUE(korvel1::test::eventually(
        [&] {
            Connection next(port());
            return reply_pdu(next.ask(read_pdu(0x01, 8, 1), 3)) == Bytes{0x01, 0x01, 0x01};
        },
        5s, 100ms));
    EXPECT_EQ(reply_pdu(second.ask(read_pdu(0x01, 8, 1), 3)), (Bytes{0x01, 0x01, 0x01}));
}

TEST_F(ModbusServerTest, IgnoresTheUnitId) {
    start();
    Connection client(port());
    for (uint8_t unit : {0, 1, 17, 255}) {
        client.send(korvel1::test::modbus_frame(read_pdu(0x01, 13, 1), unit));
        // Ten bytes are the 7-byte header plus a 3-byte PDU. The size is asserted first because
        // reply[6], the echoed unit id, is read next.
        const Bytes reply = client.receive(10, 5s);
        ASSERT_EQ(reply.size(), 10u) << int(unit);
        EXPECT_EQ(reply[6], unit);
        EXPECT_EQ(reply_pdu(reply), (Bytes{0x01, 0x01, 0x01}));
    }
}

} // namespace
