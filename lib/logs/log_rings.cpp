// Log rings: four in-memory rings, one per level 0..3, that any thread may
// append to and read from without waiting for another.
//
// Sections: storage; cursor words; trailers; damage; writing a record;
// reading bytes back; the backward search; exported functions.
//
// A record is the message bytes followed by a 20-byte trailer (number, size,
// tick, seconds, nanoseconds; 32 bits each, in the platform's byte order).
// Records follow one another without gaps and wrap at the ring's end. A
// level's cursor holds, in its high half, the number of messages appended
// and, in its low half, the position where the next record begins. That
// position runs on over every byte ever reserved (mod 2^32) instead of
// wrapping at the ring's end; the ring offset is its low 14 bits. Keeping
// the laps lets writers and readers measure how far a record lies behind
// the cursor, which decides whether its bytes can still be trusted.
//
// Appending: a writer takes its tick and time, reserves size + 20 bytes
// with AtomicCompareExchange64 on the cursor, writes its bytes without any
// lock and publishes the record in the level's commit table.
//
// A writer that stalls between its reservation and its last store can be
// lapped: the others append more than a ring meanwhile, and its late stores
// land in bytes that newer records own. So a writer checks the cursor again
// after its stores, in an order that leaves two cases: it sees every
// reservation whose writer may have stored before it, or its own stores
// come before those of every reservation it does not see. A writer that
// finds itself lapped publishes nothing and adds the positions of the
// newer records it may have hit to the level's damage; one that is lapped
// before its first store stores nothing.
//
// Reading: a reader walks the trailers back from the cursor to the number
// it wants and copies the message out. It takes no lock, so it may meet
// records that are still being written or already being overwritten; it
// takes a record only when
//  - every record on the way from the cursor is published and its trailer
//    carries the number the chain expects,
//  - the whole record lies within the newest 16384 bytes behind the cursor,
//    both when it was found and after it was copied, and
//  - it does not overlap the level's damage.
//
// Knowingly not handled: a reader that copies a lapped writer's late bytes
// in the instant before that writer records the damage takes them; and
// a reader or writer that races with ResetLogCount may take, or overwrite,
// records of the old numbering.
#include "logs/log_rings.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>

#include "korvel1.h"
#include "runtime/cycle_state.h"

namespace {

using korvel1::logs::kLevels;
using korvel1::logs::kMaxMessageBytes;
using korvel1::logs::kRingBytes;
using korvel1::logs::kTrailerBytes;

constexpr uint32_t kOffsetMask = kRingBytes - 1;

constexpr char kTooBigText[] = "Logging error : message too big";
static_assert(sizeof kTooBigText == 32, "logged with its terminating zero");

// ---- Storage ----------------------------------------------------------------------
// Ring bytes live in machine words so that writers and readers can share
// them through atomics: a writer stores whole words, or merges its bytes
// into a word it shares with a neighbouring record, always with release
// order; readers load words with acquire order. On x86 both are plain moves.
using Word = std::uintptr_t;
constexpr uint32_t kWordBytes = sizeof(Word);
constexpr uint32_t kRingWords = kRingBytes / kWordBytes;

static_assert(kRingBytes % kWordBytes == 0);
static_assert(kWordBytes <= kTrailerBytes, "no two trailers of one lap begin in the same word");
static_assert(std::atomic_ref<Word>::is_always_lock_free);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<int64_t>::is_always_lock_free, "readers load a cursor in one piece");
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);

struct alignas(64) Ring {
    Word words[kRingWords];
};

// Why a commit table beside the trailers: a reader that finds the expected
// number in a trailer cannot tell the writer's number from older bytes that
// happen to be equal, and a number that straddles two words cannot be
// stored in one piece. Each entry belongs to one ring word and holds the
// number + 1 of the record whose trailer begins in that word (0: none yet).
// The writer stores it after all of the record's bytes with release order;
// a reader that loads the expected value with acquire order then sees the
// record complete.
struct alignas(64) CommitTable {
    uint32_t marks[kRingWords];
};

// Cursor: written only through AtomicCompareExchange64 (writers,
// ResetLogCount); read by any thread with relaxed loads.
// Damage: the stretch of cursor positions [low, high) whose records may
// hold a lapped writer's bytes (low half: low, high half: high; empty when
// equal). Widened by such writers, cleared by ResetLogCount, read by
// readers. One cache line per level.
struct alignas(64) LevelState {
    int64_t cursor;
    uint64_t damage;
};

