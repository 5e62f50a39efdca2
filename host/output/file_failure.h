// The first failure of an output file (a write, a flush, the close), with
// the system's reason, so that a full disk or a file that cannot take
// writes ends the run with an error instead of an empty or cut file.
#pragma once

#include <cerrno>
#include <cstring>
#include <ios>
#include <string>

namespace korvel1::host {

class FileFailure {
  public:
    // What the messages call the file: "the VCD file 'run.vcd'".
    void name(std::string description) { description_ = std::move(description); }

    // Right after an operation on stream, while errno still tells why it failed.
    void check(const std::ios &stream) {
        if (message_.empty() && stream.fail())
            message_ = "cannot write " + description_ + ": " + reason();
    }
    const std::string &message() const { return message_; }

    // The system's message for the latest failed call of this thread.
    static std::string reason() { return errno != 0 ? std::strerror(errno) : "write failed"; }

  private:
    std::string description_;
    std::string message_;
};

} // namespace korvel1::host
