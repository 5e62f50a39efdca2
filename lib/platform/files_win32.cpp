// Win32 backend of the retain store's file access through msvcrt. A name
// that is a directory, a link (a reparse point) or a device is refused
// before the open when writing; after any open, the stream must be a
// regular file. Moves replace their target in one step; a sync commits
// the file's data.
#include <windows.h>

#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace korvel1::platform {

namespace {

bool writing(const char *mode) { return std::strchr(mode, 'w') != nullptr; }

constexpr DWORD kNotAPlainFile =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

bool names_other_than_a_plain_file(const char *path) {
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & kNotAPlainFile) != 0;
}

bool is_regular(FILE *stream) {
    struct _stat status;
    return _fstat(_fileno(stream), &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFREG;
}

} // namespace

FILE *open_regular_file(const char *path, const char *mode) {
    if (writing(mode) && names_other_than_a_plain_file(path)) {
        errno = EINVAL;
        return nullptr;
    }
    FILE *stream = std::fopen(path, mode);
    if (stream != nullptr && !is_regular(stream)) {
        std::fclose(stream);
        errno = EINVAL;
        return nullptr;
    }
    return stream;
}

// msvcrt's remove deletes files only, never a directory.
int remove_file(const char *path) { return std::remove(path); }

// msvcrt's rename never replaces a file; MoveFileEx does, in one step, and
// fails on a directory or on a file another program holds open.
int replace_file(const char *from, const char *to) {
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    const DWORD error = GetLastError();
    errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
    return -1;
}

int sync_file(FILE *stream) {
    if (std::fflush(stream) != 0) return -1;
    return _commit(_fileno(stream));
}

int sync_directory(const char *) { return 0; }

} // namespace korvel1::platform
