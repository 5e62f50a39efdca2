// What the end-to-end Modbus tests share: shell commands of the clients
// with a time limit, and the host serving Modbus until the test ends.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "host/host_process.h"

namespace korvel1::test {

inline bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

struct CommandResult {
    int exit_code = -1;
    std::string output;
};

// Runs a shell command with a time limit, output and errors together.
inline CommandResult run_command(const std::string &command) {
    CommandResult result;
    FILE *pipe = popen(("timeout 30 " + command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        result.output += buffer;
    const int status = pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The host run with the test's arguments and then the server's own,
// interrupted and collected once: by finish(), or at the end of the test.
class ServingHost {
  public:
    ServingHost(std::vector<std::string> arguments, std::initializer_list<const char *> server)
        : host_(with(std::move(arguments), server)) {}
    ~ServingHost() { finish(); }
    ServingHost(const ServingHost &) = delete;
    ServingHost &operator=(const ServingHost &) = delete;

    HostProcess &process() { return host_; }

    HostResult finish() {
        if (!finished_) {
            host_.interrupt();
            result_ = host_.finish(std::chrono::seconds(20));
            finished_ = true;
        }
        return result_;
    }

  private:
    static std::vector<std::string> with(std::vector<std::string> arguments,
                                         std::initializer_list<const char *> words) {
        for (const char *word : words)
            arguments.push_back(word);
        return arguments;
    }

    HostProcess host_;
    bool finished_ = false;
    HostResult result_;
};

} // namespace korvel1::test
