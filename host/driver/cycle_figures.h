// The cycle figures that a run shows and reports: the library's own
// statistics (it sees every cycle; the host sees only the fills) with what
// the host counts itself beside them, their texts, and the watch that warns
// when the cycle suffers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel1::host {

struct CycleFigures {
    bool measured = false; // the library's statistics are in; false: only run and seen are known
    uint64_t run = 0;      // cycles run (measured) or ticks advanced since the start
    uint64_t seen = 0;     // fills the host received
    uint64_t lost = 0;     // expiries that fell due while a cycle still ran
    uint64_t period_min_ns = 0, period_mean_ns = 0, period_max_ns = 0, jitter_max_ns = 0;
    uint64_t lateness_p50_ns = 0, lateness_p99_ns = 0, lateness_max_ns = 0;
    uint64_t work_min_ns = 0, work_mean_ns = 0, work_max_ns = 0;
    uint64_t armed_period_ns = 0;
    // The PLC's starts in this run (plc stop / plc start); the library and
    // seen count since the latest.
    uint32_t starts = 1;
    bool virtual_time = false; // cycles at simulated times: nothing to time
};

struct LibraryApi;

// Any thread: the figures now. seen: the fills the host received; ticks:
// how far __tick advanced since the start, which stands in for the cycles
// run when the library keeps no statistics.
CycleFigures read_cycle_figures(const LibraryApi &api, uint64_t seen, uint64_t ticks);

// "run 312 seen 312 lost 0 | period 19.9..20.4 ms jitter 0.4 ms | late p99 0.1 ms | work 12 us"
std::string cycle_status_text(const CycleFigures &figures);
// The summary's lines, more complete than the status line.
std::string cycle_summary_text(const CycleFigures &figures);
// "20.0 ms", "350 us", "800 ns"
std::string duration_text(uint64_t ns);

// Watches the figures once a second and says what is wrong: cycles lost, a
// rate below 90 % of the nominal one, and under alignment a phase that
// starves the cycle. Each warning is said once when it begins, again when
// its size changes markedly, and once more when it ends.
class CycleWatch {
  public:
    // nominal_period_ns: the period the ticks should have (the aligned one
    // under alignment) while the library measures no armed period; 0: unknown.
    // align_phase: the alignment's phase in percent when the run aligns.
    CycleWatch(uint64_t nominal_period_ns, std::optional<int> align_phase)
        : nominal_period_ns_(nominal_period_ns), align_phase_(align_phase) {}

    // Main thread; now_ns: time since the run (and the PLC's counts) began.
    std::vector<std::string> check(const CycleFigures &figures, int64_t now_ns);
    // Main thread, instead of check while the PLC is stopped on purpose
    // (plc stop): nothing is judged, and the next window begins at the
    // first check once it runs again.
    void idle() { idle_ = true; }

  private:
    void check_lost(uint64_t lost, uint64_t total, double seconds, std::vector<std::string> &out);
    void check_rate(double rate, double nominal, std::vector<std::string> &out);

    const uint64_t nominal_period_ns_;
    const std::optional<int> align_phase_;
    // The first window begins with the run, so that cycles lost while the
    // run starts up are warned of too.
    CycleFigures previous_;
    int64_t previous_ns_ = 0;
    bool idle_ = false;
    int lost_level_ = -1; // log2 bucket of the cycles lost per second while losing; -1: not losing
    int slow_level_ = -1; // rate in tenths of the nominal while below 90 %; -1: not slow
};

} // namespace korvel1::host
