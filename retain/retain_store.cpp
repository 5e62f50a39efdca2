// Retain file store: the retained values on disk, protected by a CRC-32 and
// by the identity bytes taken from PLC_ID.
//
// Sections: exported state; private state and seams; CRC-32; stream helpers;
// start (identity, checks, loading); saving; stop.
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
//    should the move still fail, the save is skipped rather than truncate
//    the only complete file.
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
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvel1.h"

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

FILE *standard_open(const char *path, const char *mode) { return std::fopen(path, mode); }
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
int standard_remove(const char *path) { return std::remove(path); }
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
    korvel1::retain::testing::RetainedSize retained_size;
};
constinit Seams seams{&kStandardOps, PLC_GetTime, GetRetainSize};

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

// One identity byte per pair of characters, each pair converted on its own
// so that a conversion never reaches into the next pair.
void parse_identity(const char *text, uint32_t pairs) {
    for (uint32_t i = 0; i < pairs; ++i) {
        const char pair[3] = {text[2 * i], text[2 * i + 1], '\0'};
        unsigned int value = 0;
        std::sscanf(pair, "%02X", &value);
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

// Makes the complete current file the backup. rename replaces an existing
// backup on POSIX but not with msvcrt; there the backup is removed and the
// move tried again. Not when the current file has gone (ENOENT): the backup
// is then the newest generation left and must stay.
Rotation move_current_to_backup() {
    errno = 0;
    if (seams.ops->rename(rb_file, rb_file_bckp) == 0) return Rotation::Moved;
    if (errno == ENOENT) return Rotation::NoCurrentFile;
    seams.ops->remove(rb_file_bckp);
    return seams.ops->rename(rb_file, rb_file_bckp) == 0 ? Rotation::Moved : Rotation::Failed;
}

bool write_header() {
    const std::array<uint8_t, kFixedHeaderSize> fixed = fixed_header();
    return write_exactly(retain_buffer, fixed.data(), fixed.size()) &&
           write_exactly(retain_buffer, retain_info.hash, retain_info.hash_size);
}

} // namespace

// ---- Seams ----------------------------------------------------------------------------

namespace korvel1::retain {

const FileOps &standard_file_ops() { return kStandardOps; }

void testing::set_file_ops(const FileOps *replacement) {
    seams.ops = replacement != nullptr ? replacement : &kStandardOps;
}
void testing::set_clock(Clock clock) { seams.clock = clock != nullptr ? clock : PLC_GetTime; }
void testing::set_retained_size(RetainedSize source) {
    seams.retained_size = source != nullptr ? source : GetRetainSize;
}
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
    retain_info.data_size = seams.retained_size();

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

KORVEL1_API int CheckFilehash(void) {
    if (retain_buffer == nullptr) return 0;
    seams.ops->rewind(retain_buffer);
    uint8_t field[4];
    if (!seek_to(retain_buffer, 4) || !read_exactly(retain_buffer, field, sizeof field)) return 0;
    if (get_le32(field) != retain_info.hash_size) return 0;
    if (retain_info.hash_size == 0) return 1;
    if (retain_info.hash == nullptr) return 0;
    for (uint32_t i = 0; i < retain_info.hash_size; ++i) {
        uint8_t stored;
        if (!read_exactly(retain_buffer, &stored, 1) || stored != retain_info.hash[i]) return 0;
    }
    return 1;
}

KORVEL1_API int CheckRetainFile(const char *path) {
    close_retain_stream();
    if (path == nullptr || !identity_available()) return 0;
    retain_buffer = seams.ops->open(path, "rb");
    if (retain_buffer == nullptr) return 0;
    const StreamScan scan = scan_to_end(retain_buffer);
    if (!scan_passes(scan) || CheckFilehash() != 1 || !layout_matches(scan.length)) {
        close_retain_stream();
        return 0;
    }
    stream_role = StreamRole::Loading;
    return 1;
}

KORVEL1_API int CheckRetainBuffer(void) {
    close_retain_stream();
    current_file_complete = false;
    if (retain_info.data_size == 0) return 1;
    if (CheckRetainFile(rb_file) == 1) {
        current_file_complete = true;
        return 1;
    }
    return CheckRetainFile(rb_file_bckp);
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
    // The only complete file is never truncated: without a backup of it the
    // save is skipped and tried again once the interval has passed.
    if (current_file_complete && move_current_to_backup() == Rotation::Failed) {
        report_create_failure();
        return;
    }
    current_file_complete = false;
    retain_crc = retain_info.header_crc;
    retain_buffer = seams.ops->open(rb_file, "wb+");
    if (retain_buffer == nullptr) {
        report_create_failure();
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
    return closed;
}

// ---- Stop -----------------------------------------------------------------------------------

// Safe to call twice. Also closes a stream that no cycle closed (a start whose
// PLC thread never ran), which would otherwise keep the file open and, on
// Windows, locked against the next start's rename.
KORVEL1_API void CleanupRetain(void) {
    close_retain_stream();
    release_identity();
    identity_ready = false;
    current_file_complete = false;
}

} // extern "C"
