// Cycle timing recorder: runs the PLC for real (startPLC at a chosen tick)
// and records, on the monotonic clock, when each cycle ends relative to the
// timer's ideal grid, the drift of the cycle count against elapsed time, and
// optionally the host round trip of the debug buffer with all variables
// traced and decoded by a host debug thread.
//
// Usage: cycle_timing [--cycles N] [--period-us P] [--round-trip]
//                     [--timer-slack-ns S]
// Prints one line of key=value pairs (times in microseconds), for
// scripts/bench.sh to read. Builds for Linux and for Windows (run under wine).
//
// The cycle observer runs at the end of each cycle, so a cycle's lateness
// here includes its own run time (about a microsecond, see cycle_bench);
// the grid is the one the timer is re-armed on just before recording, with
// its origin taken at the moment before the re-arm (which can only make the
// lateness look larger, by the few microseconds the re-arm takes).
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "debugger/variable_table.h"
#include "iec/cells.h"
#include "korvel1.h"
#include "platform/platform.h"
#include "runtime/cycle.h"
#include "runtime/cycle_state.h"

#ifndef _WIN32
#include <sys/prctl.h>
#endif

namespace {

namespace plat = korvel1::platform;

struct Options {
    uint32_t cycles = 10000;
    uint32_t period_us = 1000;
    bool round_trip = false;
    long timer_slack_ns = -1; // -1: leave the thread's default
};

// ---- Recording on the PLC thread -------------------------------------------------
// Preallocated before the start; the observer only stores into it.
std::vector<int64_t> cycle_end_ns;
std::vector<uint32_t> cycle_tick;
std::atomic<uint32_t> recorded{0};
std::atomic<bool> recording{false};

void record_cycle() {
    if (!recording.load(std::memory_order_acquire)) return;
    const uint32_t at = recorded.load(std::memory_order_relaxed);
    if (at >= cycle_end_ns.size()) return;
    cycle_end_ns[at] = plat::monotonic_ns();
    cycle_tick[at] = korvel1::current_tick();
    recorded.store(at + 1, std::memory_order_release);
}

// ---- The host's debug thread -------------------------------------------------------
struct HostSide {
    std::vector<int64_t> returned_ns; // indexed by the position of the tick's cycle
    std::vector<uint32_t> ticks;
    uint64_t checksum = 0; // keeps the decoding from being optimised away
};

// Decodes one fill the way a host does: every variable by its type code.
uint64_t decode_all(const uint8_t *buffer, uint32_t size) {
    uint64_t sum = 0;
    uint32_t at = 0;
    for (const dbgvardsc_t &entry : korvel1::debugger::dbgvardsc) {
        const uint32_t width = korvel1::iec::type_size(entry.type_code);
        if (at + width > size) break;
        uint64_t value = 0;
        std::memcpy(&value, buffer + at, width > 8 ? 8 : width);
        sum += value;
        at += width;
    }
    return sum;
}

void host_debug_thread(HostSide *host, const std::atomic<bool> *stop) {
    while (!stop->load(std::memory_order_acquire)) {
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        if (GetDebugData(&tick, &size, &buffer) != 0) return;
        const int64_t now = plat::monotonic_ns();
        if (size == 0) continue; // the wake-up at stop
        host->ticks.push_back(tick);
        host->returned_ns.push_back(now);
        host->checksum += decode_all(static_cast<const uint8_t *>(buffer), size);
        FreeDebugData();
    }
}

// ---- Statistics ---------------------------------------------------------------------
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const size_t at = static_cast<size_t>(std::ceil(p / 100.0 * values.size())) - 1;
    return values[std::min(at, values.size() - 1)];
}

bool parse(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--cycles") == 0 && has_value) {
            options->cycles = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--period-us") == 0 && has_value) {
            options->period_us = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--timer-slack-ns") == 0 && has_value) {
            options->timer_slack_ns = std::strtol(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--round-trip") == 0) {
            options->round_trip = true;
        } else {
            return false;
        }
    }
    return options->cycles >= 100 && options->period_us >= 1000 && options->period_us % 1000 == 0;
}

// The PLC thread takes its timer slack from the thread that creates it.
void set_timer_slack(long ns) {
    if (ns < 0) return;
#ifdef _WIN32
    std::fprintf(stderr, "cycle_timing: no timer slack on Windows, ignored\n");
#else
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(ns), 0, 0, 0);
#endif
}

