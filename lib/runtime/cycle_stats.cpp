// Cycle statistics: the PLC thread's record of its cycles and the snapshot
// that korvel1_get_cycle_stats copies out of it.
//
// Sections: the lateness histogram's bins; the published record; the arming
// mailbox and reset requests; the PLC thread's model of the grid; recording;
// reading; the exported calls.
//
// Who touches what: the PLC thread alone writes the published record (the
// control thread does in start, while no PLC thread exists), inside a
// sequence lock whose sequence is odd while it writes. A reader copies the
// whole record and keeps the copy only if the sequence was even and the same
// before and after, so it is the reader that retries, never the PLC thread.
// Armings and resets come from other threads through words of their own,
// which the PLC thread looks at once per cycle and never waits for.
//
// Per cycle the PLC thread makes two short writes to the record and no call
// beyond the clock reads of its caller: no lock, no allocation, no division
// unless a grid point was missed.
#include "runtime/cycle_stats.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <thread>

#include "korvel1.h"

namespace {

using Counter = std::atomic<uint64_t>;
static_assert(Counter::is_always_lock_free, "the PLC thread must publish without a lock");
static_assert(std::atomic<int64_t>::is_always_lock_free);

// ---- The lateness histogram's bins -------------------------------------------------------
// Log-scale: eight bins per power of two, so a bin is at most 1/8 as wide as
// its lowest value; everything below 256 ns shares the first bin and
// everything from 2^36 ns (about 69 s) on shares the last.

constexpr int kSubBits = 3;
constexpr int kLowestOctave = 8;
constexpr int kHighestOctave = 36;
constexpr size_t kBinCount =
    1 + (static_cast<size_t>(kHighestOctave - kLowestOctave + 1) << kSubBits);

constexpr size_t bin_of(uint64_t ns) {
    if (ns < (uint64_t{1} << kLowestOctave)) return 0;
    const int octave = std::bit_width(ns) - 1;
    if (octave > kHighestOctave) return kBinCount - 1;
    const uint64_t sub = (ns >> (octave - kSubBits)) & ((uint64_t{1} << kSubBits) - 1);
    return 1 + (static_cast<size_t>(octave - kLowestOctave) << kSubBits) + sub;
}

// The largest value that falls into bin.
constexpr uint64_t bin_top(size_t bin) {
    if (bin == 0) return (uint64_t{1} << kLowestOctave) - 1;
    if (bin == kBinCount - 1) return UINT64_MAX;
    const int octave = kLowestOctave + static_cast<int>((bin - 1) >> kSubBits);
    const uint64_t sub = (bin - 1) & ((size_t{1} << kSubBits) - 1);
    return (((uint64_t{1} << kSubBits) + sub + 1) << (octave - kSubBits)) - 1;
}

constexpr bool bins_are_contiguous() {
    for (size_t bin = 0; bin + 1 < kBinCount; ++bin)
        if (bin_of(bin_top(bin)) != bin || bin_of(bin_top(bin) + 1) != bin + 1) return false;
    return bin_of(UINT64_MAX) == kBinCount - 1;
}
static_assert(bins_are_contiguous(), "every value falls into exactly one bin, in order");

// ---- The published record -----------------------------------------------------------------
// Sums and counts rather than means: the reader divides, so that the PLC
// thread never does (a 64-bit division is a library call on 32-bit x86).
// Minima are valid only while their count is non-zero.

// The record's words: Counter in the published record, plain in a reader's
// copy of it.
template <typename Word> struct Fields {
    Word cycles_run, cycles_lost;
    Word period_count, period_sum, period_min, period_max, jitter_max;
    Word lateness_count, lateness_max;
    Word work_count, work_sum, work_min, work_max;
    Word lateness_bins[kBinCount];
};

// Every word but the bins, for the code that goes over all of them.
template <typename Word>
constexpr Word Fields<Word>::*kScalars[] = {
    &Fields<Word>::cycles_run, &Fields<Word>::cycles_lost,    &Fields<Word>::period_count,
    &Fields<Word>::period_sum, &Fields<Word>::period_min,     &Fields<Word>::period_max,
    &Fields<Word>::jitter_max, &Fields<Word>::lateness_count, &Fields<Word>::lateness_max,
    &Fields<Word>::work_count, &Fields<Word>::work_sum,       &Fields<Word>::work_min,
    &Fields<Word>::work_max};

struct alignas(64) Published : Fields<Counter> {
    std::atomic<uint32_t> sequence; // odd while the writer is inside
};

Published published;

// ---- The arming mailbox and reset requests ------------------------------------------------
// Written by whichever host or control thread arms or stops the timer, one
// at a time (writing); read by the PLC thread at its next cycle, which
// skips a mailbox caught mid-write and looks again a cycle later.

struct alignas(64) Arming {
    std::atomic<uint32_t> sequence{0}; // odd while a writer fills it
    std::atomic<int64_t> first_due_ns{0};
    std::atomic<int64_t> period_ns{0}; // kept through a stop: the period last armed
    std::atomic<bool> on_grid{false};  // false once stopped: wake-ups are not grid points
    std::atomic_flag writing = ATOMIC_FLAG_INIT;
    // Bumped by korvel1_reset_cycle_stats on any thread; the PLC thread
    // clears the record when it finds a value it has not seen.
    std::atomic<uint32_t> reset_requests{0};
};

Arming arming;

// ---- The PLC thread's model of the grid ----------------------------------------------------
// PLC thread only (control thread in start, before the PLC thread exists;
// creating the thread orders the two).

constexpr int64_t kNever = INT64_MIN;
constexpr uint32_t kNoArming = 1; // odd: never a settled mailbox sequence

struct Model {
    uint32_t adopted_arming = kNoArming; // mailbox sequence last taken over
    uint32_t resets_seen = 0;
    int64_t period_ns = 0;           // 0: the wake-ups follow no grid
    int64_t armed_period_ns = 0;     // for jitter; kept while off the grid
    int64_t next_due_ns = 0;         // the earliest grid point no cycle answered yet
    int64_t wait_began_ns = kNever;  // when the thread last went back to its wait
    int64_t last_start_ns = kNever;  // start of the previous cycle on this grid
    int64_t cycle_began_ns = kNever; // start of the cycle in progress
};

Model model;

// ---- Recording -----------------------------------------------------------------------------
// The writer reads back its own stores relaxed: nobody else writes them.
// Each store into the record is a release, so that a reader who loads it
// (acquire) also sees the odd sequence stored before it and retries; on x86
// a release store is a plain store.

uint64_t own(const Counter &counter) { return counter.load(std::memory_order_relaxed); }
void put(Counter &counter, uint64_t value) { counter.store(value, std::memory_order_release); }
void add_to(Counter &counter, uint64_t amount) { put(counter, own(counter) + amount); }
void raise_to(Counter &counter, uint64_t value) {
    if (value > own(counter)) put(counter, value);
}

// The release stores that follow keep the odd sequence ahead of them; the
// release store of the even one keeps them ahead of it.
void begin_write() {
    const uint32_t sequence = published.sequence.load(std::memory_order_relaxed);
    published.sequence.store(sequence + 1, std::memory_order_relaxed);
}

void end_write() {
    const uint32_t sequence = published.sequence.load(std::memory_order_relaxed);
    published.sequence.store(sequence + 1, std::memory_order_release);
}

// Inside a write.
void clear_record() {
    for (Counter Fields<Counter>::*word : kScalars<Counter>)
        put(published.*word, 0);
    for (Counter &bin : published.lateness_bins)
        put(bin, 0);
}

// A sample into count, sum, min and max.
void record_sample(Counter &count, Counter &sum, Counter &min, Counter &max, uint64_t value) {
    const uint64_t samples = own(count);
    if (samples == 0 || value < own(min)) put(min, value);
    raise_to(max, value);
    add_to(sum, value);
    put(count, samples + 1);
}

void record_lateness(uint64_t ns) {
    add_to(published.lateness_bins[bin_of(ns)], 1);
    raise_to(published.lateness_max, ns);
    add_to(published.lateness_count, 1);
}

void record_period(int64_t ns) {
    const uint64_t period = static_cast<uint64_t>(ns);
    record_sample(published.period_count, published.period_sum, published.period_min,
                  published.period_max, period);
    const int64_t deviation = ns - model.armed_period_ns;
    raise_to(published.jitter_max, static_cast<uint64_t>(deviation < 0 ? -deviation : deviation));
}

int64_t add_saturating(int64_t value, int64_t amount) {
    return value > INT64_MAX - amount ? INT64_MAX : value + amount;
}

// The grid point this cycle answers, and the points lost since the last
// one. Points that fell due before the wait began stood pending; the timer
// kept the latest of them, the earlier ones are lost. Without such a point
// the wait was blocked for the next one, however late it woke.
int64_t answer_grid_point() {
    const int64_t period = model.period_ns;
    int64_t due = model.next_due_ns;
    if (model.wait_began_ns >= due) {
        const int64_t behind = model.wait_began_ns - due;
        if (behind >= period) { // the common overrun-free cycle never divides
            const int64_t lost = behind / period;
            due += lost * period; // stays at or below wait_began_ns
            add_to(published.cycles_lost, static_cast<uint64_t>(lost));
        }
    }
    model.next_due_ns = add_saturating(due, period);
    return due;
}

// A settled mailbox that the PLC thread has not taken over yet becomes its
// grid. The period into the first cycle on a new grid is still sampled, and
// its jitter is against the new period: when re-armings keep pushing the
// next cycle away (tick alignment at a starving phase), that is what shows.
void adopt_new_arming() {
    const uint32_t sequence = arming.sequence.load(std::memory_order_acquire);
    if (sequence == model.adopted_arming || (sequence & 1) != 0) return;
    // Acquire loads: the second look at the sequence stays behind them.
    const int64_t first_due = arming.first_due_ns.load(std::memory_order_acquire);
    const int64_t period = arming.period_ns.load(std::memory_order_acquire);
    const bool on_grid = arming.on_grid.load(std::memory_order_acquire);
    if (arming.sequence.load(std::memory_order_relaxed) != sequence) return;
    model.adopted_arming = sequence;
    model.armed_period_ns = period;
    model.period_ns = on_grid ? period : 0;
    model.next_due_ns = first_due;
}

void record_grid_cycle(int64_t woke_ns) {
    const int64_t due = answer_grid_point();
    record_lateness(woke_ns > due ? static_cast<uint64_t>(woke_ns - due) : 0);
    if (model.last_start_ns != kNever) record_period(woke_ns - model.last_start_ns);
    model.last_start_ns = woke_ns;
}

// Writers take turns; none of them is the PLC thread.
void lock_arming() {
    while (arming.writing.test_and_set(std::memory_order_acquire))
        std::this_thread::yield();
}

void unlock_arming() { arming.writing.clear(std::memory_order_release); }

// Between lock_arming and unlock_arming.
void write_arming(int64_t first_due_ns, int64_t period_ns, bool on_grid) {
    const uint32_t sequence = arming.sequence.load(std::memory_order_relaxed);
    arming.sequence.store(sequence + 1, std::memory_order_relaxed);
    // Release stores keep the odd sequence ahead of each of them.
    arming.first_due_ns.store(first_due_ns, std::memory_order_release);
    arming.period_ns.store(period_ns, std::memory_order_release);
    arming.on_grid.store(on_grid, std::memory_order_release);
    arming.sequence.store(sequence + 2, std::memory_order_release);
}

// ---- Reading -------------------------------------------------------------------------------

using Copy = Fields<uint64_t>;

// Acquire: a reader that sees a store of a later write also sees that
// write's odd sequence at its second look, and the look stays behind.
uint64_t read(const Counter &counter) { return counter.load(std::memory_order_acquire); }

void copy_once(Copy *copy) {
    constexpr auto &from = kScalars<Counter>;
    constexpr auto &to = kScalars<uint64_t>;
    for (size_t word = 0; word < std::size(from); ++word)
        copy->*to[word] = read(published.*from[word]);
    for (size_t bin = 0; bin < kBinCount; ++bin)
        copy->lateness_bins[bin] = read(published.lateness_bins[bin]);
}

// Retries while the PLC thread writes; a write is a few dozen stores, so a
// retry is rare unless the PLC thread was preempted inside one.
void copy_consistent(Copy *copy) {
    for (uint32_t attempt = 1;; ++attempt) {
        const uint32_t before = published.sequence.load(std::memory_order_acquire);
        if ((before & 1) == 0) {
            copy_once(copy);
            if (published.sequence.load(std::memory_order_relaxed) == before) return;
        }
        if (attempt % 16 == 0) std::this_thread::yield();
    }
}

uint64_t mean(uint64_t sum, uint64_t count) { return count == 0 ? 0 : sum / count; }

// The top of the bin holding the sample of rank ceil(percent % of count),
// never above the largest sample.
uint64_t lateness_percentile(const Copy &copy, uint64_t percent) {
    if (copy.lateness_count == 0) return 0;
    const uint64_t rank = (copy.lateness_count * percent + 99) / 100;
    uint64_t seen = 0;
    for (size_t bin = 0; bin < kBinCount; ++bin) {
        seen += copy.lateness_bins[bin];
        if (seen >= rank) return std::min(bin_top(bin), copy.lateness_max);
    }
    return copy.lateness_max;
}

korvel1_cycle_stats to_record(const Copy &copy) {
    korvel1_cycle_stats stats{};
    stats.size = sizeof(stats);
    stats.cycles_run = copy.cycles_run;
    stats.cycles_lost = copy.cycles_lost;
    const bool periods = copy.period_count != 0;
    stats.period_min_ns = periods ? copy.period_min : 0;
    stats.period_mean_ns = mean(copy.period_sum, copy.period_count);
    stats.period_max_ns = copy.period_max;
    stats.jitter_max_ns = copy.jitter_max;
    stats.lateness_p50_ns = lateness_percentile(copy, 50);
    stats.lateness_p99_ns = lateness_percentile(copy, 99);
    stats.lateness_max_ns = copy.lateness_max;
    const bool works = copy.work_count != 0;
    stats.work_min_ns = works ? copy.work_min : 0;
    stats.work_mean_ns = mean(copy.work_sum, copy.work_count);
    stats.work_max_ns = copy.work_max;
    const int64_t armed = arming.period_ns.load(std::memory_order_relaxed);
    stats.armed_period_ns = armed > 0 ? static_cast<uint64_t>(armed) : 0;
    return stats;
}

} // namespace

