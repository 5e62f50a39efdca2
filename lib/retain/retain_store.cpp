// Retain file store: the retained values on disk, protected by a CRC-32 and
// by the identity bytes taken from PLC_ID.
//
// Sections: exported state; private state and seams; CRC-32; stream helpers;
// setting the seams; start (identity, checks, loading); saving; stop.
//
// File layout, every field little-endian:
//   data size (4) | identity length (4) | identity bytes | data | CRC-32 (4)
// The CRC covers every byte before it, so the CRC of a whole complete file is
// always the residue kCompleteFileResidue and the check never has to locate
// the field. A file is accepted when its CRC and its identity are right and
// its length agrees with its own data size. Its data size need not be this
// start's: the values are then read at this start's offsets, but never past
// the file's own data, so its CRC can never land in a variable.
//
// Generations. A save moves the current file to the backup name and then
// writes a whole new current file within one cycle. Whenever the process
// dies, a complete generation stays on disk (the newest or the one before):
//  - the current file becomes the backup only while it is known to be
//    complete (it passed the check at start, or a save of this run finished
//    without a failed call). Otherwise it is rewritten in place and the
//    backup, which then holds the newest complete generation, is kept;
//  - where rename does not replace an existing file (msvcrt), the backup is
//    removed and the move tried again, unless the current file has gone;
//    should the move still fail (a backup held open by another process, a
//    directory in its place), the save is written in place, so that no run
//    loses its saves; the failed move is reported once per run.
// Another identity's files. A complete file (its CRC passes) that carries
// another identity belongs to another PLC that ran in this directory. The
// first save of a run sets the newest such generation aside under
// kAsideFile instead of overwriting it or moving over it, and says so in the
// log; a start whose identity matches it loads it when neither the current
// file nor the backup is accepted. When that start's first save must set
// another identity's file aside in turn, the loaded generation first moves
// to the slot that file leaves, so that it is never the only copy in
// memory while a save is under way.
// A save that the process does not live to finish, or whose writes fail,
// leaves a current file whose CRC is wrong, and the next start loads the
// backup. The store flushes the C library's buffer but does not force the
// data to the disk: that survives the death of the process, not the loss
// of the operating system's cache.
//
// Threads: the control thread runs InitRetain, the checks, the loading and
// CleanupRetain while no PLC thread exists; the PLC thread runs the saves.
// Starting and joining the PLC thread order the two, so nothing here locks.
#include "retain/retain_store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvel1.h"
#include "platform/platform.h"
#include "runtime/cycle_state.h"

// ---- Exported state -------------------------------------------------------------

extern "C" {
KORVEL1_API korvel1_retain_info retain_info;
// Running CRC of the save in progress; PLC thread.
KORVEL1_API uint32_t retain_crc;
// Read stream from a passed check until the first cycle, write stream during
// a save, null otherwise.
KORVEL1_API FILE *retain_buffer;
extern KORVEL1_API const char rb_file[] = "retain_buffer_file";
extern KORVEL1_API const char rb_file_bckp[] = "retain_buffer_file.bak";
}

