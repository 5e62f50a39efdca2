// A child process that a test starts, feeds, interrupts or kills without
// warning (SIGKILL on POSIX, TerminateProcess on Windows). A child is always
// reaped; one still running when its owner goes away is killed first, so no
// test leaves a process behind. child_process_posix.cpp and
// child_process_win32.cpp hold the platform's part; CMake builds one.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel1::test {

// How many children one test may start and kill in a loop: process starts
// under wine cost from a tenth of a second to seconds.
extern const int kMostKills;

// Where the child's standard streams go. Empty paths and no input pipe: the
// child shares the test's streams.
// What a running child holds, for a test that checks nothing is left behind.
struct ChildHoldings {
    size_t threads = 0;
    size_t handles = 0; // open file descriptors
};

struct ChildStreams {
    std::string stdout_path; // created afresh, or the test's stdout when empty
    std::string stderr_path; // likewise for stderr
    bool input_pipe = false; // stdin from write_input(); otherwise the test's
};

class ChildProcess {
  public:
    // Starts program with arguments in the current working directory, in a
    // process group of its own so that interrupt() reaches the child only.
    explicit ChildProcess(const std::string &program,
                          const std::vector<std::string> &arguments = {},
                          const ChildStreams &streams = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return started_; }
    // The child's process id, for a test that inspects it while it runs.
    long process_id() const;
    // Its threads and open handles, counted in /proc on POSIX. None on
    // Windows, where the system's thread pools start and end workers of
    // their own, so a count would not show what the child left behind.
    std::optional<ChildHoldings> holdings() const;

    // With an input pipe: writes to the child's stdin; close_input() ends it.
    void write_input(const std::string &text);
    void close_input();

    // SIGINT / CTRL_BREAK; false when the child has ended or the platform refused.
    bool interrupt();

    // True once the child has ended by itself (it is then reaped).
    bool exited();
    // The exit status of an ended child (128 + signal for one a signal ended);
    // -1 while it runs and for one that was killed or never started.
    int exit_code() const { return exit_code_ == kNotEnded ? -1 : exit_code_; }

    // Ends the child at once, wherever it is, and waits until it is gone.
    void kill();

  private:
    static constexpr int kNotEnded = -1000;
    struct Native; // the platform's handles
    std::unique_ptr<Native> native_;
    bool started_ = false;
    bool running_ = false;
    int exit_code_ = kNotEnded;
};

} // namespace korvel1::test
