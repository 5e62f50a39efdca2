// POSIX backend of the retain store's file access: open(2) with the flags
// that keep a save from blocking on a FIFO or a device and from writing
// through a link, then a check of what was opened before anything is
// truncated; the moves and the syncs that make a save durable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace korvel1::platform {

namespace {

bool writing(const char *mode) { return std::strchr(mode, 'w') != nullptr; }

// O_NONBLOCK keeps the open of a FIFO without a writer from blocking; it is
// dropped again once the file is known to be regular.
int open_descriptor(const char *path, const char *mode) {
    const int flags = writing(mode) ? O_RDWR | O_CREAT | O_NOFOLLOW : O_RDONLY;
    return ::open(path, flags | O_NONBLOCK | O_CLOEXEC, 0666);
}

bool make_ready(int fd, const char *mode) {
    struct stat status;
    if (::fstat(fd, &status) != 0) return false;
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    return !writing(mode) || ::ftruncate(fd, 0) == 0;
}

} // namespace

FILE *open_regular_file(const char *path, const char *mode) {
    const int fd = open_descriptor(path, mode);
    if (fd < 0) return nullptr;
    FILE *stream = make_ready(fd, mode) ? ::fdopen(fd, mode) : nullptr;
    if (stream == nullptr) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return stream;
}

int remove_file(const char *path) { return ::unlink(path); }

int replace_file(const char *from, const char *to) { return std::rename(from, to); }

// fdatasync writes the data and the size that reading it back needs; the
// name is the directory's business (sync_directory).
int sync_file(FILE *stream) {
    if (std::fflush(stream) != 0) return -1;
    return ::fdatasync(::fileno(stream));
}

// Without this a power cut can undo a rename or a creation whose file data
// is already on the disk: the file is then missing, or the old one is back.
int sync_directory(const char *path) {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int result = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return result;
}

} // namespace korvel1::platform