// The bytes of a reserved range are written by the writer that reserved
// it; readers only load.
Ring LogBuff[kLevels];
CommitTable LogCommits[kLevels];
LevelState LogCursor[kLevels];

// Tests hold writers at chosen points through this; null in production.
std::atomic<korvel1::logs::testing::WriteHook> write_hook{nullptr};

void at_stage(korvel1::logs::testing::WriteStage stage) {
    if (auto hook = write_hook.load(std::memory_order_acquire)) hook(stage);
}

// ---- Cursor words -----------------------------------------------------------------

struct CursorValue {
    uint32_t position; // where the next record begins, counting every lap
    uint32_t count;    // messages appended since load or reset
    bool operator==(const CursorValue &) const = default;
};

int64_t pack(CursorValue value) {
    return static_cast<int64_t>(static_cast<uint64_t>(value.count) << 32 | value.position);
}

CursorValue unpack(int64_t word) {
    const auto bits = static_cast<uint64_t>(word);
    return CursorValue{static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)};
}

int64_t *cursor_word(uint8_t level) { return &LogCursor[level].cursor; }

int64_t load_cursor_word(uint8_t level) {
    return std::atomic_ref<int64_t>(*cursor_word(level)).load(std::memory_order_relaxed);
}

CursorValue load_cursor(uint8_t level) { return unpack(load_cursor_word(level)); }

// The cursor as of now, after every store of this thread: a read-modify-
// write that changes nothing, so a concurrent AtomicCompareExchange64 loses
// no update. It reads the latest value, and on x86 its locked instruction
// makes the caller's earlier stores visible to all before it reads: a
// reservation that it does not see comes after those stores, and so do the
// stores of that reservation's writer.
CursorValue load_cursor_after_stores(uint8_t level) {
    return unpack(
        std::atomic_ref<int64_t>(*cursor_word(level)).fetch_add(0, std::memory_order_acq_rel));
}

// Claims size + 20 bytes; answers where they begin and the message's number.
// Retries only when another writer, or a reset, changed the cursor meanwhile.
CursorValue reserve(uint8_t level, uint32_t size) {
    for (;;) {
        const int64_t seen = load_cursor_word(level);
        const CursorValue claimed = unpack(seen);
        const CursorValue next{claimed.position + size + kTrailerBytes, claimed.count + 1};
        if (AtomicCompareExchange64(cursor_word(level), seen, pack(next)) == seen) return claimed;
    }
}

// A plain store could land between a writer's compare and its store and be
// lost, so the reset goes through the same compare-exchange.
void rewind(uint8_t level) {
    for (;;) {
        const int64_t seen = load_cursor_word(level);
        if (AtomicCompareExchange64(cursor_word(level), seen, 0) == seen) break;
    }
    std::atomic_ref<uint64_t>(LogCursor[level].damage).store(0, std::memory_order_release);
}

// The bytes from start on still belong to their record while the cursor is
// at most one ring ahead of start.
bool within_ring(uint32_t start, uint32_t position) { return position - start <= kRingBytes; }

// ---- Trailers -----------------------------------------------------------------------

struct Trailer {
    uint32_t number;
    uint32_t size;
    uint32_t tick;
    int32_t tv_sec;
    int32_t tv_nsec;
};

using TrailerBytes = std::array<uint8_t, kTrailerBytes>;

TrailerBytes encode(const Trailer &trailer) {
    const uint32_t fields[] = {trailer.number, trailer.size, trailer.tick,
                               static_cast<uint32_t>(trailer.tv_sec),
                               static_cast<uint32_t>(trailer.tv_nsec)};
    static_assert(sizeof fields == kTrailerBytes);
    TrailerBytes bytes;
    std::memcpy(bytes.data(), fields, kTrailerBytes);
    return bytes;
}

Trailer decode(const TrailerBytes &bytes) {
    uint32_t fields[5];
    static_assert(sizeof fields == kTrailerBytes);
    std::memcpy(fields, bytes.data(), kTrailerBytes);
    return Trailer{fields[0], fields[1], fields[2], static_cast<int32_t>(fields[3]),
                   static_cast<int32_t>(fields[4])};
}

// ---- Damage -----------------------------------------------------------------------------

// How far a position lies behind the cursor position now; negative when
// ahead of it. Positions compared this way are never 2^31 bytes apart.
int32_t behind(uint32_t position, uint32_t now) { return static_cast<int32_t>(now - position); }