namespace {

using korvel1::retain::FileOps;

// ---- Private state and seams ------------------------------------------------------

// Regular files only, and never through a link when writing: a FIFO would
// block the start for ever, a link would let a save write anywhere.
FILE *standard_open(const char *path, const char *mode) {
    return korvel1::platform::open_regular_file(path, mode);
}
size_t standard_read(void *data, size_t size, size_t count, FILE *stream) {
    return std::fread(data, size, count, stream);
}
size_t standard_write(const void *data, size_t size, size_t count, FILE *stream) {
    return std::fwrite(data, size, count, stream);
}
int standard_seek(FILE *stream, long offset, int origin) {
    return std::fseek(stream, offset, origin);
}
void standard_rewind(FILE *stream) { std::rewind(stream); }
int standard_flush(FILE *stream) { return std::fflush(stream); }
int standard_close(FILE *stream) { return std::fclose(stream); }
int standard_rename(const char *from, const char *to) { return std::rename(from, to); }
// Never a directory, not even an empty one in the backup's place.
int standard_remove(const char *path) { return korvel1::platform::remove_file(path); }
int standard_error(FILE *stream) { return std::ferror(stream); }
void *standard_allocate(size_t size) { return std::malloc(size); }
void standard_release(void *block) { std::free(block); }

constexpr FileOps kStandardOps{standard_open,  standard_read,     standard_write,
                               standard_seek,  standard_rewind,   standard_flush,
                               standard_close, standard_rename,   standard_remove,
                               standard_error, standard_allocate, standard_release};

// The store's seams in one place: the C library calls, the clock of the save
// decision and the source of the retained size. Tests replace them while no
// PLC thread runs; nothing else does.
struct Seams {
    const FileOps *ops;
    korvel1::retain::testing::Clock clock;
    korvel1::retain::RetainedSize retained_size; // null: the application's
};

// The application's retained size: GetRetainSize, named by the variable table
// when the library loads, before any export can be called.
korvel1::retain::RetainedSize application_retained_size = nullptr;

// The save decision's time: in a cycle that PLC_timer_notify runs, the time
// it stamped the cycle with a moment ago (the decision then costs no clock
// reading of its own), else the time of day now. The two differ by the
// program's running time, less than a cycle.
void save_decision_time(IecTime *now) {
    if (!korvel1::stamped_cycle_time(now)) PLC_GetTime(now);
}

constinit Seams seams{&kStandardOps, save_decision_time, nullptr};

enum class StreamRole { None, Loading, Saving };

// What retain_buffer is open for.
StreamRole stream_role = StreamRole::None;

// When the save decision last answered yes. Zero at load and kept across
// stop and start, so a restart within a second of the final save waits.
IecTime last_save{};

// True while rb_file is known to hold a complete generation of this
// identity and size: it passed the check at start, or the last save of this
// run finished without a failed call. Only such a file may become the backup.
bool current_file_complete = false;

// InitRetain stored the identity bytes. False before it, after CleanupRetain
// and when the bytes could not be allocated: then no file may be accepted,
// since any comparison would be against the wrong identity, and none written.
bool identity_ready = false;

// The save in progress: where the next value must start for the running CRC
// to match the file, and whether any call of the save failed.
uint32_t next_save_offset = 0;
bool save_failed = false;

// Where the newest complete generation of another identity is kept.
constexpr char kAsideFile[] = "retain_buffer_file.aside";
constexpr char kSetAsideMessage[] =
    "RETAIN file of another PLC_ID kept as retain_buffer_file.aside";
constexpr char kMoveFailedMessage[] = "Failed to move retain file to backup : %s\n";

// The file of another identity that the first save must set aside before it
// writes (rb_file or rb_file_bckp), or null. Set at start, taken by the save.
const char *set_aside_pending = nullptr;

// This start loaded its values from kAsideFile, where set_aside_pending is
// about to go: the first save moves them to the slot that file leaves.
bool own_generation_aside = false;

// The failed move to the backup was reported in this run.
bool move_failure_reported = false;

// Outcomes of this run's saves, for the host: written by the PLC thread,
// read by any thread; reset at each start.
std::atomic<uint64_t> saves_completed{0};
std::atomic<uint64_t> saves_failed{0};
std::atomic<uint32_t> last_save_failed{0};

constexpr uint32_t kFixedHeaderSize = 8; // data size, identity length
constexpr uint32_t kTrailerSize = 4;     // CRC-32
constexpr uint32_t kCompleteFileResidue = 0x2144DF1Cu;

// ---- CRC-32 (IEEE 802.3, reflected, polynomial 0xEDB88320) -------------------------

constexpr std::array<uint32_t, 256> make_crc32_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t index = 0; index < 256; ++index) {
        uint32_t value = index;
        for (int bit = 0; bit < 8; ++bit)
            value = (value >> 1) ^ ((value & 1u) ? 0xEDB88320u : 0u);
        table[index] = value;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crc32_table = make_crc32_table();

// Continues crc (0 to start) over the bytes; the sum of two pieces chained is
// the sum of the joined bytes.
constexpr uint32_t crc32_continue(uint32_t crc, const uint8_t *bytes, size_t length) {
    uint32_t register_value = ~crc;
    for (size_t i = 0; i < length; ++i)
        register_value = (register_value >> 8) ^ crc32_table[(register_value ^ bytes[i]) & 0xFFu];
    return ~register_value;
}

constexpr uint8_t kCheckInput[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(crc32_table[1] == 0x77073096u && crc32_table[255] == 0x2D02EF8Du);
static_assert(crc32_continue(0, kCheckInput, sizeof kCheckInput) == 0xCBF43926u,
              "the standard CRC-32 check value");

void put_le32(uint8_t *out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get_le32(const uint8_t *in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// ---- Stream helpers -------------------------------------------------------------------

bool seek_to(FILE *stream, uint64_t position) {
    if (position > static_cast<uint64_t>(LONG_MAX)) return false;
    return seams.ops->seek(stream, static_cast<long>(position), SEEK_SET) == 0;
}

bool read_exactly(FILE *stream, void *data, size_t size) {
    return seams.ops->read(data, size, 1, stream) == 1;
}

bool write_exactly(FILE *stream, const void *data, size_t size) {
    return size == 0 || seams.ops->write(data, size, 1, stream) == 1;
}

void close_retain_stream() {
    if (retain_buffer != nullptr) seams.ops->close(retain_buffer);
    retain_buffer = nullptr;
    stream_role = StreamRole::None;
}

bool identity_available() { return identity_ready; }

// The data size of the file accepted for loading; control thread.
uint32_t loaded_data_size = 0;

// The range [offset, offset + count) lies inside the data region.
bool inside_data(uint32_t offset, uint32_t count) {
    return static_cast<uint64_t>(offset) + count <= retain_info.data_size;
}

struct StreamScan {
    uint32_t crc;
    uint64_t length;
    bool read_failed;
};

// CRC and length of everything from the stream's position to its end. A read
// error ends the scan as failed; only the end of the file ends it normally.
StreamScan scan_to_end(FILE *stream) {
    StreamScan scan{0, 0, false};
    uint8_t chunk[256];
    for (;;) {
        const size_t got = seams.ops->read(chunk, 1, sizeof chunk, stream);
        scan.crc = crc32_continue(scan.crc, chunk, got);
        scan.length += got;
        if (got == sizeof chunk) continue;
        scan.read_failed = seams.ops->error(stream) != 0;
        return scan;
    }
}

bool scan_passes(const StreamScan &scan) {
    return !scan.read_failed && scan.crc == kCompleteFileResidue;
}

// The open file is exactly as long as its own header says; remembers its
// data size for loading.
bool layout_matches(uint64_t length) {
    uint8_t field[4];
    if (!seek_to(retain_buffer, 0) || !read_exactly(retain_buffer, field, sizeof field))
        return false;
    const uint32_t stored = get_le32(field);
    if (length != static_cast<uint64_t>(retain_info.data_offset) + stored + kTrailerSize)
        return false;
    loaded_data_size = stored;
    return true;
}

void release_identity() {
    if (retain_info.hash != nullptr) seams.ops->release(retain_info.hash);
    retain_info.hash = nullptr;
}

// One identity byte per pair: "%02X" converts the text that begins at the
// pair, as every file written so far was identified. scanf skips leading
// blanks before it counts the width, so " 5C3" gives 5C C3; reading past
// the pair stays within the string, which ends at its NUL.
void parse_identity(const char *text, uint32_t pairs) {
    for (uint32_t i = 0; i < pairs; ++i) {
        unsigned int value = 0;
        std::sscanf(text + 2 * static_cast<size_t>(i), "%02X", &value);
        retain_info.hash[i] = static_cast<uint8_t>(value & 0xFFu);
    }
}

// The fixed part of the header that this start writes and expects.
std::array<uint8_t, kFixedHeaderSize> fixed_header() {
    std::array<uint8_t, kFixedHeaderSize> fixed{};
    put_le32(fixed.data(), retain_info.data_size);
    put_le32(fixed.data() + 4, retain_info.hash_size);
    return fixed;
}

uint32_t header_crc_of_info() {
    const std::array<uint8_t, kFixedHeaderSize> fixed = fixed_header();
    const uint32_t crc = crc32_continue(0, fixed.data(), fixed.size());
    if (retain_info.hash == nullptr) return crc;
    return crc32_continue(crc, retain_info.hash, retain_info.hash_size);
}

void report_create_failure() {
    std::fprintf(stderr, "Failed to create retain file : %s\n", rb_file);
}

enum class Rotation { Moved, NoCurrentFile, Failed };

// Moves from over to. rename replaces an existing file on POSIX but not
// with msvcrt; there the target is removed and the move tried again. Not
// when from has gone (ENOENT): the target may be the newest generation left.
Rotation move_replacing(const char *from, const char *to) {
    errno = 0;
    if (seams.ops->rename(from, to) == 0) return Rotation::Moved;
    if (errno == ENOENT) return Rotation::NoCurrentFile;
    seams.ops->remove(to);
    return seams.ops->rename(from, to) == 0 ? Rotation::Moved : Rotation::Failed;
}

void report_move_failure() {
    if (move_failure_reported) return;
    move_failure_reported = true;
    std::fprintf(stderr, kMoveFailedMessage, rb_file_bckp);
}

// The generation this start loaded from kAsideFile takes the slot of the
// file that is to replace it there, so that a save cut short still leaves
// it on disk: the backup's, or the current file's, which is then complete.
// Should that move fail, the other identity's file still goes aside.
void move_own_generation_out_of_aside() {
    if (!own_generation_aside) return;
    own_generation_aside = false;
    const bool into_current = set_aside_pending == rb_file_bckp;
    if (move_replacing(kAsideFile, into_current ? rb_file : rb_file_bckp) != Rotation::Moved)
        return;
    if (into_current) current_file_complete = true;
}

// Before the first save writes: the generation of another identity goes
// aside. false when it cannot, and then nothing may be written over it.
bool set_aside_other_identity() {
    if (set_aside_pending == nullptr) return true;
    move_own_generation_out_of_aside();
    if (move_replacing(set_aside_pending, kAsideFile) == Rotation::Failed) return false;
    set_aside_pending = nullptr;
    LogMessage(1, kSetAsideMessage, sizeof kSetAsideMessage);
    return true;
}

void count_save(bool completed) {
    (completed ? saves_completed : saves_failed).fetch_add(1, std::memory_order_relaxed);
    last_save_failed.store(completed ? 0 : 1, std::memory_order_relaxed);
}

bool write_header() {
    const std::array<uint8_t, kFixedHeaderSize> fixed = fixed_header();
    return write_exactly(retain_buffer, fixed.data(), fixed.size()) &&
           write_exactly(retain_buffer, retain_info.hash, retain_info.hash_size);
}

} // namespace

// ---- Setting the seams --------------------------------------------------------------

namespace korvel1::retain {

const FileOps &standard_file_ops() { return kStandardOps; }

void take_retained_size_from(RetainedSize source) { application_retained_size = source; }

void testing::set_file_ops(const FileOps *replacement) {
    seams.ops = replacement != nullptr ? replacement : &kStandardOps;
}
void testing::set_clock(Clock clock) {
    seams.clock = clock != nullptr ? clock : save_decision_time;
}
void testing::set_retained_size(RetainedSize source) { seams.retained_size = source; }
void testing::reset_last_save() { last_save = IecTime{}; }

} // namespace korvel1::retain

extern "C" {

KORVEL1_API uint32_t GenerateCRC32Sum(const void *data, uint32_t len, uint32_t crc) {
    if (data == nullptr) return crc;
    return crc32_continue(crc, static_cast<const uint8_t *>(data), len);
}

// ---- Start: identity, checks, loading -------------------------------------------------

KORVEL1_API void InitRetain(void) {
    release_identity();
    current_file_complete = false; // known only after this start's check
    set_aside_pending = nullptr;
    own_generation_aside = false;
    move_failure_reported = false;
    saves_completed.store(0, std::memory_order_relaxed);
    saves_failed.store(0, std::memory_order_relaxed);
    last_save_failed.store(0, std::memory_order_relaxed);
    const korvel1::retain::RetainedSize size_source =
        seams.retained_size != nullptr ? seams.retained_size : application_retained_size;
    retain_info.data_size = size_source != nullptr ? size_source() : 0;

    const char *text = PLC_ID;
    const size_t length = text != nullptr ? std::strlen(text) : 0;
    const size_t pairs = length / 2;
    // An identity too long for the 32-bit header fields counts as missing.
    const bool representable = pairs <= UINT32_MAX - kFixedHeaderSize - kTrailerSize;
    retain_info.hash_size = representable ? static_cast<uint32_t>(pairs) : 0;
    if (representable) {
        // Never a zero-byte request, so a null answer always means failure.
        retain_info.hash = static_cast<uint8_t *>(seams.ops->allocate(pairs > 0 ? pairs : 1));
        if (retain_info.hash != nullptr) parse_identity(text, retain_info.hash_size);
    }
    identity_ready = retain_info.hash != nullptr;
    retain_info.data_offset = retain_info.hash_size + kFixedHeaderSize;
    retain_info.header_crc = header_crc_of_info();
}

KORVEL1_API int CheckFileCRC(FILE *stream) {
    if (stream == nullptr) return 0;
    return scan_passes(scan_to_end(stream)) ? 1 : 0;
}

} // extern "C"

namespace {

bool identity_matches(FILE *stream) {
    seams.ops->rewind(stream);
    uint8_t field[4];
    if (!seek_to(stream, 4) || !read_exactly(stream, field, sizeof field)) return false;
    if (get_le32(field) != retain_info.hash_size) return false;
    if (retain_info.hash_size == 0) return true;
    if (retain_info.hash == nullptr) return false;
    for (uint32_t i = 0; i < retain_info.hash_size; ++i) {
        uint8_t stored;
        if (!read_exactly(stream, &stored, 1) || stored != retain_info.hash[i]) return false;
    }
    return true;
}

// The complete file is laid out as its own header says.
bool complete_by_own_header(FILE *stream, uint64_t length) {
    uint8_t fixed[kFixedHeaderSize];
    if (!seek_to(stream, 0) || !read_exactly(stream, fixed, sizeof fixed)) return false;
    return length ==
           uint64_t{kFixedHeaderSize} + get_le32(fixed + 4) + get_le32(fixed) + kTrailerSize;
}

enum class Verdict { Accepted, OtherIdentity, Refused };

// A complete, well-formed file written for another identity: a generation
// that belongs to another PLC. Reads through a stream of its own.
bool holds_other_identity(const char *path) {
    FILE *stream = seams.ops->open(path, "rb");
    if (stream == nullptr) return false;
    const StreamScan scan = scan_to_end(stream);
    const bool other = scan_passes(scan) && complete_by_own_header(stream, scan.length) &&
                       !identity_matches(stream);
    seams.ops->close(stream);
    return other;
}

// Accepted leaves the file open for loading; otherwise nothing is open.
// OtherIdentity: complete and well formed, but written for another identity.
Verdict check_candidate(const char *path) {
    close_retain_stream();
    if (path == nullptr || !identity_available()) return Verdict::Refused;
    retain_buffer = seams.ops->open(path, "rb");
    if (retain_buffer == nullptr) return Verdict::Refused;
    const StreamScan scan = scan_to_end(retain_buffer);
    Verdict verdict = Verdict::Refused;
    if (scan_passes(scan) && complete_by_own_header(retain_buffer, scan.length)) {
        if (CheckFilehash() != 1)
            verdict = Verdict::OtherIdentity;
        else if (layout_matches(scan.length))
            verdict = Verdict::Accepted;
    }
    if (verdict != Verdict::Accepted) {
        close_retain_stream();
        return verdict;
    }
    stream_role = StreamRole::Loading;
    return verdict;
}

} // namespace

extern "C" {

KORVEL1_API int CheckFilehash(void) {
    if (retain_buffer == nullptr) return 0;
    return identity_matches(retain_buffer) ? 1 : 0;
}

KORVEL1_API int CheckRetainFile(const char *path) {
    return check_candidate(path) == Verdict::Accepted ? 1 : 0;
}

// Also finds the generation of another identity that the first save must
// set aside: the current file's, else the backup's (which the first save's
// move would replace when the current file is accepted).
KORVEL1_API int CheckRetainBuffer(void) {
    close_retain_stream();
    current_file_complete = false;
    set_aside_pending = nullptr;
    own_generation_aside = false;
    if (retain_info.data_size == 0) return 1;
    const Verdict current = check_candidate(rb_file);
    if (current == Verdict::OtherIdentity) set_aside_pending = rb_file;
    if (current == Verdict::Accepted) {
        current_file_complete = true;
        if (holds_other_identity(rb_file_bckp)) set_aside_pending = rb_file_bckp;
        return 1;
    }
    const Verdict backup = check_candidate(rb_file_bckp);
    if (backup == Verdict::OtherIdentity && set_aside_pending == nullptr)
        set_aside_pending = rb_file_bckp;
    if (backup == Verdict::Accepted) return 1;
    if (CheckRetainFile(kAsideFile) != 1) return 0;
    own_generation_aside = set_aside_pending != nullptr;
    return 1;
}

// Reads at this start's offsets. Of a value that reaches past the file's own
// data only the bytes inside it are stored, as when a file ends early; the
// rest of the destination keeps its value.
KORVEL1_API int Remind(uint32_t offset, uint32_t count, void *destination) {
    if (retain_buffer == nullptr || stream_role != StreamRole::Loading) return 0;
    if (destination == nullptr || count == 0 || offset >= loaded_data_size) return 0;
    const uint32_t available = std::min(count, loaded_data_size - offset);
    if (!seek_to(retain_buffer, static_cast<uint64_t>(retain_info.data_offset) + offset)) return 0;
    if (available < count) {
        seams.ops->read(destination, available, 1, retain_buffer);
        return 0;
    }
    return seams.ops->read(destination, count, 1, retain_buffer) == 1 ? 1 : 0;
}

// ---- Saving -------------------------------------------------------------------------------

// Due when more than a second has passed since the last save, at shutdown, and
// also when the clock is found before the last save: a clock stepped back
// would otherwise hold off every save until it had caught up again.
KORVEL1_API int RetainSaveNeeded(void) {
    if (retain_info.data_size == 0) return 0;
    IecTime now;
    seams.clock(&now);
    const int64_t elapsed_ns = (static_cast<int64_t>(now.tv_sec) - last_save.tv_sec) * 1000000000 +
                               (static_cast<int64_t>(now.tv_nsec) - last_save.tv_nsec);
    const bool due = elapsed_ns > 1000000000 || elapsed_ns < 0 || ForceSaveRetainReq() != 0;
    if (!due) return 0;
    last_save = now;
    return 1;
}

KORVEL1_API void InValidateRetainBuffer(void) {
    // The read stream of the check at start, in the first cycle; a save left
    // unfinished by an earlier cycle would also end here, as an incomplete file.
    close_retain_stream();
    if (!identity_available()) return;
    if (RetainSaveNeeded() == 0) return;
    if (!set_aside_other_identity()) {
        report_create_failure(); // tried again once the interval has passed
        count_save(false);
        return;
    }
    // A complete current file becomes the backup; when it cannot be moved,
    // the save rewrites it in place and the backup stays as it is.
    if (current_file_complete && move_replacing(rb_file, rb_file_bckp) == Rotation::Failed)
        report_move_failure();
    current_file_complete = false;
    retain_crc = retain_info.header_crc;
    retain_buffer = seams.ops->open(rb_file, "wb+");
    if (retain_buffer == nullptr) {
        report_create_failure();
        count_save(false);
        return;
    }
    stream_role = StreamRole::Saving;
    next_save_offset = 0;
    save_failed = !write_header();
}

KORVEL1_API int Retain(uint32_t offset, uint32_t count, void *source) {
    if (retain_buffer == nullptr || stream_role != StreamRole::Saving) return 0;
    if (source == nullptr || count == 0) return 0;
    if (!inside_data(offset, count)) {
        save_failed = true;
        return 0;
    }
    // The CRC runs in call order, so only front-to-back calls give a valid file.
    if (offset != next_save_offset) save_failed = true;
    next_save_offset = offset + count;
    retain_crc = crc32_continue(retain_crc, static_cast<const uint8_t *>(source), count);
    if (!seek_to(retain_buffer, static_cast<uint64_t>(retain_info.data_offset) + offset) ||
        seams.ops->write(source, count, 1, retain_buffer) != 1) {
        save_failed = true;
        return 0;
    }
    return 1;
}

KORVEL1_API int ValidateRetainBuffer(void) {
    if (retain_buffer == nullptr || stream_role != StreamRole::Saving) return 0;
    uint8_t trailer[kTrailerSize];
    put_le32(trailer, retain_crc);
    bool written = !save_failed && next_save_offset == retain_info.data_size;
    written = seek_to(retain_buffer,
                      static_cast<uint64_t>(retain_info.data_offset) + retain_info.data_size) &&
              written;
    written = write_exactly(retain_buffer, trailer, sizeof trailer) && written;
    written = seams.ops->flush(retain_buffer) == 0 && written;
    const int closed = seams.ops->close(retain_buffer);
    retain_buffer = nullptr;
    stream_role = StreamRole::None;
    current_file_complete = written && closed == 0;
    count_save(current_file_complete);
    return closed;
}

// ---- Stop -----------------------------------------------------------------------------------

// Safe to call twice. Also closes a stream that no cycle closed (a start whose
// PLC thread never ran), which would otherwise keep the file open and, on
// Windows, locked against the next start's rename.
KORVEL1_API int korvel1_get_retain_save_status(korvel1_retain_save_status *status) {
    if (status == nullptr || status->size < sizeof(korvel1_retain_save_status)) return -1;
    status->saves_completed = saves_completed.load(std::memory_order_relaxed);
    status->saves_failed = saves_failed.load(std::memory_order_relaxed);
    status->last_save_failed = last_save_failed.load(std::memory_order_relaxed);
    return 0;
}

KORVEL1_API void CleanupRetain(void) {
    close_retain_stream();
    release_identity();
    identity_ready = false;
    current_file_complete = false;
}

} // extern "C"
