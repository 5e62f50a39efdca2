/*
 * Takes a snapshot of the library's cycle statistics, turns it into a status line or a longer
 * summary, and compares successive snapshots to warn about a suffering cycle. The texts depend on
 * the snapshot alone. The watch also keeps the previous snapshot, its time and the last level
 * reported for lost cycles and for the rate, and it judges the difference between two snapshots
 * over the time between them. A line comes out when a level changes, so a steady problem is not
 * repeated at every check.
 */
#include "driver/cycle_figures.h"

#include <bit>
#include <cmath>
#include <cstdio>

#include "driver/library_api.h"

namespace korvel1::host {

namespace {

// The phase that keeps ticks away from the events' re-armings.
constexpr int kAdvisedPhase = 50;

// A window shorter than this says too little about a rate.
constexpr int64_t kShortestWindowNs = 500000000;

std::string rate_text(double rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", rate);
    return text;
}

} // namespace

// The two counts the host knows go in first, so they stand as the fallback when the library gives
// no statistics; on success run is overwritten with the library's own count.
CycleFigures read_cycle_figures(const LibraryApi &api, uint64_t seen, uint64_t ticks) {
    CycleFigures f;
    f.seen = seen;
    f.run = ticks;
    korvel1_cycle_stats stats{};
    stats.size = sizeof stats;
    // A missing entry point or a nonzero result leaves measured false and every timing at zero.
    // The pointer is tested first, so a null one is not called.
    if (!api.get_cycle_stats || api.get_cycle_stats(&stats) != 0) return f;
    f.measured = true;
    f.run = stats.cycles_run;
    f.lost = stats.cycles_lost;
    f.period_min_ns = stats.period_min_ns;
    f.period_mean_ns = stats.period_mean_ns;
    f.period_max_ns = stats.period_max_ns;
    f.jitter_max_ns = stats.jitter_max_ns;
    f.lateness_p50_ns = stats.lateness_p50_ns;
    f.lateness_p99_ns = stats.lateness_p99_ns;
    f.lateness_max_ns = stats.lateness_max_ns;
    f.work_min_ns = stats.work_min_ns;
    f.work_mean_ns = stats.work_mean_ns;
    f.work_max_ns = stats.work_max_ns;
    f.armed_period_ns = stats.armed_period_ns;
    return f;
}

// Picks the unit by size and drops the decimal from 10 ms up: 12345678 gives "12 ms", 1500000
// gives "1.5 ms", 350000 gives "350 us" and 999 gives "999 ns".
std::string duration_text(uint64_t ns) {
    char text[32];
    if (ns >= 10000000)
        std::snprintf(text, sizeof text, "%.0f ms", static_cast<double>(ns) / 1e6);
    else if (ns >= 1000000)
        std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(ns) / 1e6);
    else if (ns >= 1000)
        std::snprintf(text, sizeof text, "%.0f us", static_cast<double>(ns) / 1e3);
    else
        std::snprintf(text, sizeof text, "%llu ns", static_cast<unsigned long long>(ns));
    return text;
}

std::string cycle_status_text(const CycleFigures &f) {
    std::string text = "run " + std::to_string(f.run) + " seen " + std::to_string(f.seen);
    if (!f.measured) return text + " (no cycle statistics in this library)";
    text += " lost " + std::to_string(f.lost);
    // A longest period of zero means that no period has been timed yet, so the timing part is left
    // out rather than shown as zeros.
    if (f.period_max_ns == 0) return text;
    return text + " | period " + duration_text(f.period_mean_ns) + " jitter " +
           duration_text(f.jitter_max_ns) + " | late p99 " + duration_text(f.lateness_p99_ns) +
           " | work " + duration_text(f.work_mean_ns);
}

std::string cycle_summary_text(const CycleFigures &f) {
    const std::string since =
        f.starts > 1 ? " since the last plc start (" + std::to_string(f.starts) + " starts)" : "";
    std::string text = "cycles" + since + ": " + std::to_string(f.run) + " run, " +
                       std::to_string(f.seen) + " seen";
    // Tested before measured: with simulated times neither the lost count nor the timings are
    // shown, even if the library delivered them.
    if (f.virtual_time) return text + " (virtual time)";
    if (!f.measured) return text + " (this library keeps no cycle statistics)";
    text += ", " + std::to_string(f.lost) + " lost";
    if (f.period_max_ns == 0) return text;
    text += "\nperiod: min " + duration_text(f.period_min_ns) + ", mean " +
            duration_text(f.period_mean_ns) + ", max " + duration_text(f.period_max_ns) +
            "; jitter up to " + duration_text(f.jitter_max_ns);
    text += "\nwake-up lateness: p50 " + duration_text(f.lateness_p50_ns) + ", p99 " +
            duration_text(f.lateness_p99_ns) + ", max " + duration_text(f.lateness_max_ns);
    text += "\nwork per cycle: min " + duration_text(f.work_min_ns) + ", mean " +
            duration_text(f.work_mean_ns) + ", max " + duration_text(f.work_max_ns);
    return text;
}

