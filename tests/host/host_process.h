// Runs the korvel1-host executable as a child process in the current working
// directory: arguments, text on a stdin pipe, stdout and stderr captured into
// files, an interrupt (SIGINT, or CTRL_BREAK on Windows) on request. The
// child is always reaped; one that outlives its time is killed, so no test
// leaves a process behind. The only platform code of the host's tests.
#pragma once

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_paths.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

namespace korvel1::test {

// korvel1-host is built beside the library.
inline std::string host_program_path() {
    const std::string library = library_path();
    const std::string directory = library.substr(0, library.find_last_of("/\\"));
#ifdef _WIN32
    return directory + "/korvel1-host.exe";
#else
    return directory + "/korvel1-host";
#endif
}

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
    explicit HostProcess(const std::vector<std::string> &arguments) { start(arguments); }
    ~HostProcess() { kill(); }
    HostProcess(const HostProcess &) = delete;
    HostProcess &operator=(const HostProcess &) = delete;

    bool started() const { return running_; }

    // Writes to the child's stdin; close_input() ends it.
    void write_input(const std::string &text) {
#ifdef _WIN32
        DWORD written = 0;
        if (input_)
            WriteFile(input_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
#else
        if (input_ >= 0) {
            size_t done = 0;
            while (done < text.size()) {
                const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
        }
#endif
    }
    void close_input() {
#ifdef _WIN32
        if (input_) CloseHandle(input_);
        input_ = nullptr;
#else
        if (input_ >= 0) ::close(input_);
        input_ = -1;
#endif
    }

    // What the child has written to stdout so far.
    std::string output_so_far() const { return read_file(out_path_); }

    // Polls until output contains text; false after timeout or when the child ended.
    bool wait_for_output(const std::string &text, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (output_so_far().find(text) != std::string::npos) return true;
            if (has_exited()) return output_so_far().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // SIGINT / CTRL_BREAK; false when the platform refused.
    bool interrupt() {
        if (!running_) return false;
#ifdef _WIN32
        return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_) != 0;
#else
        return ::kill(pid_, SIGINT) == 0;
#endif
    }

    // Waits for the end (killing the child after timeout) and collects its output.
    HostResult finish(std::chrono::milliseconds timeout) {
        close_input();
        HostResult result;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!has_exited() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (running_) {
            result.timed_out = true;
            kill();
        }
        result.exit_code = exit_code_;
        result.out = read_file(out_path_);
        result.err = read_file(err_path_);
        return result;
    }

  private:
    bool has_exited() {
        if (!running_) return true;
#ifdef _WIN32
        if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return false;
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        exit_code_ = static_cast<int>(code);
        CloseHandle(process_);
#else
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done != pid_) return false;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
        running_ = false;
        return true;
    }

    void kill() {
        close_input();
        if (!running_) return;
#ifdef _WIN32
        TerminateProcess(process_, 99);
        WaitForSingleObject(process_, INFINITE);
        CloseHandle(process_);
#else
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
#endif
        running_ = false;
    }

#ifdef _WIN32
    static std::string quoted(const std::string &argument) {
        std::string out = "\"";
        for (char c : argument) {
            if (c == '"') out += '\\';
            out += c;
        }
        return out + "\"";
    }

    void start(const std::vector<std::string> &arguments) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE out =
            CreateFileA(out_path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        HANDLE err =
            CreateFileA(err_path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        HANDLE read_end = nullptr;
        CreatePipe(&read_end, &input_, &inherit, 0);
        SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
        std::string command = quoted(host_program_path());
        for (const std::string &a : arguments)
            command += " " + quoted(a);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = read_end;
        startup.hStdOutput = out;
        startup.hStdError = err;
        PROCESS_INFORMATION info{};
        // A process group of its own, so that CTRL_BREAK reaches the child only.
        if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE,
                           CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &info)) {
            CloseHandle(info.hThread);
            process_ = info.hProcess;
            pid_ = info.dwProcessId;
            running_ = true;
        }
        CloseHandle(read_end);
        CloseHandle(out);
        CloseHandle(err);
    }

    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
    HANDLE input_ = nullptr;
#else
    void start(const std::vector<std::string> &arguments) {
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0) return;
        fcntl(pipe_ends[1], F_SETFD, FD_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
        const std::string program = host_program_path();
        std::vector<std::string> words{program};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        running_ =
            posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_ends[0]);
        input_ = pipe_ends[1];
        // A child that ends early must not kill the test with SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
    }

    pid_t pid_ = 0;
    int input_ = -1;
#endif

    std::string out_path_ = "host-stdout.txt";
    std::string err_path_ = "host-stderr.txt";
    bool running_ = false;
    int exit_code_ = -1;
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

} // namespace korvel1::test
