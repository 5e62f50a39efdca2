// Cycle statistics: the accounting of grid points, periods, lateness and
// work with exact times, the record's size rule, snapshots that are never
// torn while the PLC thread writes, and the figures of a running PLC.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "korvel1.h"
#include "runtime/cycle.h"
#include "runtime/cycle_stats.h"
#include "support/sleep.h"

namespace {

namespace stats = korvel1::cycle_stats;

// Arms the grid with its first point at first_due (a due time in the past
// expires at once).
void arm(int64_t first_due, int64_t period) {
    stats::timer_armed(first_due, 0, static_cast<int32_t>(period / 1000000));
}

korvel1_cycle_stats snapshot() {
    korvel1_cycle_stats record{};
    record.size = sizeof(record);
    EXPECT_EQ(korvel1_get_cycle_stats(&record), 0);
    return record;
}

// ---- Exact times --------------------------------------------------------------------------
// The test thread plays the PLC thread on a 10 ms grid whose point k is
// due at point(k).

constexpr int64_t kPeriod = 10000000;
constexpr int64_t kFirstDue = 5000000000;

constexpr int64_t point(int64_t k, int64_t offset = 0) { return kFirstDue + k * kPeriod + offset; }

struct Step {
    enum What { Cycle, FinalCycle, Stop } what;
    int64_t woke;
    int64_t work;
};

struct Expected {
    uint64_t run, lost;
    uint64_t period_min, period_mean, period_max, jitter;
    uint64_t lateness_max;
    uint64_t work_min, work_mean, work_max;
};

struct Case {
    const char *name;
    std::vector<Step> steps;
    Expected expected;
};

void play(const std::vector<Step> &steps) {
    for (const Step &step : steps) {
        if (step.what == Step::Stop) {
            stats::timer_stopped();
            continue;
        }
        stats::cycle_begins(step.woke, step.what == Step::Cycle);
        stats::cycle_ends(step.woke + step.work);
    }
}

void expect_figures(const korvel1_cycle_stats &got, const Expected &want, const char *name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(got.cycles_run, want.run);
    EXPECT_EQ(got.cycles_lost, want.lost);
    EXPECT_EQ(got.period_min_ns, want.period_min);
    EXPECT_EQ(got.period_mean_ns, want.period_mean);
    EXPECT_EQ(got.period_max_ns, want.period_max);
    EXPECT_EQ(got.jitter_max_ns, want.jitter);
    EXPECT_EQ(got.lateness_max_ns, want.lateness_max);
    EXPECT_EQ(got.work_min_ns, want.work_min);
    EXPECT_EQ(got.work_mean_ns, want.work_mean);
    EXPECT_EQ(got.work_max_ns, want.work_max);
    EXPECT_LE(got.lateness_p50_ns, got.lateness_p99_ns);
    EXPECT_LE(got.lateness_p99_ns, got.lateness_max_ns);
}

class ExactTimes : public ::testing::Test {
  protected:
    void SetUp() override {
        stats::start();
        arm(kFirstDue, kPeriod);
    }
};

TEST_F(ExactTimes, EveryGridPointIsRunOrLost) {
    const Case cases[] = {
        {"on time",
         {{Step::Cycle, point(0, 50000), 100000},
          {Step::Cycle, point(1, 50000), 100000},
          {Step::Cycle, point(2, 50000), 100000}},
         {3, 0, kPeriod, kPeriod, kPeriod, 0, 50000, 100000, 100000, 100000}},
        // Woken 1.5 periods late for point 1, with point 2 pending meanwhile:
        // the next wait takes point 2 at once, and nothing is lost.
        {"a late wake-up keeps its cycle",
         {{Step::Cycle, point(0, 1000), 1000},
          {Step::Cycle, point(1, kPeriod * 3 / 2), 1000},
          {Step::Cycle, point(2, kPeriod / 2 + 2000), 1000},
          {Step::Cycle, point(3, 1000), 3000}},
         {4, 0, 2000, kPeriod, kPeriod * 5 / 2 - 1000, kPeriod * 3 / 2 - 1000, kPeriod * 3 / 2,
          1000, 1500, 3000}},
        // The first cycle works 3.5 periods: points 1, 2 and 3 fall due
        // before the wait; the timer keeps point 3 and loses 1 and 2.
        {"an overrun loses the points it covered but one",
         {{Step::Cycle, point(0, 1000), kPeriod * 7 / 2},
          {Step::Cycle, point(3, kPeriod / 2 + 1100), 1000},
          {Step::Cycle, point(4, 1000), 1000}},
         {3, 2, kPeriod / 2 - 100, kPeriod * 2, kPeriod * 7 / 2 + 100, kPeriod * 5 / 2 + 100,
          kPeriod / 2 + 1100, 1000, (kPeriod * 7 / 2 + 2000) / 3, kPeriod * 7 / 2}},
        // The final cycle after a failed wait counts, with its work, but
        // gives no period and no lateness.
        {"the final cycle counts without timing",
         {{Step::Cycle, point(0, 1000), 1000},
          {Step::Cycle, point(1, 1000), 1000},
          {Step::FinalCycle, point(1, kPeriod / 4), 4000}},
         {3, 0, kPeriod, kPeriod, kPeriod, 0, 1000, 1000, 2000, 4000}},
        // After the stop an expiry is the stop's own wake-up, not a point.
        {"a stopped timer's wake-ups are off the grid",
         {{Step::Cycle, point(0, 1000), 1000},
          {Step::Cycle, point(1, 1000), 1000},
          {Step::Stop, 0, 0},
          {Step::Cycle, point(1, kPeriod / 3), 1000},
          {Step::FinalCycle, point(1, kPeriod / 2), 1000}},
         {4, 0, kPeriod, kPeriod, kPeriod, 0, 1000, 1000, 1000, 1000}},
    };
    for (const Case &c : cases) {
        stats::start();
        arm(kFirstDue, kPeriod);
        play(c.steps);
        expect_figures(snapshot(), c.expected, c.name);
    }
}

TEST_F(ExactTimes, ARearmedTimerStartsANewGrid) {
    stats::cycle_begins(point(0, 1000), true);
    stats::cycle_ends(point(0, 2000));
    stats::cycle_begins(point(1, 1000), true);
    stats::cycle_ends(point(1, 2000));
    // Re-armed (as tick alignment does) while the thread waits: first point
    // 3 ms after the old point 2 would have been, then every 20 ms.
    const int64_t first = point(2, 3000000);
    arm(first, 2 * kPeriod);
    for (int k = 0; k < 3; ++k) {
        stats::cycle_begins(first + k * 2 * kPeriod + 500, true);
        stats::cycle_ends(first + k * 2 * kPeriod + 1500);
    }
    const korvel1_cycle_stats got = snapshot();
    EXPECT_EQ(got.cycles_run, 5u);
    EXPECT_EQ(got.cycles_lost, 0u);
    EXPECT_EQ(got.armed_period_ns, static_cast<uint64_t>(2 * kPeriod));
    // One period on the old grid, one into the new grid (13 ms less the
    // lateness difference, 7 ms short of the new period), two on the new.
    EXPECT_EQ(got.period_min_ns, static_cast<uint64_t>(kPeriod));
    EXPECT_EQ(got.period_max_ns, static_cast<uint64_t>(2 * kPeriod));
    EXPECT_EQ(got.period_mean_ns, static_cast<uint64_t>((kPeriod + 12999500 + 4 * kPeriod) / 4));
    EXPECT_EQ(got.jitter_max_ns, 7000500u);
    EXPECT_EQ(got.lateness_max_ns, 1000u);
}

TEST_F(ExactTimes, AResetTakesEffectAtTheNextCycle) {
    for (int k = 0; k < 4; ++k) {
        stats::cycle_begins(point(k, 1000), true);
        stats::cycle_ends(point(k, 1000 + 5000));
    }
    korvel1_reset_cycle_stats();
    EXPECT_EQ(snapshot().cycles_run, 4u) << "the reset showed before the next cycle";
    stats::cycle_begins(point(4, 2000), true);
    stats::cycle_ends(point(4, 2000 + 7000));
    const korvel1_cycle_stats got = snapshot();
    EXPECT_EQ(got.cycles_run, 1u);
    EXPECT_EQ(got.work_min_ns, 7000u);
    EXPECT_EQ(got.work_max_ns, 7000u);
    EXPECT_EQ(got.lateness_max_ns, 2000u);
    // The period into the first cycle after the reset is a real one.
    EXPECT_EQ(got.period_min_ns, static_cast<uint64_t>(kPeriod + 1000));
}

TEST_F(ExactTimes, LatenessPercentilesComeFromTheHistogram) {
    // Lateness 1 us, 2 us, ... 1000 us, in a shuffled order.
    constexpr int kCycles = 1000;
    for (int k = 0; k < kCycles; ++k) {
        const int64_t late = static_cast<int64_t>((k * 7919) % kCycles + 1) * 1000;
        stats::cycle_begins(point(k, late), true);
        stats::cycle_ends(point(k, late + 100));
    }
    const korvel1_cycle_stats got = snapshot();
    EXPECT_EQ(got.lateness_max_ns, 1000000u);
    // Rounded up to a bin's edge, at most an eighth above the true value.
    EXPECT_GE(got.lateness_p50_ns, 500000u);
    EXPECT_LE(got.lateness_p50_ns, 500000u * 9 / 8);
    EXPECT_GE(got.lateness_p99_ns, 990000u);
    EXPECT_LE(got.lateness_p99_ns, 1000000u);
}

TEST_F(ExactTimes, NoSampleGivesZeros) {
    const korvel1_cycle_stats got = snapshot();
    EXPECT_EQ(got.cycles_run, 0u);
    EXPECT_EQ(got.period_min_ns, 0u);
    EXPECT_EQ(got.period_mean_ns, 0u);
    EXPECT_EQ(got.work_min_ns, 0u);
    EXPECT_EQ(got.work_mean_ns, 0u);
    EXPECT_EQ(got.lateness_p50_ns, 0u);
    EXPECT_EQ(got.lateness_p99_ns, 0u);
    EXPECT_EQ(got.armed_period_ns, static_cast<uint64_t>(kPeriod));
}

TEST(CycleStatsRecord, SizeDecidesWhatIsWritten) {
    EXPECT_EQ(korvel1_get_cycle_stats(nullptr), -1);

    korvel1_cycle_stats small;
    std::memset(&small, 0xAB, sizeof small);
    small.size = sizeof(small) - 1;
    EXPECT_EQ(korvel1_get_cycle_stats(&small), -1);
    EXPECT_EQ(small.size, sizeof(small) - 1);
    EXPECT_EQ(small.cycles_run, 0xABABABABABABABABull) << "a refused call wrote into the record";

    // A newer caller's larger record: this version's fields, nothing beyond.
    struct Larger {
        korvel1_cycle_stats known;
        uint64_t later_field;
    } larger;
    std::memset(&larger, 0xCD, sizeof larger);
    larger.known.size = sizeof larger;
    EXPECT_EQ(korvel1_get_cycle_stats(&larger.known), 0);
    EXPECT_EQ(larger.known.size, sizeof(korvel1_cycle_stats));
    EXPECT_EQ(larger.known.reserved, 0u);
    EXPECT_EQ(larger.later_field, 0xCDCDCDCDCDCDCDCDull);
}

// ---- Never torn -----------------------------------------------------------------------------
// A writer thread plays the PLC thread with figures that are exact functions
// of the cycle count: cycle i works 1000 + i ns and wakes 0 or 100 ns late,
// alternately, on a 1 s grid. A copy mixing two moments breaks one of them.

constexpr int64_t kSlowPeriod = 1000000000;

std::string torn_reason(const korvel1_cycle_stats &got) {
    const uint64_t n = got.cycles_run;
    if (n == 0) return got.work_max_ns == 0 ? "" : "work without a cycle";
    // Between a cycle's start and its end the last work is not in yet.
    const uint64_t works = got.work_max_ns == 0 ? 0 : got.work_max_ns - 999;
    if (works != n && works + 1 != n) return "work count " + std::to_string(works);
    if (works > 0 && (got.work_min_ns != 1000 || got.work_mean_ns != 1000 + (works - 1) / 2))
        return "work min/mean " + std::to_string(got.work_min_ns) + "/" +
               std::to_string(got.work_mean_ns);
    if (got.cycles_lost != 0) return "lost " + std::to_string(got.cycles_lost);
    if (got.lateness_max_ns != (n >= 2 ? 100u : 0u)) return "lateness max";
    if (got.lateness_p99_ns > got.lateness_max_ns) return "p99 above max";
    if (n >= 2) {
        const uint64_t periods = n - 1;
        const uint64_t mean = kSlowPeriod + ((periods % 2) * 100) / periods;
        if (got.period_mean_ns != mean || got.period_max_ns != kSlowPeriod + 100 ||
            got.jitter_max_ns != 100)
            return "periods";
        if (n >= 3 && got.period_min_ns != kSlowPeriod - 100) return "period min";
    }
    return "";
}

TEST(CycleStatsSnapshot, NeverTornUnderAConcurrentReader) {
    stats::start();
    arm(kSlowPeriod, kSlowPeriod);
    std::atomic<bool> writing{true};
    std::atomic<uint64_t> reads{0};
    std::atomic<uint64_t> reads_while_running{0};
    std::string first_torn;
    std::thread reader([&] {
        while (writing.load(std::memory_order_acquire)) {
            korvel1_cycle_stats got{};
            got.size = sizeof(got);
            if (korvel1_get_cycle_stats(&got) != 0 && first_torn.empty()) first_torn = "refused";
            const std::string reason = torn_reason(got);
            if (!reason.empty() && first_torn.empty())
                first_torn = reason + " at cycles_run " + std::to_string(got.cycles_run);
            if (got.cycles_run > 0) reads_while_running.fetch_add(1, std::memory_order_relaxed);
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // Runs until the reader has looked often enough while many cycles
    // advanced, at most 10 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int64_t cycles = 0;
    while ((reads_while_running.load(std::memory_order_relaxed) < 500 || cycles < 500000) &&
           std::chrono::steady_clock::now() < deadline) {
        const uint64_t reads_before = reads.load(std::memory_order_relaxed);
        for (int batch = 0; batch < 64; ++batch, ++cycles) {
            const int64_t woke = kSlowPeriod * (cycles + 1) + (cycles % 2) * 100;
            stats::cycle_begins(woke, true);
            stats::cycle_ends(woke + 1000 + cycles);
        }
        // This writer is far faster than any PLC: without a pause a reader
        // whose copy takes longer than a batch (under a sanitizer, or on a
        // machine with fewer cores) would retry through the whole run. The
        // reader's copy still overlaps the batch it began in.
        const auto pause_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        while (reads.load(std::memory_order_relaxed) == reads_before &&
               std::chrono::steady_clock::now() < pause_until)
            std::this_thread::yield();
    }
    writing.store(false, std::memory_order_release);
    reader.join();
    EXPECT_EQ(first_torn, "");
    EXPECT_GE(reads_while_running.load(), 500u);
    const korvel1_cycle_stats last = snapshot();
    EXPECT_EQ(last.cycles_run, static_cast<uint64_t>(cycles));
    EXPECT_EQ(torn_reason(last), "");
}

// ---- A running PLC --------------------------------------------------------------------------
// The cycle observer counts the cycles as the PLC thread runs them, and
// holds up one cycle or resets the statistics from inside one.

std::atomic<uint64_t> observed{0};
std::atomic<uint64_t> hold_in_cycle{0};
std::atomic<uint32_t> hold_ms{0};
std::atomic<uint64_t> reset_in_cycle{0};

void watch_cycle() {
    const uint64_t cycle = observed.fetch_add(1, std::memory_order_relaxed) + 1;
    if (cycle == hold_in_cycle.load(std::memory_order_relaxed))
        korvel1::test::sleep_ms(hold_ms.load(std::memory_order_relaxed));
    if (cycle == reset_in_cycle.load(std::memory_order_relaxed)) korvel1_reset_cycle_stats();
}

using Clock = std::chrono::steady_clock;

class RunningPlc : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ticktime_ = common_ticktime__;
        observed = 0;
        hold_in_cycle = 0;
        reset_in_cycle = 0;
        korvel1::testing::set_cycle_observer(watch_cycle);
    }
    void TearDown() override {
        korvel1::testing::set_cycle_observer(nullptr);
        common_ticktime__ = saved_ticktime_;
    }
    // Runs the PLC for about ms; answers the time from start to stop, in ns.
    static int64_t run_for(uint64_t tick_ns, uint32_t ms) {
        common_ticktime__ = tick_ns;
        const auto start = Clock::now();
        EXPECT_EQ(startPLC(0, nullptr), 0);
        korvel1::test::sleep_ms(ms);
        stopPLC();
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    }

  private:
    uint64_t saved_ticktime_ = 0;
};

constexpr uint64_t kTick = 10000000; // 10 ms: the wine timer keeps it too

TEST_F(RunningPlc, CountsTheCyclesRunSinceTheStart) {
    // A reader polls from the start to the stop; what it sees only grows.
    common_ticktime__ = kTick;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    std::atomic<bool> polling{true};
    std::atomic<bool> shrank{false};
    std::thread reader([&] {
        uint64_t last = 0;
        while (polling.load(std::memory_order_acquire)) {
            korvel1_cycle_stats got{};
            got.size = sizeof(got);
            korvel1_get_cycle_stats(&got);
            if (got.cycles_run < last) shrank = true;
            last = got.cycles_run;
            korvel1::test::sleep_ms(1);
        }
    });
    korvel1::test::sleep_ms(300);
    stopPLC();
    polling = false;
    reader.join();
    EXPECT_FALSE(shrank);

    // A restart counts afresh.
    for (int run = 0; run < 2; ++run) {
        if (run > 0) {
            observed = 0;
            run_for(kTick, 200);
        }
        const korvel1_cycle_stats got = snapshot();
        SCOPED_TRACE(run);
        ASSERT_GE(observed.load(), 5u);
        EXPECT_EQ(got.cycles_run, observed.load());
        EXPECT_EQ(got.armed_period_ns, kTick);
        EXPECT_LE(got.period_min_ns, got.period_mean_ns);
        EXPECT_LE(got.period_mean_ns, got.period_max_ns);
        EXPECT_GE(got.period_mean_ns, kTick / 2);
        EXPECT_GT(got.work_min_ns, 0u);
        EXPECT_LE(got.work_min_ns, got.work_mean_ns);
        EXPECT_LE(got.work_mean_ns, got.work_max_ns);
        EXPECT_LT(got.work_max_ns, 1000000000u);
        EXPECT_LE(got.lateness_p50_ns, got.lateness_p99_ns);
        EXPECT_LE(got.lateness_p99_ns, got.lateness_max_ns);
    }
}

TEST_F(RunningPlc, AHeldUpCycleLosesTheExpiriesItCovers) {
    // Cycle 3 works at least 65 ms: of the six or so points that fall due
    // meanwhile the timer keeps one.
    hold_in_cycle = 3;
    hold_ms = 65;
    const int64_t elapsed = run_for(kTick, 400);
    const korvel1_cycle_stats got = snapshot();
    EXPECT_EQ(got.cycles_run, observed.load());
    EXPECT_GE(got.cycles_lost, 4u);
    EXPECT_GE(got.work_max_ns, 65000000u);
    EXPECT_GE(got.period_max_ns, 65000000u);
    EXPECT_GE(got.jitter_max_ns, 65000000u - kTick);
    // Every grid point is run or lost, none twice: no more of them than
    // fell due between start and stop, and the stop's two cycles.
    EXPECT_LE(got.cycles_run + got.cycles_lost, static_cast<uint64_t>(elapsed) / kTick + 2);
}

TEST_F(RunningPlc, AResetFromInsideACycleCountsFromTheNextOne) {
    reset_in_cycle = 4;
    run_for(kTick, 250);
    ASSERT_GE(observed.load(), 6u);
    EXPECT_EQ(snapshot().cycles_run, observed.load() - 4);
}

} // namespace
