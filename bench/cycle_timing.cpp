// Cycle timing recorder: runs the PLC for real (startPLC at a chosen tick)
// and records, on the monotonic clock, when each cycle ends against the
// timer's ideal grid; or, with --loop bare, the same for a bare timer loop
// (bare_timer_loop.h), the yardstick measured in the same way.
//
// Usage: cycle_timing [--cycles N] [--period-us P] [--loop plc|bare]
//                     [--round-trip] [--realtime PRIO]
// --realtime makes the PLC thread real-time after the start with the code of
// korvel1-host's --realtime (host/os/realtime.h), so the figures are those
// of that mode.
// Prints one line of key=value pairs (times in microseconds), for
// scripts/bench.sh to read. Builds for Linux and for Windows (run under wine).
//
// Lateness is taken on the true grid, never modulo the period: each cycle
// belongs to the earliest grid point not yet served, and a cycle later than
// two periods has also let grid points pass that no cycle will serve (the
// timer keeps one expiry pending): those are counted as lost, and the next
// cycle belongs to the latest grid point passed. The drift (grid points
// elapsed minus cycles run over the recorded span) is printed beside the
// count as a cross-check.
//
// The cycle observer runs at the end of each cycle, so a cycle's lateness
// here includes its own run time (well under a microsecond with debugging
// off, see cycle_bench); the bare loop stamps its wake-up. The PLC's grid is
// the one the timer is re-armed on just before recording, with its origin
// taken at the moment before the re-arm (which can only make the lateness
// look larger, by the few microseconds the re-arm takes).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bare_timer_loop.h"
#include "debugger/variable_table.h"
#include "iec/cells.h"
#include "korvel1.h"
#include "os/realtime.h"
#include "platform/platform.h"
#include "runtime/cycle.h"
#include "runtime/cycle_state.h"

namespace {

namespace plat = korvel1::platform;

struct Options {
    uint32_t cycles = 10000;
    uint32_t period_us = 1000;
    bool round_trip = false;
    bool bare = false;         // the yardstick instead of the PLC
    int realtime_priority = 0; // the PLC thread's, as korvel1-host --realtime sets it
};

// ---- Recording on the PLC thread -------------------------------------------------
// Preallocated before the start; the observer only stores into it.
std::vector<int64_t> cycle_end_ns;
std::vector<uint32_t> cycle_tick;
std::atomic<uint32_t> recorded{0};
std::atomic<bool> recording{false};
// The PLC thread's conditions, taken at its first recorded cycle (the warm-up,
// not counted).
std::string plc_thread_conditions;
std::atomic<bool> conditions_taken{false};

void record_cycle() {
    if (!recording.load(std::memory_order_acquire)) return;
    if (!conditions_taken.load(std::memory_order_relaxed)) {
        plc_thread_conditions = korvel1::bench::thread_conditions();
        conditions_taken.store(true, std::memory_order_release);
    }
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
        } else if (std::strcmp(argv[i], "--realtime") == 0 && has_value) {
            options->realtime_priority = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
            if (options->realtime_priority < 1 || options->realtime_priority > 99) return false;
        } else if (std::strcmp(argv[i], "--loop") == 0 && has_value) {
            ++i;
            if (std::strcmp(argv[i], "bare") == 0)
                options->bare = true;
            else if (std::strcmp(argv[i], "plc") != 0)
                return false;
        } else if (std::strcmp(argv[i], "--round-trip") == 0) {
            options->round_trip = true;
        } else {
            return false;
        }
    }
    if (options->bare && options->round_trip) return false;
    return options->cycles >= 100 && options->period_us >= 1000 && options->period_us % 1000 == 0;
}

struct GridPlacement {
    std::vector<double> lateness_us; // of the cycles after the warm-up
    uint64_t lost = 0;               // grid points after the warm-up that no cycle served
    uint64_t early = 0;              // cycles more than half a period before any grid point
};

