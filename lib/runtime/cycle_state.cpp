// The cycle's published state and the time base: __tick, __CURRENT_TIME and
// the sequence that lets host threads read both of one cycle, PLC_GetTime
// with timetmp, PLC_shutdown, and PLC_ID.
//
// Sections: exported state; private state; the stamp; exported functions.
//
// Who touches what: the PLC thread alone writes __tick, __CURRENT_TIME and
// PLC_shutdown; host threads read them through atomics (release stores,
// acquire or relaxed loads as each reader needs), so a host never sees a
// torn value. The host sets PLC_ID before startPLC.
#include "runtime/cycle_state.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <thread>

#include "korvel1.h"
#include "platform/platform.h"
#include "runtime/cycle_hooks.h"

namespace plat = korvel1::platform;

// ---- Exported state ------------------------------------------------------------

extern "C" {
KORVEL1_API uint32_t __tick;
// 8-byte aligned so that both fields are written and read as one word.
alignas(8) KORVEL1_API IecTime __CURRENT_TIME;
KORVEL1_API int32_t PLC_shutdown;
// 8-byte aligned so that time, millitm and timezone are stored as one word.
alignas(8) KORVEL1_API korvel1_timeb timetmp;
KORVEL1_API char *PLC_ID;
}

static_assert(sizeof(korvel1_timeb) == sizeof(plat::TimeOfDay));
static_assert(std::atomic_ref<IecTime>::required_alignment <= 8);
static_assert(std::atomic_ref<IecTime>::is_always_lock_free,
              "host threads must read __CURRENT_TIME without a lock");

// ---- Private state -------------------------------------------------------------

namespace {

// Held by the one PLC_GetTime call that is copying a reading with another
// daylight-saving flag into timetmp.
std::atomic_flag timetmp_busy = ATOMIC_FLAG_INIT;

// The first eight bytes of timetmp: time, millitm and timezone, stored as
// one word, so overlapping callers cannot mix their readings there.
static_assert(offsetof(korvel1_timeb, millitm) == 4 && offsetof(korvel1_timeb, timezone) == 6 &&
              offsetof(korvel1_timeb, dstflag) == 8);
using TimetmpWord = uint64_t __attribute__((may_alias));
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);

void store_leading_word(const plat::TimeOfDay &raw) {
    struct {
        int32_t time;
        uint16_t millitm;
        int16_t timezone;
    } leading{raw.time, raw.millitm, raw.timezone};
    static_assert(sizeof leading == sizeof(uint64_t));
    uint64_t word = 0;
    std::memcpy(&word, &leading, sizeof word);
    __atomic_store_n(reinterpret_cast<TimetmpWord *>(&timetmp), word, __ATOMIC_RELAXED);
}

// Odd from the moment a cycle stamps __CURRENT_TIME until it has advanced
// __tick, even otherwise: a reader that finds it even and unchanged around
// its reads saw both of one cycle. Written by the PLC thread only.
std::atomic<uint32_t> stamp_sequence{0};

// True from stamp_cycle_time until its cycle has run: __CURRENT_TIME is then
// the time of the cycle under way. PLC thread only; atomic because a host
// may run cycles itself on a thread of its own.
std::atomic<bool> stamped_cycle_under_way{false};

// What run holds the library (a RunKind); see run_kind().
std::atomic<int32_t> current_run{0};

// Tests only; null in production.
std::atomic<void (*)()> stamp_pause{nullptr};

// ---- The stamp -----------------------------------------------------------------

void begin_stamp() {
    stamp_sequence.store(stamp_sequence.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
}

// The release stores of the time and the tick keep the odd value ahead of
// them; this release store keeps them ahead of the even one.
void end_stamp() {
    const uint32_t sequence = stamp_sequence.load(std::memory_order_relaxed);
    if ((sequence & 1) != 0) stamp_sequence.store(sequence + 1, std::memory_order_release);
}

// Overlapping callers never wait for each other here: a caller that finds
// timetmp busy leaves it to the other one, whose reading may be a little
// older (timetmp is the latest raw reading up to such an overlap). Almost
// every reading has the daylight-saving flag already stored, and then one
// store of the leading word does; only a change of the flag takes timetmp
// busy to store both. Knowingly left: a caller that found the old flag just
// before another stored the new one may still store its word after it.
void publish_raw_reading(const plat::TimeOfDay &raw) {
    if (timetmp_busy.test(std::memory_order_relaxed)) return;
    std::atomic_ref<int16_t> dstflag(timetmp.dstflag);
    if (dstflag.load(std::memory_order_relaxed) == raw.dstflag) {
        store_leading_word(raw);
        return;
    }
    if (timetmp_busy.test_and_set(std::memory_order_acquire)) return;
    dstflag.store(raw.dstflag, std::memory_order_relaxed);
    store_leading_word(raw);
    timetmp_busy.clear(std::memory_order_release);
}

uint32_t next_tick() {
    uint32_t tick = __tick + 1; // wraps at 2^32
    const uint32_t wrap = std::atomic_ref<uint32_t>(korvel1::cycle_hooks::greatest_tick_count__)
                              .load(std::memory_order_relaxed);
    if (wrap != 0) tick %= wrap;
    return tick;
}

} // namespace

