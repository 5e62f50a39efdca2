// A helper executable started as a child process and killed without
// warning: SIGKILL on POSIX, TerminateProcess on Windows. The only platform
// code of the retain tests. A child is always reaped; one still running when
// its owner goes away is killed first, so no test leaves a process behind.
#pragma once

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

namespace korvel1::test {

#ifdef _WIN32
// Process starts under wine cost from a tenth of a second to seconds.
inline constexpr int kMostKills = 150;
#else
inline constexpr int kMostKills = 300;
#endif

class ChildProcess {
  public:
    // Starts path without arguments in the current working directory.
    explicit ChildProcess(const std::string &path) { start(path); }
    ~ChildProcess() { kill(); }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return running_; }

    // True once the child has ended by itself (it is then reaped).
    bool exited() {
        if (!running_) return true;
#ifdef _WIN32
        if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return false;
        CloseHandle(process_);
#else
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
#endif
        running_ = false;
        return true;
    }

    // Ends the child at once, wherever it is, and waits until it is gone.
    void kill() {
        if (!running_) return;
#ifdef _WIN32
        TerminateProcess(process_, 9);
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

  private:
    void start(const std::string &path) {
#ifdef _WIN32
        std::string command = "\"" + path + "\"";
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &info))
            return;
        CloseHandle(info.hThread);
        process_ = info.hProcess;
#else
        std::string program = path;
        char *argv[] = {program.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) return;
#endif
        running_ = true;
    }

    bool running_ = false;
#ifdef _WIN32
    HANDLE process_ = nullptr;
#else
    pid_t pid_ = -1;
#endif
};

} // namespace korvel1::test
