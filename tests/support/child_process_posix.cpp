/*
 * Starts a child with posix_spawn and follows it by pid until waitpid has collected it. The
 * constructor sets running_ when the spawn succeeds; exited() or kill() clears it after reaping.
 * Signals and waits depend on that flag, because the system may give a reaped pid to another
 * process. The stdin pipe has its own state: native_->input is -1 whenever there is nothing to
 * write to.
 */
#include "support/child_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace korvel1::test {

const int kMostKills = 300;

struct ChildProcess::Native {
    pid_t pid = -1;
    int input = -1; // write end of the stdin pipe
};

namespace {

// Builds the file actions for the redirections asked for; the pipe's read
// end becomes stdin.
void redirect(posix_spawn_file_actions_t &actions, const ChildStreams &streams, int input_read) {
    // The child performs these actions in the order they are added, so the duplicate on 0 exists
    // before the original descriptor is closed.
    if (input_read >= 0) {
        posix_spawn_file_actions_adddup2(&actions, input_read, 0);
        posix_spawn_file_actions_addclose(&actions, input_read);
    }
    if (!streams.stdout_path.empty())
        posix_spawn_file_actions_addopen(&actions, 1, streams.stdout_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!streams.stderr_path.empty())
        posix_spawn_file_actions_addopen(&actions, 2, streams.stderr_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

} // namespace

ChildProcess::ChildProcess(const std::string &program, const std::vector<std::string> &arguments,
                           const ChildStreams &streams)
    : native_(std::make_unique<Native>()) {
    int pipe_ends[2] = {-1, -1};
    if (streams.input_pipe) {
        // On failure started_ stays false and input stays -1, so write_input(), interrupt() and
        // kill() do nothing.
        if (pipe(pipe_ends) != 0) return;
        // If the child inherited the write end, it would hold its own stdin open and never see end
        // of file after close_input().
        fcntl(pipe_ends[1], F_SETFD, FD_CLOEXEC);
        // A child that ends early must not kill the test with SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    redirect(actions, streams, pipe_ends[0]);
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    // The pointers refer into words, which must stay unchanged until posix_spawn returns.
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    running_ =
        posix_spawn(&native_->pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    started_ = running_;
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_ends[0] >= 0) ::close(pipe_ends[0]);
    native_->input = pipe_ends[1];
}

ChildProcess::~ChildProcess() { kill(); }

void ChildProcess::write_input(const std::string &text) {
    if (native_->input < 0) return;
    size_t done = 0;
    // A write may take only part of the text: if 4096 of 5000 bytes go through, the next call
    // sends the remaining 904. An error other than EINTR drops the rest without a report.
    while (done < text.size()) {
        const ssize_t n = ::write(native_->input, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

void ChildProcess::close_input() {
    if (native_->input >= 0) ::close(native_->input);
    native_->input = -1;
}

bool ChildProcess::interrupt() { return running_ && ::kill(native_->pid, SIGINT) == 0; }

long ChildProcess::process_id() const { return static_cast<long>(native_->pid); }

bool ChildProcess::exited() {
    if (!running_) return true;
    int status = 0;
    // With WNOHANG the result is 0 while the child still runs.
    if (waitpid(native_->pid, &status, WNOHANG) != native_->pid) return false;
    // Exit status 3 gives 3; an end by SIGINT (2) gives 130.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    running_ = false;
    return true;
}

namespace {

size_t entries_in(const std::string &directory) {
    size_t n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(directory))
        ++n;
    return n;
}

} // namespace

std::optional<ChildHoldings> ChildProcess::holdings() const {
    // Directory iteration skips the dot entries, so one thread with descriptors 0, 1 and 2 open
    // counts as 1 and 3.
    const std::string proc = "/proc/" + std::to_string(native_->pid);
    return ChildHoldings{entries_in(proc + "/task"), entries_in(proc + "/fd")};
}

// Leaves exit_code_ untouched, so exit_code() gives -1 even if the child had ended unnoticed
// before the signal. A repeated call returns early.
void ChildProcess::kill() {
    close_input();
    if (!running_) return;
    ::kill(native_->pid, SIGKILL);
    int status = 0;
    while (waitpid(native_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    running_ = false;
}

} // namespace korvel1::test
