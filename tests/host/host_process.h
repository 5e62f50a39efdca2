// Runs the korvel1-host executable as a child process in the current working
// directory: arguments, text on a stdin pipe, stdout and stderr captured into
// files, an interrupt (SIGINT, or CTRL_BREAK on Windows) on request. The
// child is always reaped; one that outlives its time is killed, so no test
// leaves a process behind.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/test_paths.h"

namespace korvel1::test {

inline std::string read_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

struct HostResult {
    int exit_code = -1;
    bool timed_out = false;
    std::string out, err;
};

class HostProcess {
  public:
    // name: the stem of its output files, for tests that run several at once.
    explicit HostProcess(const std::vector<std::string> &arguments,
                         const std::string &name = "host")
        : out_path_(name + "-stdout.txt"), err_path_(name + "-stderr.txt"),
          child_(host_program_path(), arguments, {out_path_, err_path_, true}) {}

    bool started() const { return child_.started(); }
    long process_id() const { return child_.process_id(); }
    // Its threads and open handles where the system counts them.
    std::optional<ChildHoldings> holdings() const { return child_.holdings(); }

    // Writes to the child's stdin; close_input() ends it.
    void write_input(const std::string &text) { child_.write_input(text); }
    void close_input() { child_.close_input(); }

    // What the child has written to stdout so far.
    std::string output_so_far() const { return read_file(out_path_); }

    // Polls until output contains text; false after timeout or when the child ended.
    bool wait_for_output(const std::string &text, std::chrono::milliseconds timeout) {
        const auto shown = [&] { return output_so_far().find(text) != std::string::npos; };
        eventually([&] { return shown() || child_.exited(); }, timeout, kPoll);
        return shown();
    }

    // SIGINT / CTRL_BREAK; false when the platform refused.
    bool interrupt() { return child_.interrupt(); }

    // Waits for the end (killing the child after timeout) and collects its output.
    HostResult finish(std::chrono::milliseconds timeout) {
        child_.close_input();
        HostResult result;
        eventually([&] { return child_.exited(); }, timeout, kPoll);
        if (!child_.exited()) {
            result.timed_out = true;
            child_.kill();
        }
        result.exit_code = child_.exit_code();
        result.out = read_file(out_path_);
        result.err = read_file(err_path_);
        return result;
    }

    // Ends it without warning (SIGKILL, TerminateProcess), as a crash would.
    void kill() { child_.kill(); }

  private:
    // Reading the output files costs more than a millisecond's pause.
    static constexpr std::chrono::milliseconds kPoll{20};
    const std::string out_path_, err_path_; // before the child, which creates them
    ChildProcess child_;
};

// Runs the host to its end with the given stdin text.
inline HostResult run_host(const std::vector<std::string> &arguments,
                           const std::string &input = std::string(),
                           std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    HostProcess host(arguments);
    if (!host.started()) return {};
    host.write_input(input);
    return host.finish(timeout);
}

// POSIX tests: runs a bash script with HOST naming the host program, killed
// after 90 s; answers what the script wrote to "status", without line ends.
inline std::string run_host_script(const std::string &script) {
    std::ofstream("script.sh") << "HOST='" << host_program_path() << "'\n" << script;
    const int rc = std::system("timeout -s KILL 90 bash script.sh");
    if (rc != 0) return "the script did not finish";
    std::string status = read_file("status");
    while (!status.empty() && status.back() == '\n')
        status.pop_back();
    return status;
}

} // namespace korvel1::test