// Places each cycle (end or wake-up times, in order) on the grid origin +
// k x period, k >= 1, as the header describes. A timer never wakes before
// its due time, so a cycle more than half a period before the first grid
// point not yet served is an extra one: an expiry of the setting before the
// re-arm that reached the recording, or one of a burst by which a periodic
// timer catches up after a late wake (wine's periodic waitable timer does).
// It is counted apart and serves no grid point; placed, it would put every
// later cycle one period early.
GridPlacement place_on_grid(const std::vector<int64_t> &times, int64_t origin, int64_t period,
                            size_t warm_up) {
    GridPlacement placement;
    placement.lateness_us.reserve(times.size());
    int64_t due = origin + period;
    for (size_t i = 0; i < times.size(); ++i) {
        if (times[i] < due - period / 2) {
            ++placement.early;
            continue;
        }
        const bool counted = i >= warm_up;
        if (counted) placement.lateness_us.push_back(static_cast<double>(times[i] - due) / 1e3);
        int64_t next = due + period;
        if (next + period <= times[i]) {
            const int64_t latest_passed = origin + (times[i] - origin) / period * period;
            if (counted) placement.lost += static_cast<uint64_t>((latest_passed - next) / period);
            next = latest_passed;
        }
        due = next;
    }
    return placement;
}

// Prints the timing figures of one recording (cycle_end_ns).
void report_timing(const char *loop, const Options &options, int64_t origin, double arm_window_us,
                   uint32_t warm_up, const std::string &conditions) {
    const int64_t period_ns = static_cast<int64_t>(options.period_us) * 1000;
    const GridPlacement placement = place_on_grid(cycle_end_ns, origin, period_ns, warm_up);
    const std::vector<double> &lateness = placement.lateness_us;
    // Drift: cycles run against grid periods elapsed, over the recorded span.
    const size_t last = cycle_end_ns.size() - 1;
    const int64_t span = cycle_end_ns[last] - cycle_end_ns[warm_up];
    const double periods = static_cast<double>(span) / static_cast<double>(period_ns);
    const double cycles_run = static_cast<double>(last - warm_up);
    std::printf("loop=%s cycles=%u period_us=%u arm_window_us=%.1f lateness_p50=%.1f "
                "lateness_p99=%.1f lateness_p999=%.1f lateness_max=%.1f cycles_lost=%llu "
                "drift_cycles=%.0f early_cycles=%llu %s",
                loop, options.cycles, options.period_us, arm_window_us, percentile(lateness, 50),
                percentile(lateness, 99), percentile(lateness, 99.9), percentile(lateness, 100),
                static_cast<unsigned long long>(placement.lost), cycles_run - std::round(periods),
                static_cast<unsigned long long>(placement.early), conditions.c_str());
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
                             "[--loop plc|bare] [--round-trip (plc only)] [--realtime PRIO]\n");
        return 2;
    }
    const uint32_t warm_up = 200;
    const uint32_t total = options.cycles + warm_up;
    cycle_end_ns.assign(total, 0);
    cycle_tick.assign(total, 0);
    const uint64_t period_ns = static_cast<uint64_t>(options.period_us) * 1000;

    if (options.bare) {
        std::string conditions;
        const int64_t origin = korvel1::bench::run_bare_timer_loop(static_cast<int64_t>(period_ns),
                                                                   cycle_end_ns, conditions);
        report_timing("bare", options, origin, 0.0, warm_up, conditions);
        std::printf("\n");
        return 0;
    }
    common_ticktime__ = period_ns;
    korvel1::testing::set_cycle_observer(record_cycle);
    if (startPLC(0, nullptr) != 0) return 1;
    if (options.realtime_priority != 0) {
        const korvel1::host::PlcThreadExports thread{&PLC_thread, korvel1_plc_thread_native};
        for (const std::string &line : korvel1::host::make_plc_thread_realtime(
                 thread, korvel1::host::RealtimeRequest{options.realtime_priority, std::nullopt}))
            std::fprintf(stderr, "cycle_timing: %s\n", line.c_str());
    }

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
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    recording.store(false, std::memory_order_release);

    stop_host.store(true, std::memory_order_release);
    stopPLC(); // wakes a host thread still waiting in GetDebugData
    if (debug_thread.joinable()) debug_thread.join();
    korvel1::testing::set_cycle_observer(nullptr);

    report_timing("plc", options, origin, static_cast<double>(armed - origin) / 1e3, warm_up,
                  plc_thread_conditions);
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
