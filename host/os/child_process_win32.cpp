// The OPC UA gateway, the one child the host runs, is a Linux feature: no
// child is started on Windows, and --opcua says so before the run begins.
#include "os/child_process.h"

namespace korvel1::host {

ChildProcess::~ChildProcess() = default;

bool ChildProcess::supported() { return false; }

bool ChildProcess::start(const std::string &, const std::vector<std::string> &,
                         std::string &error) {
    error = "child programs are not started on Windows";
    return false;
}

bool ChildProcess::write_all(std::string_view, int) { return false; }
long ChildProcess::read_some(char *, size_t, int) { return -1; }
void ChildProcess::close_input() {}
bool ChildProcess::wait_for(int, int &) { return false; }
void ChildProcess::terminate() {}
void ChildProcess::kill() {}
void ChildProcess::close_connection() {}

std::optional<std::string> find_on_path(const std::string &) { return std::nullopt; }
std::string program_directory() { return "."; }
bool file_exists(const std::string &) { return false; }

} // namespace korvel1::host
