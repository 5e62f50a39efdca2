// A child program that the host starts and owns, talking to it over one
// connection: the child's stdin, stdout and stderr are the far end of a
// socket pair, the host keeps the near end. Nothing here waits without a
// bound, so a child that stops reading or answering cannot hold up the host.
// Built on Linux; on Windows supported() is false and start() refuses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace korvel1::host {

class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    // Kills a child still running and reaps it.
    ~ChildProcess();

    static bool supported();

    // Starts program (a path) with arguments; false with the reason when it
    // could not be started. Only when no child runs.
    bool start(const std::string &program, const std::vector<std::string> &arguments,
               std::string &error);
    // Writes every byte, waiting at most timeout_ms for the child to take
    // them; false when it did not (or is gone).
    bool write_all(std::string_view bytes, int timeout_ms);
    // Up to size bytes of the child's output, waiting at most timeout_ms:
    // the count read, 0 when nothing came in time, -1 at the end of its output.
    long read_some(char *buffer, size_t size, int timeout_ms);
    // The child's stdin ends (its stdout stays open).
    void close_input();
    // true, with the status the child ended with (an exit code, or 128 +
    // the signal), once it has ended; waits at most timeout_ms.
    bool wait_for(int timeout_ms, int &status);
    // Asks the child to end (SIGTERM), then ends it (SIGKILL).
    void terminate();
    void kill();
    bool started() const { return pid_ > 0; }

  private:
    void close_connection();

    pid_t pid_ = -1;
    int fd_ = -1; // the host's end of the connection
};

// The program's full path when name is found in a directory of PATH.
std::optional<std::string> find_on_path(const std::string &name);

// The directory of the running program.
std::string program_directory();

// Whether path names an existing file.
bool file_exists(const std::string &path);

} // namespace korvel1::host
