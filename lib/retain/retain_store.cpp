// Retain file store: the retained values on disk, protected by a CRC-32 and
// by the identity bytes taken from PLC_ID.
//
// Sections: exported state; private state and seams; CRC-32; stream helpers;
// setting the seams; start (identity, checks, loading); saving (the cycle's
// snapshot, then the generation on the saver thread); stop.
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
// Saves. The cycle copies the retained values into a preallocated snapshot
// (retain_saver.h); the saver thread writes the generation from it, forces
// it to the disk, syncs the directory after the moves, and only then counts
// it as saved. CleanupRetain, at stop, waits until the final cycle's
// snapshot is on the disk.
//
// Generations. A save moves the current file to the backup name and then
// writes a whole new current file. Whenever the process dies or the power
// goes, a complete generation stays on disk (the newest forced one or the
// one before, or the one being written if it got there whole):
//  - the current file becomes the backup only while it is known to be
//    complete (it passed the check at start, or a save of this run finished
//    without a failed call). Otherwise it is rewritten in place and the
//    backup, which then holds the newest complete generation, is kept;
//  - should the move fail (a directory in the backup's place, a backup held
//    open by another process), nothing is removed: the new generation is
//    written beside the current one, as kBesideFile, forced, and only then
//    moved over it. Those saves have no backup; they are counted and the
//    failed move is reported once per run.
// Another identity's files. A complete file (its CRC passes) that carries
// another identity belongs to another PLC that ran in this directory. The
// first save of a run sets it aside as that identity's aside file
// (kAsideFile followed by "-" and the identity in hex, "-none" without one)
// instead of overwriting it or moving over it, and says so in the log; a
// start whose identity matches an aside file loads it when neither the
// current file nor the backup is accepted. One aside file per identity: a
// newer generation of the same identity replaces it, another identity's
// never does; a backup that holds an older generation of the identity whose
// current file went aside is removed once that move is on the disk, so that
// it can never replace the newer one later. Files with identities above 32
// bytes are named by the CRC-32 of the identity instead (two such identities
// with the same CRC would share a file: knowingly not handled).
// A save that the process does not live to finish, or whose writes fail,
// leaves a current file whose CRC is wrong, and the next start loads the
// backup.
//
// Threads: the control thread runs InitRetain, the checks, the loading and
// CleanupRetain while no PLC thread exists; the PLC thread takes the
// snapshots; the saver thread does every file access of a save. The state
// of the files (which are complete, what must go aside) is set by the check
// and then read and written by the saver only; publishing a snapshot orders
// the two (retain_saver.h), and starting and joining the threads order the
// rest, so nothing here locks.
#include "retain/retain_store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvel1.h"
#include "platform/platform.h"
#include "retain/retain_saver.h"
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
namespace saver = korvel1::retain::saver;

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
// Replaces the target in one step on every platform.
int standard_rename(const char *from, const char *to) {
    return korvel1::platform::replace_file(from, to);
}
// Never a directory, not even an empty one in the backup's place.
int standard_remove(const char *path) { return korvel1::platform::remove_file(path); }
int standard_error(FILE *stream) { return std::ferror(stream); }
void *standard_allocate(size_t size) { return std::malloc(size); }
void standard_release(void *block) { std::free(block); }
int standard_sync(FILE *stream) { return korvel1::platform::sync_file(stream); }
int standard_sync_directory(const char *path) { return korvel1::platform::sync_directory(path); }

constexpr FileOps kStandardOps{
    standard_open,     standard_read,    standard_write,  standard_seek,          standard_rewind,
    standard_flush,    standard_close,   standard_rename, standard_remove,        standard_error,
    standard_allocate, standard_release, standard_sync,   standard_sync_directory};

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

// The directory that holds the files, for its sync.
constexpr char kDirectory[] = ".";
// Where a save writes when the current file cannot become the backup.
constexpr char kBesideFile[] = "retain_buffer_file.new";
// The aside files: this prefix, "-", the identity in hex (or "none"). A
// file of the bare prefix was written by an earlier version of the store
// for whichever identity; it is still loaded when its identity matches.
constexpr char kAsideFile[] = "retain_buffer_file.aside";
constexpr uint32_t kLongestNamedIdentity = 32; // bytes; longer ones go by CRC
constexpr size_t kAsideNameSize = sizeof kAsideFile + 1 + 2 * kLongestNamedIdentity;
constexpr char kSetAsideMessage[] = "RETAIN file of another PLC_ID kept as %s";
constexpr char kMoveFailedMessage[] = "Failed to move retain file to backup : %s\n";

