/*
 * Starts a program with fork and execv and talks to it over one stream socket pair, whose near end
 * stays with the host in fd_. write_all() and read_some() use the socket without blocking and do
 * their waiting in poll, which keeps them within their timeouts. A wait_for() that succeeds reaps
 * the child, clears pid_ and closes the socket, so output still wanted must be read before it.
 * terminate() and kill() just send a signal; wait_for() has to follow to collect the child. No
 * lock is taken here: callers on several threads must order their calls themselves.
 */
#include "os/child_process.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvel1::host {

namespace {

std::string failed(const char *call) {
    return std::string(call) + " failed: " + std::strerror(errno);
}

// Exit code 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
int status_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void become_child(int fd, const char *program, char *const *argv) {
    // The child does not share the host's process group, so the terminal's
    // Ctrl-C reaches the host alone, which then ends the child itself.
    setpgid(0, 0);
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) close(fd);
    // execv keeps the signal mask and ignored signals, so what the host had blocked or ignored
    // would otherwise hold in the new program too.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execv(program, argv);
    static const char kText[] = "cannot run the program\n";
    (void)!write(2, kText, sizeof kText - 1);
    // start() has already returned true by now, so a failed execv shows as this text in the output
    // and status 127. _exit skips the exit handlers and stdio buffers copied from the host.
    _exit(127);
}

} // namespace

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        kill();
        int status = 0;
        wait_for(1000, status);
    }
    close_connection();
}

bool ChildProcess::supported() { return true; }

bool ChildProcess::start(const std::string &program, const std::vector<std::string> &arguments,
                         std::string &error) {
    int pair[2];
    // Close-on-exec keeps the host's end out of the new program, which would otherwise hold its
    // own input open and never see it end.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = failed("socketpair");
        return false;
    }
    // Built before the fork, since the child may not allocate. argv points into words, which must
    // not change from here on.
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        error = failed("fork");
        close(pair[0]);
        close(pair[1]);
        return false;
    }
    if (pid == 0) become_child(pair[1], program.c_str(), argv.data());
    // With its own copy of the far end open, the host would never read an end of output.
    close(pair[1]);
    pid_ = pid;
    fd_ = pair[0];
    return true;
}

// After false, part of the bytes may already have gone out, so the same text cannot simply be sent
// again.
bool ChildProcess::write_all(std::string_view bytes, int timeout_ms) {
    if (fd_ < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a child that went away is an error here, not a SIGPIPE for the host.
        const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // One deadline covers all the pieces: of 5000 ms, a child that stalls for 3000 leaves 2000
        // for the rest. A negative time would make poll wait without a bound.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(left.count()));
    }
    return true;
}

long ChildProcess::read_some(char *buffer, size_t size, int timeout_ms) {
    if (fd_ < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_ms);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    for (;;) {
        const ssize_t n = recv(fd_, buffer, size, MSG_DONTWAIT);
        if (n > 0) return n;
        if (n == 0) return -1;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

void ChildProcess::close_input() {
    // Not close: the same descriptor still carries the child's output.
    if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

bool ChildProcess::wait_for(int timeout_ms, int &status) {
    if (pid_ <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int wait_status = 0;
        const pid_t done = waitpid(pid_, &wait_status, WNOHANG);
        // ECHILD means there is no such child left to reap; its status is unknown, hence -1.
        if (done == pid_ || (done < 0 && errno == ECHILD)) {
            status = done == pid_ ? status_of(wait_status) : -1;
            // Once reaped, the number may go to another process, which a later kill() would hit.
            pid_ = -1;
            close_connection();
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // No signal tells this thread of the child's end; a short poll keeps the bound.
        pollfd none{-1, 0, 0};
        poll(&none, 0, 10);
    }
}

void ChildProcess::terminate() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

void ChildProcess::close_connection() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

std::optional<std::string> find_on_path(const std::string &name) {
    const char *path = std::getenv("PATH");
    if (!path) return std::nullopt;
    const std::string dirs = path;
    // For "/usr/bin:/bin" the ends are 8 and 13; start then becomes 14, past the size, and the
    // loop stops. Empty entries are skipped.
    for (size_t start = 0; start <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        start = end + 1;
        if (dir.empty()) continue;
        std::string candidate = dir;
        candidate += '/';
        candidate += name;
        struct stat s {};
        if (stat(candidate.c_str(), &s) == 0 && S_ISREG(s.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

std::string program_directory() {
    std::vector<char> path(PATH_MAX + 1);
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return ".";
    std::string full(path.data(), static_cast<size_t>(n));
    const size_t slash = full.rfind('/');
    return slash == std::string::npos ? "." : full.substr(0, slash);
}

bool file_exists(const std::string &path) {
    struct stat s {};
    return stat(path.c_str(), &s) == 0 && S_ISREG(s.st_mode);
}

} // namespace korvel1::host
