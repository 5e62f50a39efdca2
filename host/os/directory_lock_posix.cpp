// A POSIX record lock (fcntl F_SETLK) over the whole file: F_GETLK then
// names the holder's PID straight from the kernel, without a window in
// which the file's text is not yet written. Record locks belong to the
// process and end with it; closing any descriptor of the file would drop
// it, so this module is the only one that opens the file.
#include "os/directory_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "os/file_error.h"

namespace korvel1::host {

struct DirectoryLock::Native {
    int fd = -1;
};

namespace {

struct flock whole_file(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0; // to the end, however long the file grows
    return lock;
}

// The holder's PID, 0 when the lock was released meanwhile.
long holder_of(int fd) {
    struct flock probe = whole_file(F_WRLCK);
    if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return 0;
    return static_cast<long>(probe.l_pid);
}

void write_pid(int fd) {
    const std::string text = std::to_string(static_cast<long>(getpid())) + "\n";
    // For people only: the lock does not depend on it.
    if (ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = pwrite(fd, text.data(), text.size(), 0);
    }
}

} // namespace

DirectoryLock::DirectoryLock(std::unique_ptr<Native> native) : native_(std::move(native)) {}

DirectoryLock::~DirectoryLock() {
    if (native_->fd >= 0) close(native_->fd);
}

std::unique_ptr<DirectoryLock> DirectoryLock::take(std::string &error) {
    const int fd = open(kDirectoryLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = std::string("cannot open the lock file '") + kDirectoryLockFile +
                "' of this directory: " + file_error_reason(kDirectoryLockFile, errno);
        return nullptr;
    }
    // A holder that ends between the two calls leaves the lock free: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct flock lock = whole_file(F_WRLCK);
        if (fcntl(fd, F_SETLK, &lock) == 0) {
            write_pid(fd);
            auto native = std::make_unique<Native>();
            native->fd = fd;
            return std::unique_ptr<DirectoryLock>(new DirectoryLock(std::move(native)));
        }
        if (errno != EACCES && errno != EAGAIN) {
            error =
                std::string("cannot lock '") + kDirectoryLockFile + "': " + std::strerror(errno);
            close(fd);
            return nullptr;
        }
        if (const long pid = holder_of(fd); pid != 0) {
            error = locked_directory_message(pid);
            close(fd);
            return nullptr;
        }
    }
    error = locked_directory_message(0);
    close(fd);
    return nullptr;
}

} // namespace korvel1::host
