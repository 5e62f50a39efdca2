// Modbus TCP load on loopback, bounded in count and time: libmodbus clients
// poll every table of the map as fast as they can while one client writes
// INW0 and waits until each written value comes back. The same clients run
// against korvel1-host (started here, with --modbus on a free port) and
// against two minimal libmodbus servers over plain arrays, the library's own
// ceiling on this machine: its example's single select() loop, and a thread
// per client as korvel1-host serves them. The three take turns, round after
// round, and the request rates stand side by side as ratios.
//
//   modbus_load KORVEL1_HOST [--seconds S] [--pollers N] [--rounds R]
//   modbus_load KORVEL1_HOST --full-map [--realtime] [--seconds S] [--rounds R]
//
// Against the host a write counts as read back when OUTW0 (the program's
// copy of INW0) shows it in a cycle later than the one the write was made in
// (the tick sits in input registers 2 and 3); one not back within 2 s is
// lost. The tick's progress against the wall clock gives the cycles the PLC
// lost, without load first and then under each round's load.
//
// --full-map: the host runs at a 1 ms period with a map of every variable
// (made here from `korvel1-host vars`) and the library's own count of lost
// cycles in two input registers. Four clients each read every table in full
// a hundred times a second, paced; spans without load and with it take
// turns, and the lost cycles of each kind of span stand side by side.
#include <modbus.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- The baseline: libmodbus's own server over plain arrays ----------------

// Two shapes, neither with checks, copies or a PLC behind it:
//   - libmodbus's own multi-client example: one thread, select() over the
//     listening socket and every client, modbus_receive and modbus_reply on
//     one mapping;
//   - korvel1-host's: a thread per client, each with a mapping of its own
//     (so that no lock is needed; a write is seen by its own client only).
class PlainServer {
  public:
    explicit PlainServer(bool thread_per_client)
        : thread_per_client_(thread_per_client), mapping_(modbus_mapping_new(14, 18, 2, 4)) {
        ctx_ = modbus_new_tcp("127.0.0.1", 0);
        socket_ = modbus_tcp_listen(ctx_, 16);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        getsockname(socket_, reinterpret_cast<sockaddr *>(&bound), &length);
        port_ = ntohs(bound.sin_port);
        thread_ = std::thread([this] { thread_per_client_ ? accept_clients() : serve(); });
    }
    ~PlainServer() {
        stopping_ = true;
        thread_.join();
        for (std::thread &t : clients_)
            t.join();
        modbus_free(ctx_);
        modbus_mapping_free(mapping_);
    }
    int port() const { return port_; }

  private:
    void serve() {
        fd_set all;
        FD_ZERO(&all);
        FD_SET(socket_, &all);
        int highest = socket_;
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stopping_) {
            fd_set ready = all;
            timeval slice{0, 100000};
            if (select(highest + 1, &ready, nullptr, nullptr, &slice) <= 0) continue;
            for (int fd = 0; fd <= highest; ++fd) {
                if (!FD_ISSET(fd, &ready)) continue;
                if (fd == socket_) {
                    const int client = accept(socket_, nullptr, nullptr);
                    if (client < 0) continue;
                    FD_SET(client, &all);
                    highest = std::max(highest, client);
                    continue;
                }
                modbus_set_socket(ctx_, fd);
                const int length = modbus_receive(ctx_, query);
                if (length > 0) {
                    modbus_reply(ctx_, query, length, mapping_);
                } else if (length < 0) {
                    close(fd);
                    FD_CLR(fd, &all);
                }
            }
        }
        for (int fd = 0; fd <= highest; ++fd)
            if (FD_ISSET(fd, &all)) close(fd);
    }

    void accept_clients() {
        while (!stopping_) {
            fd_set ready;
            FD_ZERO(&ready);
            FD_SET(socket_, &ready);
            timeval slice{0, 100000};
            if (select(socket_ + 1, &ready, nullptr, nullptr, &slice) <= 0) continue;
            const int client = accept(socket_, nullptr, nullptr);
            if (client >= 0) clients_.emplace_back([this, client] { serve_one(client); });
        }
        close(socket_);
    }

    void serve_one(int client) {
        modbus_t *ctx = modbus_new_tcp("127.0.0.1", 0);
        modbus_set_socket(ctx, client);
        modbus_mapping_t *mapping = modbus_mapping_new(14, 18, 2, 4);
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stopping_) {
            fd_set ready;
            FD_ZERO(&ready);
            FD_SET(client, &ready);
            timeval slice{0, 100000};
            if (select(client + 1, &ready, nullptr, nullptr, &slice) <= 0) continue;
            const int length = modbus_receive(ctx, query);
            if (length < 0) break;
            if (length > 0) modbus_reply(ctx, query, length, mapping);
        }
        close(client);
        modbus_mapping_free(mapping);
        modbus_free(ctx);
    }

    const bool thread_per_client_;
    std::vector<std::thread> clients_; // thread_ only, until the stop
    modbus_mapping_t *mapping_;
    modbus_t *ctx_ = nullptr;
    int socket_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// ---- korvel1-host as a child ----------------------------------------------