struct Stretch {
    uint32_t low;  // first position
    uint32_t high; // one past the last
    bool empty() const { return low == high; }
};

uint64_t pack(Stretch stretch) { return static_cast<uint64_t>(stretch.high) << 32 | stretch.low; }

Stretch unpack_stretch(uint64_t word) {
    return Stretch{static_cast<uint32_t>(word), static_cast<uint32_t>(word >> 32)};
}

// The positions of the ring's newest 16384 bytes, as of cursor position
// now, that share their ring offsets with a lapped record: the record's
// image in the latest lap, or, when that image runs past the cursor and so
// continues at the oldest positions, the whole ring.
Stretch lapped_image(uint32_t start, uint32_t record_bytes, uint32_t now) {
    const uint32_t image = start + (now - start - 1) / kRingBytes * kRingBytes;
    if (now - image >= record_bytes) return Stretch{image, image + record_bytes};
    return Stretch{now - kRingBytes, now};
}

// Both stretches together, seen from cursor position now. A stretch that
// ends a ring or more behind it covers no record that is still whole.
Stretch widen(Stretch current, Stretch added, uint32_t now) {
    const int32_t high_behind = behind(current.high, now);
    if (current.empty() || high_behind >= static_cast<int32_t>(kRingBytes) ||
        high_behind < -(1 << 30)) {
        return added;
    }
    const uint32_t low =
        behind(current.low, now) > behind(added.low, now) ? current.low : added.low;
    const uint32_t high = high_behind < behind(added.high, now) ? current.high : added.high;
    return Stretch{low, high};
}

// A lapped writer's stores may sit inside the newer records that now own
// its ring offsets; those records are refused from now on.
void record_damage(uint8_t level, uint32_t start, uint32_t record_bytes, uint32_t now) {
    const Stretch added = lapped_image(start, record_bytes, now);
    std::atomic_ref<uint64_t> damage(LogCursor[level].damage);
    uint64_t current = damage.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t widened = pack(widen(unpack_stretch(current), added, now));
        if (widened == current) return;
        if (damage.compare_exchange_weak(current, widened, std::memory_order_release,
                                         std::memory_order_relaxed)) {
            return;
        }
    }
}

// ---- Writing a record -----------------------------------------------------------------

// Writes a record's bytes into a ring from its reserved offset, word by
// word, wrapping at the end. A word that the record covers entirely is
// stored. The first and the last word may also hold bytes of the
// neighbouring records, whose writers can be storing at the same moment, so
// those are merged with a compare-exchange that changes only this record's
// bytes. Release order on every store: a reader whose acquire load meets
// any of these bytes also sees this writer's reservation in the cursor.
class RecordWriter {
  public:
    RecordWriter(Ring &ring, uint32_t offset)
        : ring_(ring), word_(offset / kWordBytes), first_(offset % kWordBytes), fill_(first_) {}

    void put(const uint8_t *bytes, uint32_t count);

    // Stores the last word when the record ends inside it.
    void finish() {
        if (fill_ > first_) merge_staged();
    }

  private:
    void store_whole(const uint8_t *bytes, uint32_t word);
    void merge_staged();

    Ring &ring_;
    uint32_t word_;  // ring word being filled
    uint32_t first_; // first byte of that word that belongs to this record
    uint32_t fill_;  // bytes of that word staged so far, counted from its start
    uint8_t staged_[kWordBytes]{};
};

// Completes a staged word, then stores whole words straight from the
// source, then stages what is left.
void RecordWriter::put(const uint8_t *bytes, uint32_t count) {
    if (count == 0) return; // an empty message may come with a null buffer
    if (fill_ > 0) {
        const uint32_t take = std::min(kWordBytes - fill_, count);
        std::memcpy(staged_ + fill_, bytes, take);
        fill_ += take;
        bytes += take;
        count -= take;
        if (fill_ < kWordBytes) return;
        if (first_ == 0) {
            store_whole(staged_, word_);
        } else {
            merge_staged();
        }
        word_ = (word_ + 1) % kRingWords;
        first_ = 0;
        fill_ = 0;
    }
    uint32_t word = word_;
    for (; count >= kWordBytes; count -= kWordBytes, bytes += kWordBytes) {
        store_whole(bytes, word);
        word = (word + 1) % kRingWords;
    }
    word_ = word;
    std::memcpy(staged_, bytes, count);
    fill_ = count;
}