namespace korvel1 {

uint32_t current_tick() {
    return std::atomic_ref<uint32_t>(__tick).load(std::memory_order_relaxed);
}

// The acquire loads keep the second look at the sequence behind the reads.
// A reader retries only while the PLC thread is between its two stores.
bool try_cycle_stamp(CycleStamp *stamp) {
    const uint32_t before = stamp_sequence.load(std::memory_order_acquire);
    *stamp = CycleStamp{std::atomic_ref<uint32_t>(__tick).load(std::memory_order_acquire),
                        std::atomic_ref<IecTime>(__CURRENT_TIME).load(std::memory_order_acquire)};
    return (before & 1) == 0 && stamp_sequence.load(std::memory_order_acquire) == before;
}

CycleStamp current_cycle_stamp() {
    CycleStamp stamp{};
    while (!try_cycle_stamp(&stamp))
        std::this_thread::yield();
    return stamp;
}

void testing::set_stamp_pause(void (*pause)()) {
    stamp_pause.store(pause, std::memory_order_relaxed);
}

void stamp_cycle_time(const IecTime &now) {
    begin_stamp();
    std::atomic_ref<IecTime>(__CURRENT_TIME).store(now, std::memory_order_release);
    stamped_cycle_under_way.store(true, std::memory_order_relaxed);
    if (auto pause = stamp_pause.load(std::memory_order_relaxed)) pause();
}

void end_stamped_cycle() { stamped_cycle_under_way.store(false, std::memory_order_relaxed); }

bool stamped_cycle_time(IecTime *now) {
    if (!stamped_cycle_under_way.load(std::memory_order_relaxed)) return false;
    *now = std::atomic_ref<IecTime>(__CURRENT_TIME).load(std::memory_order_relaxed);
    return true;
}

// __run may also be called without a stamped time; end_stamp then leaves the
// sequence as it is.
void stamp_cycle_tick() {
    std::atomic_ref<uint32_t>(__tick).store(next_tick(), std::memory_order_release);
    end_stamp();
}

RunKind run_kind() { return static_cast<RunKind>(current_run.load(std::memory_order_acquire)); }

bool claim_run(RunKind kind, RunKind *holder) {
    int32_t expected = static_cast<int32_t>(RunKind::None);
    if (current_run.compare_exchange_strong(expected, static_cast<int32_t>(kind),
                                            std::memory_order_acq_rel))
        return true;
    *holder = static_cast<RunKind>(expected);
    return false;
}

void end_run() {
    current_run.store(static_cast<int32_t>(RunKind::None), std::memory_order_release);
}

int32_t shutdown_flag() {
    return std::atomic_ref<int32_t>(PLC_shutdown).load(std::memory_order_relaxed);
}

void set_shutdown_flag(int32_t value) {
    std::atomic_ref<int32_t>(PLC_shutdown).store(value, std::memory_order_relaxed);
}

} // namespace korvel1

// ---- Exported functions --------------------------------------------------------

extern "C" {

// In a simulated run the clock is the host's: the stamp of the latest step
// (or the last cycle's before the first), and the time of day is not read.
KORVEL1_API void PLC_GetTime(IecTime *now) {
    if (korvel1::run_kind() == korvel1::RunKind::Simulated) {
        *now = std::atomic_ref<IecTime>(__CURRENT_TIME).load(std::memory_order_acquire);
        return;
    }
    plat::TimeOfDay raw;
    plat::time_of_day(&raw);
    publish_raw_reading(raw);
    now->tv_sec = raw.time;
    now->tv_nsec = static_cast<int32_t>(raw.millitm) * 1000000;
}

KORVEL1_API int ForceSaveRetainReq(void) { return korvel1::shutdown_flag(); }

} // extern "C"
