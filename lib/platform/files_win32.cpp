// Win32 backend of the retain store's file access through msvcrt. A name
// that is a directory, a link (a reparse point) or a device is refused
// before the open when writing; after any open, the stream must be a
// regular file.
#include <windows.h>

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

} // namespace korvel1::platform