using AsideName = char[kAsideNameSize];

// ---- Control thread state (start and loading) ---------------------------------

// What retain_buffer is open for: only ever a load now.
bool loading_stream_open = false;

// InitRetain stored the identity bytes and the buffers. False before it,
// after CleanupRetain and when memory was missing: then no file may be
// accepted, since any comparison would be against the wrong identity, and
// none written.
bool identity_ready = false;

// The data size of the file accepted for loading.
uint32_t loaded_data_size = 0;

// When the save decision last answered yes. Zero at load and kept across
// stop and start, so a restart within a second of the final save waits.
// PLC thread while it runs.
IecTime last_save{};

// ---- PLC thread state (the snapshot of the cycle) ------------------------------------

// The snapshot this cycle's Retain calls fill, null outside a save.
uint8_t *snapshot = nullptr;
// Where the next value must start for the data to fill the region from
// front to back, and whether any value of the snapshot was refused.
uint32_t next_save_offset = 0;
bool save_failed = false;

// ---- Saver thread state (the files) ---------------------------------------------------
// Set by the check at start, before any snapshot is published; from then on
// read and written by the saver thread only.

// True while rb_file is known to hold a complete generation of this
// identity and size: it passed the check at start, or the last save of this
// run finished without a failed call. Only such a file may become the backup.
bool current_file_complete = false;

// Files of other identities that the first save must set aside before it
// writes: the current file's and, when it holds yet another identity, the
// backup's.
struct PendingAside {
    const char *from; // rb_file or rb_file_bckp
    AsideName to;
};
PendingAside pending_aside[2];
int pending_asides = 0;
// The backup holds an older generation of the identity whose current file
// goes aside: once that move is on the disk, the backup is removed, so that
// it can never later replace the newer one in the aside file.
bool remove_stale_backup = false;

// The failed move to the backup was reported in this run.
bool move_failure_reported = false;

// The complete file as the saver writes it, built from a snapshot.
uint8_t *file_image = nullptr;
uint32_t file_image_size = 0;

// This start's own aside file.
AsideName own_aside_name{};

// ---- Outcomes, for the host --------------------------------------------------------
// Written by the saver (and the PLC thread for a snapshot that went wrong),
// read by any thread; reset at each start.
std::atomic<uint64_t> saves_completed{0};
std::atomic<uint64_t> saves_failed{0};
std::atomic<uint64_t> saves_without_backup{0};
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
    loading_stream_open = false;
}

bool identity_available() { return identity_ready; }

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

void release_block(uint8_t *&block) {
    if (block != nullptr) seams.ops->release(block);
    block = nullptr;
}

void release_identity() { release_block(retain_info.hash); }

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

// ---- Aside file names ---------------------------------------------------------------

// Builds an aside file's name from identity bytes handed over one at a time.
class AsideNamer {
  public:
    explicit AsideNamer(uint32_t length) : length_(length) {}
    void add(uint8_t byte) {
        crc_ = crc32_continue(crc_, &byte, 1);
        if (length_ <= kLongestNamedIdentity) append_hex(byte);
    }
    void name(AsideName out) const {
        if (length_ == 0)
            std::snprintf(out, kAsideNameSize, "%s-none", kAsideFile);
        else if (length_ <= kLongestNamedIdentity)
            std::snprintf(out, kAsideNameSize, "%s-%s", kAsideFile, hex_);
        else
            std::snprintf(out, kAsideNameSize, "%s-crc%08X", kAsideFile,
                          static_cast<unsigned>(crc_));
    }

  private:
    void append_hex(uint8_t byte) {
        static const char kDigits[] = "0123456789ABCDEF";
        hex_[used_++] = kDigits[byte >> 4];
        hex_[used_++] = kDigits[byte & 0xF];
        hex_[used_] = '\0';
    }
    uint32_t length_;
    uint32_t crc_ = 0;
    char hex_[2 * kLongestNamedIdentity + 1] = {};
    size_t used_ = 0;
};

void own_aside_file(AsideName out) {
    AsideNamer namer(retain_info.hash_size);
    for (uint32_t i = 0; i < retain_info.hash_size; ++i)
        namer.add(retain_info.hash[i]);
    namer.name(out);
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
void testing::wait_for_saves() { saver::wait_until_idle(); }

bool save_under_way() { return snapshot != nullptr; }

} // namespace korvel1::retain

