// The retain store's internal interface: the table of C library calls that
// every file access of the store goes through, whether the cycle is taking a
// snapshot, and the seams that let tests replace those calls, the clock and
// the retained size, and wait for the saver thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "korvel1.h"

namespace korvel1::retain {

// The store's file and heap calls, with the C library's signatures and
// results. Tests swap in a table whose entries fail on purpose, so that a
// save can be broken at any call and the files checked afterwards.
struct FileOps {
    FILE *(*open)(const char *path, const char *mode);
    size_t (*read)(void *data, size_t size, size_t count, FILE *stream);
    size_t (*write)(const void *data, size_t size, size_t count, FILE *stream);
    int (*seek)(FILE *stream, long offset, int origin);
    void (*rewind)(FILE *stream);
    int (*flush)(FILE *stream);
    int (*close)(FILE *stream);
    int (*rename)(const char *from, const char *to);
    int (*remove)(const char *path);
    int (*error)(FILE *stream); // non-zero after a failed read or write
    void *(*allocate)(size_t size);
    void (*release)(void *block);
    int (*sync)(FILE *stream);               // flush and force to the disk; 0 or -1
    int (*sync_directory)(const char *path); // force the directory's names; 0 or -1
};

// The table of the real C library calls.
const FileOps &standard_file_ops();

// Where InitRetain takes the retained size from: GetRetainSize, which the
// variable table above the store names here when the library loads (the
// store does not reach up to it). Until then the size is 0.
using RetainedSize = uint32_t (*)();
void take_retained_size_from(RetainedSize source);

// PLC thread: this cycle is taking a snapshot for a save (between
// InValidateRetainBuffer and ValidateRetainBuffer).
bool save_under_way();

namespace testing {

// Every seam below is set by the control thread while no PLC thread runs.

// Routes the store's calls through ops (kept by pointer; null restores the
// standard table).
void set_file_ops(const FileOps *ops);

// The clock of the save decision; null restores PLC_GetTime.
using Clock = void (*)(IecTime *now);
void set_clock(Clock clock);

// Where InitRetain takes the retained size from instead; null restores the
// one named by take_retained_size_from (GetRetainSize).
using RetainedSize = retain::RetainedSize;
void set_retained_size(RetainedSize source);

// Forgets the time of the last save, as if the library had just been loaded.
void reset_last_save();

// Returns once every snapshot handed to the saver thread is written (or
// failed); a test looks at the files only after it.
void wait_for_saves();

} // namespace testing
} // namespace korvel1::retain