void trace_everything() {
    suspendDebug(0);
    for (uint32_t index = 0; index < korvel1::debugger::kApplicationVariableCount; ++index)
        RegisterDebugVariable(index, nullptr);
    resumeDebug();
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr, "usage: cycle_timing [--cycles N>=100] [--period-us P (whole ms)] "
                             "[--round-trip] [--timer-slack-ns S]\n");
        return 2;
    }
    const uint32_t warm_up = 200;
    const uint32_t total = options.cycles + warm_up;
    cycle_end_ns.assign(total, 0);
    cycle_tick.assign(total, 0);
    set_timer_slack(options.timer_slack_ns);

    const uint64_t period_ns = static_cast<uint64_t>(options.period_us) * 1000;
    common_ticktime__ = period_ns;
    korvel1::testing::set_cycle_observer(record_cycle);
    if (startPLC(0, nullptr) != 0) return 1;

    HostSide host;
    host.ticks.reserve(total);
    host.returned_ns.reserve(total);
    std::atomic<bool> stop_host{false};
    std::thread debug_thread;
    if (options.round_trip) {
        trace_everything();
        debug_thread = std::thread(host_debug_thread, &host, &stop_host);
    } else {
        suspendDebug(1); // debugging off: the cycle's cheapest path
    }

    // Re-arm on a grid whose origin is known to within the call's duration.
    const int64_t origin = plat::monotonic_ns();
    PLC_SetTimer(period_ns, period_ns);
    const int64_t armed = plat::monotonic_ns();
    recording.store(true, std::memory_order_release);
    while (recorded.load(std::memory_order_acquire) < total)
        plat::sleep_ms(20);
    recording.store(false, std::memory_order_release);

    stop_host.store(true, std::memory_order_release);
    stopPLC(); // wakes a host thread still waiting in GetDebugData
    if (debug_thread.joinable()) debug_thread.join();
    korvel1::testing::set_cycle_observer(nullptr);

    // Lateness of each recorded cycle after the warm-up, against the grid
    // point it belongs to: origin + k x period for the latest k not after it.
    std::vector<double> lateness_us;
    lateness_us.reserve(options.cycles);
    for (uint32_t i = warm_up; i < total; ++i) {
        const int64_t since = cycle_end_ns[i] - origin;
        lateness_us.push_back(static_cast<double>(since % static_cast<int64_t>(period_ns)) / 1e3);
    }
    // Drift: cycles run against grid periods elapsed, over the recorded span.
    const int64_t span = cycle_end_ns[total - 1] - cycle_end_ns[warm_up];
    const double periods = static_cast<double>(span) / static_cast<double>(period_ns);
    const double cycles_run = static_cast<double>(total - 1 - warm_up);
    const double drift_per_10000 = (cycles_run - std::round(periods)) / cycles_run * 1e4;

    std::printf("cycles=%u period_us=%u arm_window_us=%.1f lateness_p50=%.1f lateness_p99=%.1f "
                "lateness_p999=%.1f lateness_max=%.1f drift_cycles=%.0f drift_per_10000=%.2f",
                options.cycles, options.period_us, static_cast<double>(armed - origin) / 1e3,
                percentile(lateness_us, 50), percentile(lateness_us, 99),
                percentile(lateness_us, 99.9), percentile(lateness_us, 100),
                cycles_run - std::round(periods), drift_per_10000);

    if (options.round_trip) {
        // Host round trip: from a cycle's end (just after its fill) to the
        // host's GetDebugData returning with that cycle's tick.
        std::vector<double> round_trip_us;
        uint32_t published = 0;
        size_t next = 0;
        for (uint32_t i = warm_up; i < total; ++i) {
            while (next < host.ticks.size() && host.ticks[next] != cycle_tick[i] &&
                   host.returned_ns[next] < cycle_end_ns[i])
                ++next;
            if (next < host.ticks.size() && host.ticks[next] == cycle_tick[i]) {
                round_trip_us.push_back(
                    static_cast<double>(host.returned_ns[next] - cycle_end_ns[i]) / 1e3);
                ++published;
                ++next;
            }
        }
        std::printf(" round_trip_p50=%.1f round_trip_p99=%.1f published=%u published_share=%.4f "
                    "checksum=%" PRIu64,
                    percentile(round_trip_us, 50), percentile(round_trip_us, 99), published,
                    static_cast<double>(published) / options.cycles, host.checksum % 10);
    }
    std::printf("\n");
    return 0;
}
