/*
 * Creates a file that must not exist yet, writes and syncs its content, and removes it again if
 * either step fails.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "os/private_file.h"

namespace korvel1::host {

bool create_private_file(const std::string &path, const std::string &content, std::string &error) {
    // O_EXCL: two hosts starting at once never share half a token.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    const bool written =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
        ::fsync(fd) == 0;
    // close and unlink may overwrite errno, so the value is kept for the message.
    const int saved = errno;
    ::close(fd);
    if (!written) {
        ::unlink(path.c_str());
        error = path + ": " + std::strerror(saved);
    }
    return written;
}

} // namespace korvel1::host
