// Cycle cost on the PLC thread's path, side by side:
//   ProgramBody         KORVEL1_body__ alone, the floor;
//   RunDebuggingOff     the whole cycle as the PLC thread runs it
//                       (PLC_timer_notify: the cycle's time stamp, then
//                       __run) with debugging off;
//   RunOnlyDebuggingOff __run alone with debugging off, as a host calling
//                       it itself would: no time stamp, so the save
//                       decision reads the clock instead;
//   RunRegisteredDebuggingOff  the same with all 158 variables still
//                       registered (their DEBUG flags set);
//   RunAllTraced        the whole cycle with all 158 variables traced, the
//                       buffer filled in every cycle and handed back by the
//                       host (FreeDebugData) after each.
// The runtime's own share is RunX minus ProgramBody.
//
// What the cycle statistics add to every cycle, outside PLC_timer_notify:
//   ClockPair           two monotonic clock readings, the floor of any timing;
//   CycleStats          the PLC thread's statistics calls with their two
//                       clock readings, as the PLC loop makes them;
//   CycleStatsBookkeeping  the calls alone, on exact times a little behind
//                       a 1 ms grid, the path of a cycle that is on time.
//
// Every benchmark counts heap allocations made while it runs, through a
// malloc that this executable puts in front of the C library's, so C calls
// (a retain save's fopen) count as well as operator new. The counter
// allocs_per_cycle must be 0, apart from the retain save that the store's
// saver thread writes once a second (one file open and close, counted here
// too although the PLC thread's part of a save allocates nothing).
//
// No PLC thread runs: the benchmark thread plays it (cycle_fixture.h).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cycle_fixture.h"
#include "runtime/cycle_stats.h"

// ---- Counting allocator -------------------------------------------------------------
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
}

namespace {
std::atomic<uint64_t> allocations{0};
std::atomic<bool> counting{false};

inline void count_one() {
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" {
void *malloc(size_t size) {
    count_one();
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
    count_one();
    return __libc_calloc(count, size);
}
void *realloc(void *block, size_t size) {
    count_one();
    return __libc_realloc(block, size);
}
void free(void *block) { __libc_free(block); }
}

namespace {

using korvel1::bench::DebugMode;
using korvel1::bench::Scratch;
using korvel1::bench::start_without_thread;
using korvel1::bench::stop_without_thread;

void count_allocations(benchmark::State &state, uint64_t before) {
    const uint64_t made = allocations.load() - before;
    state.counters["allocs"] = static_cast<double>(made);
    state.counters["allocs_per_cycle"] =
        benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
}

void BM_ProgramBody(benchmark::State &state) {
    Scratch scratch;
    start_without_thread();
    const uint64_t before = allocations.load();
    counting = true;
    for (auto _ : state) {
        KORVEL1_body__(&RES0__INSTANCE0);
        benchmark::ClobberMemory();
    }
    counting = false;
    count_allocations(state, before);
    stop_without_thread();
}

// Debugging off, with nothing registered (DebugMode::Off) or with every
// variable still registered from an earlier trace (DebugMode::RegisteredOff).
void run_debugging_off(benchmark::State &state, DebugMode mode, void (*cycle)()) {
    Scratch scratch;
    start_without_thread();
    korvel1::bench::enter_mode(mode);
    const uint64_t before = allocations.load();
    counting = true;
    for (auto _ : state) {
        cycle();
        benchmark::ClobberMemory();
    }
    counting = false;
    count_allocations(state, before);
    korvel1::bench::leave_mode();
    stop_without_thread();
}

void BM_RunDebuggingOff(benchmark::State &state) {
    run_debugging_off(state, DebugMode::Off, PLC_timer_notify);
}

void BM_RunOnlyDebuggingOff(benchmark::State &state) {
    run_debugging_off(state, DebugMode::Off, __run);
}

void BM_RunRegisteredDebuggingOff(benchmark::State &state) {
    run_debugging_off(state, DebugMode::RegisteredOff, PLC_timer_notify);
}

void BM_RunAllTraced(benchmark::State &state) {
    Scratch scratch;
    start_without_thread();
    korvel1::bench::enter_mode(DebugMode::AllTraced);
    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    __run();
    if (GetDebugData(&tick, &size, &buffer) != 0 || size != korvel1::debugger::kDebugBufferCapacity)
        state.SkipWithError("a cycle did not fill the whole debug buffer");
    FreeDebugData();

    const uint64_t before = allocations.load();
    counting = true;
    for (auto _ : state) {
        PLC_timer_notify();
        FreeDebugData(); // the host's hand-back; the signal simply coalesces
        benchmark::ClobberMemory();
    }
    counting = false;
    count_allocations(state, before);
    korvel1::bench::leave_mode();
    stop_without_thread();
}

namespace plat = korvel1::platform;
namespace stats = korvel1::cycle_stats;

void BM_ClockPair(benchmark::State &state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(plat::monotonic_ns());
        benchmark::DoNotOptimize(plat::monotonic_ns());
    }
}

void BM_CycleStats(benchmark::State &state) {
    stats::start();
    stats::timer_armed(plat::monotonic_ns(), -10000, 1);
    const uint64_t before = allocations.load();
    counting = true;
    for (auto _ : state) {
        stats::cycle_begins(plat::monotonic_ns(), true);
        stats::cycle_ends(plat::monotonic_ns());
    }
    counting = false;
    count_allocations(state, before);
}

void BM_CycleStatsBookkeeping(benchmark::State &state) {
    constexpr int64_t kPeriod = 1000000;
    stats::start();
    stats::timer_armed(0, -kPeriod / 100, 1);
    int64_t due = kPeriod;
    const uint64_t before = allocations.load();
    counting = true;
    for (auto _ : state) {
        const int64_t late = 20000 + (due >> 20 & 0xFFFF); // 20 to 85 us, varying bins
        stats::cycle_begins(due + late, true);
        stats::cycle_ends(due + late + 250);
        due += kPeriod;
    }
    counting = false;
    count_allocations(state, before);
}

} // namespace

// Pinned iteration counts and repetitions keep runs comparable; the median
// is the figure to read.
BENCHMARK(BM_ProgramBody)->Iterations(300000)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_RunDebuggingOff)->Iterations(300000)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_RunOnlyDebuggingOff)->Iterations(300000)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_RunRegisteredDebuggingOff)
    ->Iterations(300000)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_RunAllTraced)->Iterations(300000)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_ClockPair)->Iterations(300000)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_CycleStats)->Iterations(300000)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_CycleStatsBookkeeping)->Iterations(300000)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