namespace {

void write_generation(const uint8_t *data);

// The saver's buffers and thread. Without the buffers nothing can be saved,
// and then nothing may be loaded either, as without the identity bytes.
bool start_saver() {
    if (retain_info.data_size == 0) return true;
    const uint64_t size = uint64_t{retain_info.data_offset} + retain_info.data_size + kTrailerSize;
    if (size > UINT32_MAX) return false;
    file_image_size = static_cast<uint32_t>(size);
    file_image = static_cast<uint8_t *>(seams.ops->allocate(file_image_size));
    if (file_image == nullptr) return false;
    return saver::start(retain_info.data_size, write_generation,
                        {seams.ops->allocate, seams.ops->release});
}

} // namespace

extern "C" {

KORVEL1_API uint32_t GenerateCRC32Sum(const void *data, uint32_t len, uint32_t crc) {
    if (data == nullptr) return crc;
    return crc32_continue(crc, static_cast<const uint8_t *>(data), len);
}

// ---- Start: identity, checks, loading -------------------------------------------------

KORVEL1_API void InitRetain(void) {
    CleanupRetain();               // a start without the stop of the one before
    current_file_complete = false; // known only after this start's check
    pending_asides = 0;
    remove_stale_backup = false;
    move_failure_reported = false;
    saves_completed.store(0, std::memory_order_relaxed);
    saves_failed.store(0, std::memory_order_relaxed);
    saves_without_backup.store(0, std::memory_order_relaxed);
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
    retain_info.data_offset = retain_info.hash_size + kFixedHeaderSize;
    retain_info.header_crc = header_crc_of_info();
    identity_ready = retain_info.hash != nullptr && start_saver();
    if (identity_ready) own_aside_file(own_aside_name);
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

// The aside file name of the identity the stream's file carries.
bool name_aside_file(FILE *stream, AsideName out) {
    uint8_t field[4];
    if (!seek_to(stream, 4) || !read_exactly(stream, field, sizeof field)) return false;
    const uint32_t length = get_le32(field);
    AsideNamer namer(length);
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t byte;
        if (!read_exactly(stream, &byte, 1)) return false;
        namer.add(byte);
    }
    namer.name(out);
    return true;
}

// A complete, well-formed file written for another identity, a generation
// that belongs to another PLC: then out names its aside file. Reads through
// a stream of its own.
bool holds_other_identity(const char *path, AsideName out) {
    FILE *stream = seams.ops->open(path, "rb");
    if (stream == nullptr) return false;
    const StreamScan scan = scan_to_end(stream);
    const bool other = scan_passes(scan) && complete_by_own_header(stream, scan.length) &&
                       !identity_matches(stream) && name_aside_file(stream, out);
    seams.ops->close(stream);
    return other;
}

enum class Verdict { Accepted, Refused };

// Accepted leaves the file open for loading; otherwise nothing is open.
Verdict check_candidate(const char *path) {
    close_retain_stream();
    if (path == nullptr || !identity_available()) return Verdict::Refused;
    retain_buffer = seams.ops->open(path, "rb");
    if (retain_buffer == nullptr) return Verdict::Refused;
    const StreamScan scan = scan_to_end(retain_buffer);
    const bool accepted = scan_passes(scan) && complete_by_own_header(retain_buffer, scan.length) &&
                          CheckFilehash() == 1 && layout_matches(scan.length);
    if (!accepted) {
        close_retain_stream();
        return Verdict::Refused;
    }
    loading_stream_open = true;
    return Verdict::Accepted;
}

// Which files of other identities the first save must set aside: the
// current file's, and the backup's when it holds yet another identity (of
// the same one it is the older generation, removed once the current one is
// aside).
void find_files_to_set_aside() {
    pending_asides = 0;
    remove_stale_backup = false;
    for (const char *path : {rb_file, rb_file_bckp}) {
        PendingAside &next = pending_aside[pending_asides];
        if (!holds_other_identity(path, next.to)) continue;
        if (pending_asides == 1 && std::strcmp(pending_aside[0].to, next.to) == 0) {
            remove_stale_backup = true;
            continue;
        }
        next.from = path;
        ++pending_asides;
    }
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

// Also finds the generations of other identities that the first save must
// set aside.
KORVEL1_API int CheckRetainBuffer(void) {
    close_retain_stream();
    current_file_complete = false;
    pending_asides = 0;
    remove_stale_backup = false;
    if (retain_info.data_size == 0) return 1;
    int found = 1;
    if (check_candidate(rb_file) == Verdict::Accepted)
        current_file_complete = true;
    else if (check_candidate(rb_file_bckp) != Verdict::Accepted &&
             check_candidate(own_aside_name) != Verdict::Accepted)
        found = CheckRetainFile(kAsideFile);
    if (identity_available()) find_files_to_set_aside();
    return found;
}

// Reads at this start's offsets. Of a value that reaches past the file's own
// data only the bytes inside it are stored, as when a file ends early; the
// rest of the destination keeps its value.
KORVEL1_API int Remind(uint32_t offset, uint32_t count, void *destination) {
    if (retain_buffer == nullptr || !loading_stream_open) return 0;
    if (destination == nullptr || count == 0 || offset >= loaded_data_size) return 0;
    const uint32_t available = std::min(count, loaded_data_size - offset);
    if (!seek_to(retain_buffer, static_cast<uint64_t>(retain_info.data_offset) + offset)) return 0;
    if (available < count) {
        seams.ops->read(destination, available, 1, retain_buffer);
        return 0;
    }
    return seams.ops->read(destination, count, 1, retain_buffer) == 1 ? 1 : 0;
}

} // extern "C"

// ---- Saving: the generation, on the saver thread ------------------------------------

namespace {

void report_create_failure(const char *path) {
    std::fprintf(stderr, "Failed to create retain file : %s\n", path);
}

void report_move_failure() {
    if (move_failure_reported) return;
    move_failure_reported = true;
    std::fprintf(stderr, kMoveFailedMessage, rb_file_bckp);
}

void count_save(bool completed) {
    (completed ? saves_completed : saves_failed).fetch_add(1, std::memory_order_relaxed);
    last_save_failed.store(completed ? 0 : 1, std::memory_order_relaxed);
}

enum class Move { Moved, NoSource, Failed };

// Moves from over to in one step; never removes to first, since to may be
// the newest generation left.
Move move_over(const char *from, const char *to) {
    errno = 0;
    if (seams.ops->rename(from, to) == 0) return Move::Moved;
    return errno == ENOENT ? Move::NoSource : Move::Failed;
}

bool sync_directory() { return seams.ops->sync_directory(kDirectory) == 0; }

void log_set_aside(const char *aside) {
    char text[sizeof kSetAsideMessage + kAsideNameSize];
    const int length = std::snprintf(text, sizeof text, kSetAsideMessage, aside);
    if (length > 0) LogMessage(1, text, static_cast<uint32_t>(length) + 1);
}

// Before the first save writes: the generations of other identities go
// aside, and are on the disk there before anything is written over them.
// false when one cannot, and then nothing may be written.
bool set_aside_other_identities() {
    while (pending_asides > 0) {
        const PendingAside &next = pending_aside[pending_asides - 1];
        if (move_over(next.from, next.to) == Move::Failed || !sync_directory()) return false;
        log_set_aside(next.to);
        --pending_asides;
    }
    if (remove_stale_backup) {
        seams.ops->remove(rb_file_bckp);
        remove_stale_backup = false;
    }
    return true;
}

// The whole file from a snapshot of the data region.
void build_file_image(const uint8_t *data) {
    const std::array<uint8_t, kFixedHeaderSize> fixed = fixed_header();
    uint8_t *at = file_image;
    std::memcpy(at, fixed.data(), fixed.size());
    at += fixed.size();
    if (retain_info.hash_size > 0) std::memcpy(at, retain_info.hash, retain_info.hash_size);
    at += retain_info.hash_size;
    std::memcpy(at, data, retain_info.data_size);
    at += retain_info.data_size;
    const uint32_t crc = crc32_continue(retain_info.header_crc, data, retain_info.data_size);
    put_le32(at, crc);
}

// Creates path and writes the image to it in header, data and trailer, as
// the file is laid out, then forces it to the disk. Every call is made even
// after a failure, as far as it can do no harm, so that the stream is closed.
bool write_file_image(const char *path) {
    FILE *stream = seams.ops->open(path, "wb+");
    if (stream == nullptr) {
        report_create_failure(rb_file);
        return false;
    }
    const uint32_t data_at = retain_info.data_offset;
    const uint32_t trailer_at = data_at + retain_info.data_size;
    bool written = write_exactly(stream, file_image, data_at);
    written = written && write_exactly(stream, file_image + data_at, retain_info.data_size);
    written = written && write_exactly(stream, file_image + trailer_at, kTrailerSize);
    written = seams.ops->flush(stream) == 0 && written;
    written = written && seams.ops->sync(stream) == 0;
    return seams.ops->close(stream) == 0 && written;
}

// The current file could not become the backup: the new generation goes
// beside it and replaces it only once it is complete on the disk.
bool save_beside_current() {
    report_move_failure();
    if (!write_file_image(kBesideFile)) {
        seams.ops->remove(kBesideFile);
        return false;
    }
    if (move_over(kBesideFile, rb_file) != Move::Moved) {
        seams.ops->remove(kBesideFile);
        return false;
    }
    saves_without_backup.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// One save: the rotation, the file, the syncs; counted once it is on the disk.
void write_generation(const uint8_t *data) {
    if (!set_aside_other_identities()) {
        report_create_failure(rb_file); // tried again once the interval has passed
        count_save(false);
        return;
    }
    build_file_image(data);
    bool complete = false;
    if (current_file_complete && move_over(rb_file, rb_file_bckp) == Move::Failed) {
        // The current file stays complete whatever becomes of the new one.
        complete = save_beside_current();
    } else {
        current_file_complete = false;
        complete = write_file_image(rb_file);
        current_file_complete = complete;
    }
    if (complete) complete = sync_directory();
    count_save(complete);
}

} // namespace

extern "C" {

// ---- Saving: the snapshot, on the PLC thread ---------------------------------------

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
    // The read stream of the check at start, in the first cycle.
    close_retain_stream();
    if (snapshot != nullptr) saver::abandon(); // a snapshot no cycle ended
    snapshot = nullptr;
    if (!identity_available()) return;
    if (RetainSaveNeeded() == 0) return;
    snapshot = saver::begin();
    retain_crc = retain_info.header_crc;
    next_save_offset = 0;
    save_failed = false;
}

KORVEL1_API int Retain(uint32_t offset, uint32_t count, void *source) {
    if (snapshot == nullptr) return 0;
    if (source == nullptr || count == 0) return 0;
    if (!inside_data(offset, count)) {
        save_failed = true;
        return 0;
    }
    // Only front-to-back calls give the region (and the running CRC) of a valid file.
    if (offset != next_save_offset) save_failed = true;
    next_save_offset = offset + count;
    retain_crc = crc32_continue(retain_crc, static_cast<const uint8_t *>(source), count);
    std::memcpy(snapshot + offset, source, count);
    return 1;
}

// A snapshot that did not fill the region from front to back is never
// written: the files keep their generations.
KORVEL1_API int ValidateRetainBuffer(void) {
    if (snapshot == nullptr) return 0;
    snapshot = nullptr;
    if (save_failed || next_save_offset != retain_info.data_size) {
        saver::abandon();
        count_save(false);
        return 0;
    }
    saver::publish();
    return 0;
}

// ---- Stop -----------------------------------------------------------------------------------

// Any thread, also after stopPLC: a save counts once it is on the disk.
KORVEL1_API int korvel1_get_retain_save_status(korvel1_retain_save_status *status) {
    if (status == nullptr ||
        status->size < offsetof(korvel1_retain_save_status, saves_without_backup))
        return -1;
    status->saves_completed = saves_completed.load(std::memory_order_relaxed);
    status->saves_failed = saves_failed.load(std::memory_order_relaxed);
    status->last_save_failed = last_save_failed.load(std::memory_order_relaxed);
    if (status->size >= sizeof(korvel1_retain_save_status)) {
        status->saves_without_backup = saves_without_backup.load(std::memory_order_relaxed);
        status->saves_superseded = saver::superseded();
    }
    return 0;
}

// Safe to call twice. Waits until the snapshots handed over (the final
// cycle's among them) are on the disk. Also closes a stream that no cycle
// closed (a start whose PLC thread never ran), which would otherwise keep
// the file open and, on Windows, locked against the next start's rename.
KORVEL1_API void CleanupRetain(void) {
    saver::stop();
    snapshot = nullptr;
    close_retain_stream();
    release_identity();
    release_block(file_image);
    identity_ready = false;
    current_file_complete = false;
}

} // extern "C"