void RecordWriter::store_whole(const uint8_t *bytes, uint32_t word) {
    Word value;
    std::memcpy(&value, bytes, kWordBytes);
    std::atomic_ref<Word>(ring_.words[word]).store(value, std::memory_order_release);
}

void RecordWriter::merge_staged() {
    uint8_t mask_bytes[kWordBytes] = {};
    std::memset(mask_bytes + first_, 0xFF, fill_ - first_);
    Word mask;
    Word ours;
    std::memcpy(&mask, mask_bytes, kWordBytes);
    std::memcpy(&ours, staged_, kWordBytes);
    std::atomic_ref<Word> word(ring_.words[word_]);
    Word current = word.load(std::memory_order_relaxed);
    while (!word.compare_exchange_weak(current, (current & ~mask) | (ours & mask),
                                       std::memory_order_release, std::memory_order_relaxed)) {
    }
}

void publish(uint8_t level, uint32_t trailer_offset, uint32_t number) {
    std::atomic_ref<uint32_t>(LogCommits[level].marks[trailer_offset / kWordBytes])
        .store(number + 1, std::memory_order_release);
}

void write_record(uint8_t level, CursorValue claimed, const char *message, uint32_t size,
                  const Trailer &trailer) {
    using korvel1::logs::testing::WriteStage;
    at_stage(WriteStage::Reserved);
    // Lapped already (a writer is most often held up right after its
    // reservation, by the lock's hand-over): its bytes would only damage
    // newer records, the trailers among them, which cuts every older record
    // off from the readers.
    if (!within_ring(claimed.position, load_cursor(level).position)) return;
    RecordWriter writer(LogBuff[level], claimed.position & kOffsetMask);
    writer.put(reinterpret_cast<const uint8_t *>(message), size);
    at_stage(WriteStage::MessageStored);
    const TrailerBytes trailer_bytes = encode(trailer);
    writer.put(trailer_bytes.data(), kTrailerBytes);
    writer.finish();
    const CursorValue now = load_cursor_after_stores(level);
    if (within_ring(claimed.position, now.position)) {
        publish(level, (claimed.position + size) & kOffsetMask, claimed.count);
    } else {
        record_damage(level, claimed.position, size + kTrailerBytes, now.position);
    }
}

// ---- Reading bytes back ------------------------------------------------------------------

// Copies count bytes from offset on, wrapping at the ring's end.
void read_bytes(Ring &ring, uint32_t offset, uint8_t *out, uint32_t count) {
    uint32_t index = offset / kWordBytes;
    uint32_t skip = offset % kWordBytes;
    while (count > 0) {
        const Word value = std::atomic_ref<Word>(ring.words[index]).load(std::memory_order_acquire);
        const uint32_t take = std::min(kWordBytes - skip, count);
        std::memcpy(out, reinterpret_cast<const uint8_t *>(&value) + skip, take);
        out += take;
        count -= take;
        skip = 0;
        index = (index + 1) % kRingWords;
    }
}

Trailer read_trailer(uint8_t level, uint32_t offset) {
    TrailerBytes bytes;
    read_bytes(LogBuff[level], offset, bytes.data(), kTrailerBytes);
    return decode(bytes);
}

bool published(uint8_t level, uint32_t trailer_offset, uint32_t number) {
    return std::atomic_ref<uint32_t>(LogCommits[level].marks[trailer_offset / kWordBytes])
               .load(std::memory_order_acquire) == number + 1;
}

// ---- The backward search -----------------------------------------------------------------

struct Located {
    uint32_t start; // cursor position of the record's first byte
    Trailer trailer;
};

// Walks back from the cursor's newest record to message number. Every step
// moves at least 20 bytes back and the walk ends one ring behind the
// cursor, so it visits at most 820 trailers and never follows a stored size
// it has not bounded.
std::optional<Located> locate(uint8_t level, CursorValue cursor, uint32_t number) {
    if (number >= cursor.count) return std::nullopt; // not reached yet, or an empty ring
    uint32_t trailer_at = cursor.position;
    uint32_t expected = cursor.count;
    uint32_t newer_size = 0; // message bytes of the record visited last
    for (;;) {
        trailer_at -= kTrailerBytes + newer_size;
        if (!within_ring(trailer_at, cursor.position)) return std::nullopt; // overwritten
        const uint32_t offset = trailer_at & kOffsetMask;
        --expected;
        if (!published(level, offset, expected)) return std::nullopt;
        const Trailer trailer = read_trailer(level, offset);
        if (trailer.number != expected || trailer.size > kMaxMessageBytes) return std::nullopt;
        if (expected == number) {
            // A trailer still in the ring does not make its message whole:
            // its first bytes may already belong to the newest record.
            const uint32_t start = trailer_at - trailer.size;
            if (!within_ring(start, cursor.position)) return std::nullopt;
            return Located{start, trailer};
        }
        newer_size = trailer.size;
    }
}