namespace korvel1::cycle_stats {

void start() {
    begin_write();
    clear_record();
    end_write();
    model = Model{};
    model.resets_seen = arming.reset_requests.load(std::memory_order_relaxed);
}

// A due time of 0 or more lies in the past for the timer: it expires at once.
void timer_armed(int64_t armed_at_ns, int64_t due_100ns, int32_t period_ms) {
    int64_t first_due = armed_at_ns;
    if (due_100ns < 0) {
        const int64_t units = -(due_100ns + 1) + 1; // no overflow at INT64_MIN
        first_due = units > (INT64_MAX - armed_at_ns) / 100 ? INT64_MAX : armed_at_ns + units * 100;
    }
    lock_arming();
    write_arming(first_due, static_cast<int64_t>(period_ms) * 1000000, true);
    unlock_arming();
}

void timer_stopped() {
    lock_arming();
    write_arming(arming.first_due_ns.load(std::memory_order_relaxed),
                 arming.period_ns.load(std::memory_order_relaxed), false);
    unlock_arming();
}

void cycle_begins(int64_t woke_ns, bool expiry) {
    adopt_new_arming();
    const uint32_t resets = arming.reset_requests.load(std::memory_order_relaxed);
    begin_write();
    if (resets != model.resets_seen) {
        model.resets_seen = resets;
        clear_record();
    }
    add_to(published.cycles_run, 1);
    if (expiry && model.period_ns > 0)
        record_grid_cycle(woke_ns);
    else
        model.last_start_ns = kNever;
    end_write();
    model.cycle_began_ns = woke_ns;
}

void cycle_ends(int64_t ended_ns) {
    if (model.cycle_began_ns == kNever) return;
    const int64_t work = ended_ns - model.cycle_began_ns;
    begin_write();
    record_sample(published.work_count, published.work_sum, published.work_min, published.work_max,
                  work > 0 ? static_cast<uint64_t>(work) : 0);
    end_write();
    model.wait_began_ns = ended_ns;
}

} // namespace korvel1::cycle_stats

// ---- The exported calls ----------------------------------------------------------------------

static_assert(sizeof(korvel1_cycle_stats) == 112, "the record's layout is part of the interface");
static_assert(offsetof(korvel1_cycle_stats, cycles_run) == 8);
static_assert(offsetof(korvel1_cycle_stats, armed_period_ns) == 104);

extern "C" {

KORVEL1_API int korvel1_get_cycle_stats(korvel1_cycle_stats *stats) {
    if (stats == nullptr || stats->size < sizeof(korvel1_cycle_stats)) return -1;
    Copy copy;
    copy_consistent(&copy);
    const korvel1_cycle_stats filled = to_record(copy);
    // A larger record from a newer caller keeps its further fields as they were.
    std::memcpy(stats, &filled, sizeof filled);
    return 0;
}

KORVEL1_API void korvel1_reset_cycle_stats(void) {
    arming.reset_requests.fetch_add(1, std::memory_order_relaxed);
}

} // extern "C"
