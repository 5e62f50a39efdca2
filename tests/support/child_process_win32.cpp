/*
 * Starts a program through CreateProcessA, optionally with redirected standard streams, then lets
 * the caller feed, poll, interrupt or end it. A successful start leaves the process handle in
 * Native and sets running_. Both exited() and kill() close that handle and clear running_, so
 * whichever gets there first makes later calls skip it. The exit code is stored by exited() alone.
 */
#include "support/child_process.h"

#include <windows.h>

namespace korvel1::test {

// Process starts under wine cost from a tenth of a second to seconds.
const int kMostKills = 150;

struct ChildProcess::Native {
    HANDLE process = nullptr;
    DWORD pid = 0;
    HANDLE input = nullptr; // write end of the stdin pipe
};

namespace {

// Wraps the argument so that spaces do not split it and escapes inner quotes: a "b" becomes "a
// \"b\"".
std::string quoted(const std::string &argument) {
    std::string out = "\"";
    for (char c : argument) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// An inheritable handle of a file created afresh, or the test's own stream.
HANDLE output_handle(const std::string &path, DWORD own, SECURITY_ATTRIBUTES &inherit) {
    if (path.empty()) return GetStdHandle(own);
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

ChildProcess::ChildProcess(const std::string &program, const std::vector<std::string> &arguments,
                           const ChildStreams &streams)
    : native_(std::make_unique<Native>()) {
    // STARTF_USESTDHANDLES applies to all three streams at once, so redirecting one means
    // supplying the other two from the test's own handles.
    const bool redirected =
        streams.input_pipe || !streams.stdout_path.empty() || !streams.stderr_path.empty();
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    HANDLE read_end = nullptr, out = nullptr, err = nullptr;
    if (redirected) {
        out = output_handle(streams.stdout_path, STD_OUTPUT_HANDLE, inherit);
        err = output_handle(streams.stderr_path, STD_ERROR_HANDLE, inherit);
        if (streams.input_pipe) {
            CreatePipe(&read_end, &native_->input, &inherit, 0);
            // The child must not inherit the write end: holding a copy itself, it would never see
            // end of file after close_input().
            SetHandleInformation(native_->input, HANDLE_FLAG_INHERIT, 0);
        }
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = read_end ? read_end : GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out;
        startup.hStdError = err;
    }
    // CreateProcessA gets no separate application name, so the program has to be the first quoted
    // word of the command line.
    std::string command = quoted(program);
    for (const std::string &a : arguments)
        command += " " + quoted(a);
    PROCESS_INFORMATION info{};
    // A process group of its own, so that CTRL_BREAK reaches the child only.
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, redirected ? TRUE : FALSE,
                       CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &info)) {
        CloseHandle(info.hThread);
        native_->process = info.hProcess;
        native_->pid = info.dwProcessId;
        running_ = started_ = true;
    }
    if (read_end) CloseHandle(read_end);
    // An empty path made this the test's own stream, which must stay open; only a file opened here
    // is closed.
    if (!streams.stdout_path.empty() && out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (!streams.stderr_path.empty() && err != INVALID_HANDLE_VALUE) CloseHandle(err);
}

ChildProcess::~ChildProcess() { kill(); }

void ChildProcess::write_input(const std::string &text) {
    DWORD written = 0;
    if (native_->input)
        WriteFile(native_->input, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void ChildProcess::close_input() {
    if (native_->input) CloseHandle(native_->input);
    native_->input = nullptr;
}

bool ChildProcess::interrupt() {
    // The process id also names the group, because the child was created with
    // CREATE_NEW_PROCESS_GROUP.
    return running_ && GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, native_->pid) != 0;
}

long ChildProcess::process_id() const { return static_cast<long>(native_->pid); }

bool ChildProcess::exited() {
    // Also true for a child that never started or was killed.
    if (!running_) return true;
    // A zero timeout makes this a poll that returns at once.
    if (WaitForSingleObject(native_->process, 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(native_->process, &code);
    exit_code_ = static_cast<int>(code);
    CloseHandle(native_->process);
    running_ = false;
    return true;
}

std::optional<ChildHoldings> ChildProcess::holdings() const { return std::nullopt; }

void ChildProcess::kill() {
    close_input();
    if (!running_) return;
    TerminateProcess(native_->process, 9);
    // TerminateProcess only begins the termination, so wait until the process is really gone
    // before returning.
    WaitForSingleObject(native_->process, INFINITE);
    CloseHandle(native_->process);
    running_ = false;
}

} // namespace korvel1::test