std::vector<std::string> CycleWatch::check(const CycleFigures &figures, int64_t now_ns) {
    std::vector<std::string> out;
    if (idle_) {
        // Started again: the library counts afresh from that start, so every
        // cycle it lost since then is new.
        idle_ = false;
        previous_ = figures;
        // The run count is taken as it stands, but lost starts from zero, so losses between the
        // restart and this check show up in the next window's difference.
        previous_.lost = 0;
        previous_ns_ = now_ns;
        return out;
    }
    // A count that went down can only come from a fresh start. This must come before the
    // subtractions below, which are unsigned and would wrap to huge numbers.
    if (figures.run < previous_.run || figures.lost < previous_.lost) {
        // The PLC was started again in place: its counts begin afresh.
        previous_ = figures;
        previous_ns_ = now_ns;
        return out;
    }
    const int64_t window_ns = now_ns - previous_ns_;
    // previous_ stays as it is here, so the window keeps growing until it is long enough: after a
    // check at 0.3 s, one at 0.6 s judges the whole 0.6 s. It also keeps the divisor below away
    // from zero.
    if (window_ns < kShortestWindowNs) return out;
    const double seconds = static_cast<double>(window_ns) / 1e9;
    if (figures.measured) check_lost(figures.lost - previous_.lost, figures.lost, seconds, out);
    // The armed period the library measured is the one the timer keeps.
    const uint64_t period =
        figures.measured && figures.armed_period_ns ? figures.armed_period_ns : nominal_period_ns_;
    // A period of 0 is unknown, so no rate is judged and nothing is divided by it. A period of
    // 20000000 ns makes the nominal rate 50 cycles/s.
    if (period > 0 && figures.run >= previous_.run)
        check_rate(static_cast<double>(figures.run - previous_.run) / seconds,
                   1e9 / static_cast<double>(period), out);
    previous_ = figures;
    previous_ns_ = now_ns;
    return out;
}

void CycleWatch::check_lost(uint64_t lost, uint64_t total, double seconds,
                            std::vector<std::string> &out) {
    const double per_second = static_cast<double>(lost) / seconds;
    // The level is the bit width of the rounded losses per second, so a new warning needs roughly
    // a doubling or halving: 4 to 7 per second all give level 3, and 8 gives level 4. The "| 1u"
    // lifts a rate that rounds to 0 to level 1, the same as one per second, while -1 is kept for
    // no loss at all.
    const int level =
        lost == 0 ? -1 : std::bit_width(static_cast<uint64_t>(std::llround(per_second)) | 1u);
    if (level == lost_level_) return;
    const std::string all = " (" + std::to_string(total) + " in all)";
    if (level < 0)
        out.push_back("cycles are no longer lost" + all);
    else
        out.push_back("warning: " + std::to_string(lost) + (lost == 1 ? " cycle" : " cycles") +
                      " lost in the last " + rate_text(seconds) +
                      " s: the timer fell due while a cycle still ran" + all);
    lost_level_ = level;
}

void CycleWatch::check_rate(double rate, double nominal, std::vector<std::string> &out) {
    const double share = rate / nominal;
    // Truncation to tenths gives the level: 42 of 50 cycles/s is 0.84 and level 8, 38 of 50 is
    // 0.76 and level 7, which warns again. A PLC that stands still gets level 0, distinct from the
    // -1 of a normal rate.
    const int level = share < 0.9 ? static_cast<int>(share * 10) : -1;
    if (level == slow_level_) return;
    if (level < 0) {
        out.push_back("the PLC runs at its nominal rate again (" + rate_text(rate) + " cycles/s)");
    } else {
        std::string text = "warning: the PLC runs " + rate_text(rate) +
                           " cycles/s, below 90 % of its nominal " + rate_text(nominal);
        // At the phase it would advise, the phase is not what slows the cycle.
        if (align_phase_ && *align_phase_ != kAdvisedPhase)
            text += ": the alignment's phase of " + std::to_string(*align_phase_) +
                    " % puts ticks where the next event re-arms the timer, which then starves the "
                    "cycle;"
                    " choose a phase away from 0 and 100, such as --align-phase 50";
        out.push_back(text);
    }
    slow_level_ = level;
}

} // namespace korvel1::host