class Host {
  public:
    // extra: words after run's own (a map, a period).
    Host(const std::string &program, int seconds, const std::vector<std::string> &extra = {}) {
        const std::string out = "modbus_load_host.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> words{program, "run",        "--modbus",
                                       "0",     "--plain",    "--trace",
                                       "OUTW0", "--duration", std::to_string(seconds + 30)};
        words.insert(words.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        started_ =
            posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        const std::string marker = "serving Modbus TCP on 127.0.0.1:";
        for (int attempt = 0; started_ && attempt < 200 && port_ == 0; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::string text = read_output();
            const size_t at = text.find(marker);
            if (at != std::string::npos) port_ = std::atoi(text.c_str() + at + marker.size());
        }
    }
    ~Host() {
        if (!started_) return;
        kill(pid_, SIGINT);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    int port() const { return port_; }
    // Ends the run and answers its last lines (the summary).
    std::string stop() {
        kill(pid_, SIGINT);
        int status = 0;
        waitpid(pid_, &status, 0);
        started_ = false;
        const std::string text = read_output();
        const size_t summary = text.rfind("stopped (");
        return summary == std::string::npos ? "(no summary)" : text.substr(summary);
    }

  private:
    static std::string read_output() {
        std::string text;
        if (FILE *file = std::fopen("modbus_load_host.txt", "r")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
                text.append(buffer, n);
            std::fclose(file);
        }
        return text;
    }

    pid_t pid_ = 0;
    bool started_ = false;
    int port_ = 0;
};

// ---- The load --------------------------------------------------------------

modbus_t *connect(int port) {
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(ctx, 2, 0);
    if (modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return nullptr;
    }
    return ctx;
}

uint32_t tick_of(modbus_t *ctx) {
    uint16_t regs[4] = {};
    if (modbus_read_input_registers(ctx, 0, 4, regs) != 4) return 0;
    return static_cast<uint32_t>(regs[2]) | static_cast<uint32_t>(regs[3]) << 16;
}

struct LoadResult {
    uint64_t requests = 0, writer_requests = 0, failures = 0;
    uint64_t writes = 0, writes_read_back = 0, writes_lost = 0;
    double seconds = 0;
    double requests_per_second() const { return static_cast<double>(requests) / seconds; }
};

// One poller: every table once per round, as an HMI refreshing its screen.
void poll_all(int port, double seconds, std::atomic<uint64_t> &requests,
              std::atomic<uint64_t> &failures) {
    modbus_t *ctx = connect(port);
    if (ctx == nullptr) {
        failures.fetch_add(1);
        return;
    }
    uint8_t bits[18];
    uint16_t regs[4];
    const Clock::time_point start = Clock::now();
    uint64_t done = 0, failed = 0;
    while (seconds_since(start) < seconds) {
        failed += modbus_read_bits(ctx, 0, 14, bits) != 14;
        failed += modbus_read_input_bits(ctx, 0, 18, bits) != 18;
        failed += modbus_read_registers(ctx, 0, 2, regs) != 2;
        failed += modbus_read_input_registers(ctx, 0, 4, regs) != 4;
        done += 4;
    }
    requests.fetch_add(done);
    failures.fetch_add(failed);
    modbus_close(ctx);
    modbus_free(ctx);
}

// The writer: INW0 = 1, 2, 3, ...; each value must come back (in OUTW0 of a
// later cycle on the host, in the holding register itself on the baseline)
// before the next is written. One that does not within 2 s is lost.
void write_and_read_back(int port, double seconds, bool plc, LoadResult &result) {
    modbus_t *ctx = connect(port);
    if (ctx == nullptr) return;
    const Clock::time_point start = Clock::now();
    for (uint16_t value = 1; seconds_since(start) < seconds;
         value = static_cast<uint16_t>(value % 60000 + 1)) {
        const uint32_t tick_before = plc ? tick_of(ctx) : 0;
        result.requests += plc ? 2 : 1;
        if (modbus_write_register(ctx, 0, value) != 1) {
            ++result.failures;
            continue;
        }
        ++result.writes;
        const Clock::time_point written = Clock::now();
        bool back = false;
        while (!back && seconds_since(written) < 2.0) {
            uint16_t regs[4] = {};
            ++result.requests;
            if (plc) {
                back = modbus_read_input_registers(ctx, 0, 4, regs) == 4 && regs[0] == value &&
                       (static_cast<uint32_t>(regs[2]) | static_cast<uint32_t>(regs[3]) << 16) !=
                           tick_before;
            } else {
                back = modbus_read_registers(ctx, 0, 1, regs) == 1 && regs[0] == value;
            }
        }
        if (back)
            ++result.writes_read_back;
        else
            ++result.writes_lost;
    }
    modbus_close(ctx);
    modbus_free(ctx);
}

LoadResult load(int port, double seconds, int pollers, bool plc) {
    LoadResult result;
    std::atomic<uint64_t> requests{0}, failures{0};
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    for (int n = 0; n < pollers; ++n)
        threads.emplace_back([&] { poll_all(port, seconds, requests, failures); });
    threads.emplace_back([&] { write_and_read_back(port, seconds, plc, result); });
    for (std::thread &t : threads)
        t.join();
    result.seconds = seconds_since(start);
    result.writer_requests = result.requests;
    result.requests += requests.load();
    result.failures += failures.load();
    return result;
}

struct TickCount {
    uint32_t ticks = 0;
    double expected = 0; // at the application's 20 ms tick
    // Within one tick of the expected count is reading jitter, not a loss.
    double lost() const { return expected - ticks > 1.5 ? expected - ticks : 0.0; }
};

// The ticks that pass while work runs, read from input registers 2 and 3.
template <typename Work> TickCount count_ticks(modbus_t *probe, Work work) {
    const uint32_t first = tick_of(probe);
    const Clock::time_point start = Clock::now();
    work();
    TickCount count;
    count.ticks = tick_of(probe) - first;
    count.expected = seconds_since(start) / 0.020;
    return count;
}

std::chrono::milliseconds to_duration(double seconds) {
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

void print(const char *label, const LoadResult &r) {
    std::printf("%-9s requests_per_second=%.0f poll_requests_per_second=%.0f requests=%llu "
                "failures=%llu writes=%llu "
                "writes_read_back=%llu writes_lost=%llu seconds=%.2f\n",
                label, r.requests_per_second(),
                static_cast<double>(r.requests - r.writer_requests) / r.seconds,
                static_cast<unsigned long long>(r.requests),
                static_cast<unsigned long long>(r.failures),
                static_cast<unsigned long long>(r.writes),
                static_cast<unsigned long long>(r.writes_read_back),
                static_cast<unsigned long long>(r.writes_lost), r.seconds);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ---- --full-map: every variable, 1 ms period, paced full reads -------------

// Table extents of the map written by write_full_map.
struct FullMap {
    int coils = 0, discrete = 0, holding = 0, input = 0;
    int lost_register = 0; // cycles_lost, high word first
};

// Every variable: inputs in coils and holding registers, the rest in
// discrete inputs and input registers, then the cycle figures.
FullMap write_full_map(const std::string &program, const std::string &path) {
    FullMap map;
    FILE *vars = popen((program + " vars").c_str(), "r");
    FILE *out = std::fopen(path.c_str(), "w");
    if (vars == nullptr || out == nullptr) return map;
    char line[256];
    while (std::fgets(line, sizeof line, vars) != nullptr) {
        unsigned index = 0;
        char name[64], type[16], role[32];
        if (std::sscanf(line, "%u %63s %15s %31s", &index, name, type, role) != 4) continue;
        const bool input = std::strcmp(role, "input") == 0;
        if (std::strcmp(type, "BOOL") == 0)
            std::fprintf(out, "%s %d %s\n", input ? "coil" : "discrete",
                         input ? map.coils++ : map.discrete++, name);
        else if (input)
            std::fprintf(out, "holding %d %s\n", map.holding++, name);
        else {
            std::fprintf(out, "input %d %s\n", map.input, name);
            map.input += std::strcmp(type, "TIME") == 0 ? 2 : 1;
        }
    }
    pclose(vars);
    std::fprintf(out, "input %d cycles_run\n", map.input);
    map.lost_register = map.input + 2;
    std::fprintf(out, "input %d cycles_lost\n", map.lost_register);
    map.input += 4;
    std::fclose(out);
    return map;
}

int64_t lost_cycles(modbus_t *probe, const FullMap &map) {
    uint16_t regs[2] = {};
    if (modbus_read_input_registers(probe, map.lost_register, 2, regs) != 2) return -1;
    return static_cast<int64_t>(regs[0]) << 16 | regs[1];
}

// One client: every table in full, reads_per_second times a second.
void read_full_map_paced(int port, const FullMap &map, double seconds, int reads_per_second,
                         std::atomic<uint64_t> &requests, std::atomic<uint64_t> &failures) {
    modbus_t *ctx = connect(port);
    if (ctx == nullptr) {
        failures.fetch_add(1);
        return;
    }
    std::vector<uint8_t> bits(static_cast<size_t>(std::max(map.coils, map.discrete)));
    std::vector<uint16_t> regs(static_cast<size_t>(std::max(map.holding, map.input)));
    const Clock::time_point start = Clock::now();
    const auto step = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / reads_per_second));
    uint64_t done = 0, failed = 0;
    for (Clock::time_point next = start; seconds_since(start) < seconds; next += step) {
        std::this_thread::sleep_until(next);
        failed += modbus_read_bits(ctx, 0, map.coils, bits.data()) != map.coils;
        failed += modbus_read_input_bits(ctx, 0, map.discrete, bits.data()) != map.discrete;
        failed += modbus_read_registers(ctx, 0, map.holding, regs.data()) != map.holding;
        for (int first = 0; first < map.input; first += MODBUS_MAX_READ_REGISTERS) {
            const int count = std::min(MODBUS_MAX_READ_REGISTERS, map.input - first);
            failed += modbus_read_input_registers(ctx, first, count, regs.data()) != count;
            ++done;
        }
        done += 3;
    }
    requests.fetch_add(done);
    failures.fetch_add(failed);
    modbus_close(ctx);
    modbus_free(ctx);
}

int full_map_load(const std::string &program, double seconds, int rounds, bool realtime) {
    const int clients = 4, reads_per_second = 100;
    const FullMap map = write_full_map(program, "modbus_load_full.map");
    if (map.lost_register == 0) {
        std::fprintf(stderr, "modbus_load: cannot write the map of every variable\n");
        return 1;
    }
    std::vector<std::string> extra{"--modbus-map", "modbus_load_full.map", "--tick-ms", "1"};
    if (realtime) extra.push_back("--realtime");
    Host host(program, static_cast<int>(seconds * 2 * rounds + 5), extra);
    modbus_t *probe = host.port() ? connect(host.port()) : nullptr;
    if (probe == nullptr) {
        std::fprintf(stderr, "modbus_load: korvel1-host did not start its Modbus server\n");
        return 1;
    }
    std::printf("full map: coils=%d discrete=%d holding=%d input=%d; %d clients x %d full "
                "reads/s, period 1 ms%s, %.0f s spans\n",
                map.coils, map.discrete, map.holding, map.input, clients, reads_per_second,
                realtime ? " (PLC thread real-time)" : "", seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int64_t idle_lost = 0, load_lost = 0;
    uint64_t all_requests = 0, all_failures = 0;
    double load_seconds = 0;
    for (int round = 1; round <= rounds; ++round) {
        const int64_t before_idle = lost_cycles(probe, map);
        std::this_thread::sleep_for(to_duration(seconds));
        const int64_t before_load = lost_cycles(probe, map);
        std::atomic<uint64_t> requests{0}, failures{0};
        const Clock::time_point start = Clock::now();
        std::vector<std::thread> threads;
        for (int n = 0; n < clients; ++n)
            threads.emplace_back([&] {
                read_full_map_paced(host.port(), map, seconds, reads_per_second, requests,
                                    failures);
            });
        for (std::thread &t : threads)
            t.join();
        const double took = seconds_since(start);
        const int64_t after_load = lost_cycles(probe, map);
        std::printf("round %d idle cycles_lost=%lld load cycles_lost=%lld requests_per_second=%.0f "
                    "failures=%llu\n",
                    round, static_cast<long long>(before_load - before_idle),
                    static_cast<long long>(after_load - before_load),
                    static_cast<double>(requests.load()) / took,
                    static_cast<unsigned long long>(failures.load()));
        idle_lost += before_load - before_idle;
        load_lost += after_load - before_load;
        all_requests += requests.load();
        all_failures += failures.load();
        load_seconds += took;
    }
    modbus_close(probe);
    modbus_free(probe);
    std::printf("total     idle cycles_lost=%lld load cycles_lost=%lld (%.0f cycles per span "
                "kind) requests_per_second=%.0f failures=%llu\n",
                static_cast<long long>(idle_lost), static_cast<long long>(load_lost),
                seconds * rounds * 1000, static_cast<double>(all_requests) / load_seconds,
                static_cast<unsigned long long>(all_failures));
    std::printf("host      %s", host.stop().c_str());
    return all_failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: modbus_load KORVEL1_HOST [--full-map [--realtime]] [--seconds S] "
                     "[--pollers N] [--rounds R]\n");
        return 2;
    }
    const std::string host_program = argv[1];
    double seconds = 5;
    int pollers = 4, rounds = 3;
    bool full_map = false, realtime = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--full-map") == 0 || std::strcmp(argv[i], "--realtime") == 0) {
            full_map = full_map || argv[i][2] == 'f';
            realtime = realtime || argv[i][2] == 'r';
            continue;
        }
        if (i + 1 >= argc) break;
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--pollers") == 0) pollers = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
        ++i;
    }
    seconds = std::min(std::max(seconds, 1.0), 60.0);
    pollers = std::min(std::max(pollers, 1), 6); // the host's 8 clients: writer and tick probe too
    rounds = std::min(std::max(rounds, 1), 9);
    if (full_map) return full_map_load(host_program, seconds, rounds, realtime);
    std::printf("pollers=%d writer=1 seconds=%.0f rounds=%d\n", pollers, seconds, rounds);

    Host host(host_program, static_cast<int>(seconds * (3 * rounds + 1)));
    modbus_t *probe = host.port() ? connect(host.port()) : nullptr;
    if (probe == nullptr) {
        std::fprintf(stderr, "modbus_load: korvel1-host did not start its Modbus server\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The same span without load first: what the machine alone costs the PLC.
    const TickCount idle =
        count_ticks(probe, [&] { std::this_thread::sleep_for(to_duration(seconds)); });
    std::printf("host      idle ticks=%u expected_ticks=%.1f cycles_lost=%.0f\n", idle.ticks,
                idle.expected, idle.lost());

    // The three servers in turn, round after round, so that the machine's
    // changing load falls on all of them alike.
    const auto poll_rate = [](const LoadResult &r) {
        return static_cast<double>(r.requests - r.writer_requests) / r.seconds;
    };
    std::vector<double> to_threads, to_select, polls_to_threads;
    bool all_back = true;
    double lost = 0;
    for (int round = 1; round <= rounds; ++round) {
        LoadResult select_loop, threaded, served;
        {
            PlainServer plain(false);
            select_loop = load(plain.port(), seconds, pollers, false);
        }
        {
            PlainServer plain(true);
            threaded = load(plain.port(), seconds, pollers, false);
        }
        const TickCount loaded =
            count_ticks(probe, [&] { served = load(host.port(), seconds, pollers, true); });
        std::printf("round %d\n", round);
        print("select", select_loop);
        print("threads", threaded);
        print("host", served);
        std::printf("host      load ticks=%u expected_ticks=%.1f cycles_lost=%.0f\n", loaded.ticks,
                    loaded.expected, loaded.lost());
        to_threads.push_back(served.requests_per_second() / threaded.requests_per_second());
        polls_to_threads.push_back(poll_rate(served) / poll_rate(threaded));
        to_select.push_back(served.requests_per_second() / select_loop.requests_per_second());
        all_back = all_back && served.writes_lost == 0 && served.failures == 0;
        lost += loaded.lost();
    }
    modbus_close(probe);
    modbus_free(probe);
    std::printf("median    host/threads requests_per_second=%.3f poll_requests_per_second=%.3f\n",
                median(to_threads), median(polls_to_threads));
    std::printf("median    host/select requests_per_second=%.3f\n", median(to_select));
    std::printf("host      cycles_lost_under_load=%.0f every_write_read_back=%s\n", lost,
                all_back ? "yes" : "no");
    std::printf("host      %s", host.stop().c_str());
    return all_back ? 0 : 1;
}
