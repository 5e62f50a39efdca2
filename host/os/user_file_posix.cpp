/*
 * Opens a path without waiting, checks on the open descriptor that it is a regular file, and reads
 * it up to a limit. Checking the descriptor and not the path means that the file checked is the
 * file read.
 */
#include "os/user_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "os/file_error.h"

namespace korvel1::host {

namespace {

const char *kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

} // namespace

bool read_user_file(const std::string &path, size_t max_bytes, std::string &content,
                    std::string &reason) {
    // O_NONBLOCK: the open of a FIFO without a writer returns at once.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        reason = file_error_reason(path, errno);
        return false;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (S_ISDIR(status.st_mode))
            reason = std::make_error_code(std::errc::is_a_directory).message();
        else
            reason = std::string("not a regular file (") + kind_of(status.st_mode) + ")";
        ::close(fd);
        return false;
    }
    // Cleared only here, so a failed open or a refused kind leaves the caller's content untouched,
    // while a read error leaves what was read so far.
    content.clear();
    char buffer[4096];
    while (content.size() < max_bytes) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            reason = file_error_reason(path, errno);
            ::close(fd);
            return false;
        }
        if (got == 0) break;
        content.append(buffer, static_cast<size_t>(got));
    }
    // Whole chunks can overshoot: with max_bytes 5000, two full reads give 8192 bytes, cut here to
    // 5000.
    if (content.size() > max_bytes) content.resize(max_bytes);
    ::close(fd);
    return true;
}

} // namespace korvel1::host
