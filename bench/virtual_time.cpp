// Virtual time: how fast cycles run when nothing waits for a clock, in
// interleaved rounds, each rate beside the bare program body's in the same
// round:
//   body        KORVEL1_body__ alone, the floor;
//   sim_step    korvel1_sim_step with all 158 variables traced, each fill
//               taken and handed back (GetDebugData, FreeDebugData) as the
//               host's stepping thread does;
//   timer_cycle the same cycle stamped with the time of day (PLC_timer_notify),
//               as the PLC thread runs it, back to back: it saves the
//               retained values once per second of wall time, where a
//               simulated run saves once per second of its stamps;
//   host_hour   korvel1-host run --virtual-time --duration 60min with every
//               variable traced and the change lines written (to /dev/null):
//               one hour of plant time at the 20 ms tick, 180,000 cycles,
//               wall time including the process's start;
//   host_seq    korvel1-host test examples/sequence.scn (6.6 s of plant
//               time), wall time including the start.
// usage: virtual_time KORVEL1-HOST SOURCE-DIR [ROUNDS]   (run in a scratch
// directory: the retain store writes there)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cycle_fixture.h"
#include "korvel1.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kHourCycles = 180000;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double body_rate() {
    korvel1::bench::start_without_thread();
    const auto start = Clock::now();
    for (uint32_t i = 0; i < kHourCycles; ++i) {
        KORVEL1_body__(&RES0__INSTANCE0);
        asm volatile("" ::: "memory");
    }
    const double rate = kHourCycles / seconds_since(start);
    korvel1::bench::stop_without_thread();
    return rate;
}

bool saves_told = false;

double sim_step_rate() {
    if (korvel1_sim_start() != KORVEL1_SIM_OK) return 0;
    korvel1::bench::enter_mode(korvel1::bench::DebugMode::AllTraced);
    uint64_t at = 946684800ull * 1000000000ull;
    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    const auto start = Clock::now();
    for (uint32_t i = 0; i < kHourCycles; ++i) {
        korvel1_sim_step(at += 20000000);
        if (GetDebugData(&tick, &size, &buffer) != 0) return 0;
        FreeDebugData();
    }
    const double rate = kHourCycles / seconds_since(start);
    korvel1_retain_save_status saves{};
    saves.size = sizeof saves;
    if (korvel1_get_retain_save_status(&saves) == 0 && !saves_told) {
        std::printf("sim_step: %llu retain saves in %u cycles\n",
                    static_cast<unsigned long long>(saves.saves_completed), kHourCycles);
        saves_told = true;
    }
    korvel1::bench::leave_mode();
    korvel1_sim_stop(at + 20000000);
    return rate;
}

double timer_cycle_rate() {
    korvel1::bench::start_without_thread();
    PLC_shutdown = 0; // as a PLC thread starts: the simulated run's stop left it set
    korvel1::bench::enter_mode(korvel1::bench::DebugMode::AllTraced);
    const auto start = Clock::now();
    for (uint32_t i = 0; i < kHourCycles; ++i) {
        PLC_timer_notify();
        FreeDebugData();
    }
    const double rate = kHourCycles / seconds_since(start);
    korvel1::bench::leave_mode();
    korvel1::bench::stop_without_thread();
    return rate;
}

double wall_seconds(const std::string &command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        return 0;
    }
    return seconds_since(start);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: virtual_time KORVEL1-HOST SOURCE-DIR [ROUNDS]\n");
        return 2;
    }
    const std::string host = argv[1];
    const std::string source = argv[2];
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    std::string all;
    for (uint32_t index = 0; index < KORVEL1_VARIABLE_COUNT; ++index)
        all += std::to_string(index) + " ";
    const std::string hour =
        host + " run --virtual-time --duration 60min --plain --trace " + all + ">/dev/null 2>&1";
    const std::string sequence =
        host + " test " + source + "/examples/sequence.scn --plc-id 4B31 >/dev/null 2>&1";

    std::vector<double> body, step, timer, hour_s, sequence_s, step_ratio, timer_ratio, hour_ratio;
    for (int round = 1; round <= rounds; ++round) {
        std::remove("retain_buffer_file");
        const double b = body_rate();
        const double s = sim_step_rate();
        const double t = timer_cycle_rate();
        const double h = wall_seconds(hour);
        const double q = wall_seconds(sequence);
        body.push_back(b);
        step.push_back(s);
        timer.push_back(t);
        timer_ratio.push_back(b / t);
        hour_s.push_back(h);
        sequence_s.push_back(q);
        step_ratio.push_back(b / s);
        hour_ratio.push_back(b / (kHourCycles / h));
        std::printf("round %d: body %.0f cycles/s, sim_step %.0f cycles/s (%.1f x), timer_cycle "
                    "%.0f cycles/s (%.1f x), host hour %.3f s = %.0f cycles/s (%.0f x), host "
                    "sequence %.3f s\n",
                    round, b, s, b / s, t, b / t, h, kHourCycles / h, b / (kHourCycles / h), q);
    }
    std::printf("median: body %.0f cycles/s; sim_step %.0f cycles/s, %.1f x the body's cost; "
                "timer_cycle %.0f cycles/s, %.1f x; host hour %.3f s (%.0f cycles/s, %.0f x the "
                "body's cost); host sequence %.3f s\n",
                median(body), median(step), median(step_ratio), median(timer), median(timer_ratio),
                median(hour_s), kHourCycles / median(hour_s), median(hour_ratio),
                median(sequence_s));
    return 0;
}