bool overlaps(const Located &record, Stretch damage, uint32_t now) {
    if (damage.empty()) return false;
    const uint32_t end = record.start + record.trailer.size + kTrailerBytes;
    return behind(record.start, now) > behind(damage.high, now) &&
           behind(damage.low, now) > behind(end, now);
}

// Called after the copy. The damage is loaded first: a writer whose damage
// it sees had read a cursor that the next load sees too, so the damage lies
// behind that cursor. Any writer whose bytes the copy's acquire loads met
// is visible in the cursor as well, so a record that is still within one
// ring of it was not overwritten.
bool still_whole(uint8_t level, CursorValue before, const Located &record) {
    const Stretch damage = unpack_stretch(
        std::atomic_ref<uint64_t>(LogCursor[level].damage).load(std::memory_order_acquire));
    const CursorValue now = load_cursor(level);
    if (overlaps(record, damage, now.position)) return false;
    if (now == before) return true;
    const bool reset = static_cast<int32_t>(now.count - before.count) < 0;
    return !reset && within_ring(record.start, now.position);
}

} // namespace

namespace korvel1::logs::testing {

uint32_t write_offset(uint8_t level) {
    return level < kLevels ? load_cursor(level).position & kOffsetMask : 0;
}

void set_write_hook(WriteHook hook) { write_hook.store(hook, std::memory_order_release); }

} // namespace korvel1::logs::testing

// ---- Exported functions ------------------------------------------------------------------

extern "C" {

// Levels without a ring store nothing. A null buffer with a non-zero size
// has no bytes to give and is refused rather than read.
KORVEL1_API int LogMessage(uint8_t level, const char *buf, uint32_t size) {
    if (level >= kLevels) return 0;
    if (size > kMaxMessageBytes) {
        LogMessage(0, kTooBigText, sizeof kTooBigText);
        return 0;
    }
    if (buf == nullptr && size != 0) return 0;
    IecTime now;
    PLC_GetTime(&now);
    Trailer trailer{0, size, korvel1::current_tick(), now.tv_sec, now.tv_nsec};
    const CursorValue claimed = reserve(level, size);
    trailer.number = claimed.count;
    write_record(level, claimed, buf, size, trailer);
    return 1;
}

KORVEL1_API uint32_t GetLogCount(uint8_t level) {
    return level < kLevels ? load_cursor(level).count : 0;
}

// Touches buf and the outputs only for a record it found; a null buf or
// output is skipped. When a writer overwrote the record during the copy the
// answer is 0, and buf may then hold part of the copy.
KORVEL1_API uint32_t GetLogMessage(uint8_t level, uint32_t number, char *buf, uint32_t max_size,
                                   uint32_t *tick_out, uint32_t *tv_sec_out,
                                   uint32_t *tv_nsec_out) {
    if (level >= kLevels) return 0;
    const CursorValue before = load_cursor(level);
    const std::optional<Located> record = locate(level, before, number);
    if (!record) return 0;
    const Trailer &trailer = record->trailer;
    if (buf != nullptr) {
        read_bytes(LogBuff[level], record->start & kOffsetMask, reinterpret_cast<uint8_t *>(buf),
                   std::min(max_size, trailer.size));
    }
    if (!still_whole(level, before, *record)) return 0;
    if (tick_out != nullptr) *tick_out = trailer.tick;
    if (tv_sec_out != nullptr) *tv_sec_out = static_cast<uint32_t>(trailer.tv_sec);
    if (tv_nsec_out != nullptr) *tv_nsec_out = static_cast<uint32_t>(trailer.tv_nsec);
    return trailer.size;
}

KORVEL1_API void ResetLogCount(void) {
    for (uint8_t level = 0; level < kLevels; ++level)
        rewind(level);
}

} // extern "C"
