// Modbus RTU answer time on a pseudo-terminal pair made by socat, bounded in
// count and time. A master here sends a read of 10 holding registers at a
// time and takes the time from the write of the request to the last byte of
// the reply (25 bytes). Two responders on the other end take turns, block
// after block:
//   - pty: a thread of this program that reads the 8 request bytes and
//     writes a ready reply at once: what the pty pair and socat's copying
//     add, with no Modbus work;
//   - host: korvel1-host run --modbus-rtu on that end at 115200 8E1, with a
//     map of ten holding registers.
// A pty runs at memory speed whatever the baud rate says, so neither
// figure holds the frames' time on a real line; the host's answer time on
// a line is its time here less the pty's, plus the frames' own.
//
//   modbus_rtu_latency KORVEL1_HOST [--requests N] [--rounds R]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

Bytes with_crc(Bytes frame) {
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

pid_t spawn(const std::vector<std::string> &words, const char *out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> copy = words;
    std::vector<char *> argv;
    for (std::string &w : copy)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, copy[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void end(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
}

bool file_holds(const char *path, const char *text) {
    FILE *file = std::fopen(path, "r");
    if (file == nullptr) return false;
    char buffer[8192];
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[n] = 0;
    return std::strstr(buffer, text) != nullptr;
}

int open_raw(const char *path) {
    const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (fd >= 0 && tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

// Reads exactly count bytes within 1 s; false otherwise.
bool read_exactly(int fd, uint8_t *into, size_t count) {
    size_t got = 0;
    while (got < count) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, 1000) <= 0) return false;
        const ssize_t n = read(fd, into + got, count - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Turnaround times in microseconds of count requests; empty on a failure.
std::vector<double> measure(int master, int count) {
    const Bytes ask = with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A});
    std::vector<double> times;
    uint8_t reply[25];
    for (int n = 0; n < count; ++n) {
        const Clock::time_point start = Clock::now();
        if (write(master, ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) return {};
        if (!read_exactly(master, reply, sizeof reply)) return {};
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (reply[0] != 0x01 || reply[1] != 0x03 || reply[2] != 20) return {};
    }
    return times;
}

// The pty's own share: answers each request with a ready reply.
class EchoResponder {
  public:
    explicit EchoResponder(const char *path) : fd_(open_raw(path)) {
        Bytes reply{0x01, 0x03, 20};
        reply.resize(23, 0);
        reply_ = with_crc(reply);
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoResponder() {
        stopping_ = true;
        thread_.join();
        close(fd_);
    }

  private:
    void serve() {
        uint8_t request[8];
        while (!stopping_) {
            pollfd waiting{fd_, POLLIN, 0};
            if (poll(&waiting, 1, 100) <= 0) continue;
            if (!read_exactly(fd_, request, sizeof request)) continue;
            if (write(fd_, reply_.data(), reply_.size()) < 0) return;
        }
    }
    int fd_;
    Bytes reply_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// socat's pty pair NAME-plc-end, NAME-master-end in the working directory.
pid_t pty_pair(const std::string &name) {
    const std::string master = name + "-master-end";
    const pid_t pid = spawn({"/usr/bin/socat", "pty,raw,echo=0,link=" + name + "-plc-end",
                             "pty,raw,echo=0,link=" + master},
                            "/dev/null");
    for (int n = 0; n < 200 && access(master.c_str(), F_OK) != 0; ++n)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pid;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

void print(const char *label, int round, const std::vector<double> &t) {
    std::printf("round %d %-5s requests=%zu p50_us=%.1f p99_us=%.1f max_us=%.1f\n", round, label,
                t.size(), percentile(t, 0.5), percentile(t, 0.99), percentile(t, 1.0));
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: modbus_rtu_latency KORVEL1_HOST [--requests N] [--rounds R]\n");
        return 2;
    }
    int requests = 1000, rounds = 3;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--requests") == 0) requests = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    }
    requests = std::clamp(requests, 10, 20000);
    rounds = std::clamp(rounds, 1, 9);
    // At 115200 baud, 11 bits a character (8E1): 95.5 us a character.
    const double character_us = 11.0 / 115200 * 1e6;
    std::printf("115200 8E1: character %.1f us, 1.5 characters %.1f us, reply frame (25 "
                "characters) %.0f us, request frame (8) %.0f us\n",
                character_us, 1.5 * character_us, 25 * character_us, 8 * character_us);

    // Ten holding registers: the two inputs and eight read-only values.
    if (FILE *map = std::fopen("modbus_rtu_latency.map", "w")) {
        std::fputs("holding 0 INW0\nholding 1 INW1\nholding 2 OUTW0 read-only\n"
                   "holding 3 OUTW1 read-only\nholding 4 TMPW0 read-only\n"
                   "holding 5 TMPW1 read-only\nholding 6 TON0.PT read-only\n"
                   "holding 8 TON1.PT read-only\n",
                   map);
        std::fclose(map);
    }
    std::vector<double> all_pty, all_host;
    int status = 0;
    for (int round = 1; round <= rounds && status == 0; ++round) {
        // A pair per responder: socat ends when an end it serves is closed.
        const pid_t echo_pair = pty_pair("echo");
        std::vector<double> pty;
        {
            EchoResponder echo("echo-plc-end");
            const int master = open_raw("echo-master-end");
            pty = measure(master, requests);
            close(master);
        }
        end(echo_pair);
        const pid_t host_pair = pty_pair("host");
        const pid_t host =
            spawn({argv[1], "run", "--plain", "--modbus-rtu", "host-plc-end:115200:8E1",
                   "--modbus-map", "modbus_rtu_latency.map", "--duration", "120"},
                  "modbus_rtu_latency_host.txt");
        for (int n = 0; n < 400 && !file_holds("modbus_rtu_latency_host.txt", "serving Modbus RTU");
             ++n)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Until the first cycle the server answers busy: wait for a value.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int master = open_raw("host-master-end");
        const std::vector<double> served = measure(master, requests);
        close(master);
        end(host);
        end(host_pair);
        if (pty.empty() || served.empty()) {
            std::fprintf(stderr, "modbus_rtu_latency: the %s did not answer\n",
                         pty.empty() ? "pty's echo" : "host");
            status = 1;
            break;
        }
        print("pty", round, pty);
        print("host", round, served);
        all_pty.insert(all_pty.end(), pty.begin(), pty.end());
        all_host.insert(all_host.end(), served.begin(), served.end());
    }
    if (status != 0) return status;
    print("pty", 0, all_pty);
    print("host", 0, all_host);
    std::printf("host less pty: p50_us=%.1f p99_us=%.1f; budget 1.5 characters %.1f us\n",
                percentile(all_host, 0.5) - percentile(all_pty, 0.5),
                percentile(all_host, 0.99) - percentile(all_pty, 0.99), 1.5 * character_us);
    return 0;
}
