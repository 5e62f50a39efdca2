// LockFileEx on one byte far beyond the file's text: Windows locks are
// mandatory, so the locked range must not cover the PID that a second
// process reads to name the holder. The lock belongs to the handle and ends
// with the process.
#include "os/directory_lock.h"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace korvel1::host {

struct DirectoryLock::Native {
    HANDLE file = INVALID_HANDLE_VALUE;
};

namespace {

constexpr DWORD kLockedByte = 1u << 30;

bool lock_byte(HANDLE file) {
    OVERLAPPED where{};
    where.Offset = kLockedByte;
    return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where) !=
           0;
}

void write_pid(HANDLE file) {
    const std::string text = std::to_string(GetCurrentProcessId()) + "\r\n";
    DWORD written = 0;
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    SetEndOfFile(file);
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// The PID in the file; a holder that has just taken the lock may not have
// written it yet, so a short while is given for it.
long written_pid(HANDLE file) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        char text[32] = {};
        DWORD read = 0;
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        if (ReadFile(file, text, sizeof text - 1, &read, nullptr) && read > 0) {
            const long pid = std::strtol(text, nullptr, 10);
            if (pid > 0) return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

std::string system_message(DWORD code) { return "system error " + std::to_string(code); }

} // namespace

DirectoryLock::DirectoryLock(std::unique_ptr<Native> native) : native_(std::move(native)) {}

DirectoryLock::~DirectoryLock() {
    if (native_->file != INVALID_HANDLE_VALUE) CloseHandle(native_->file);
}

std::unique_ptr<DirectoryLock> DirectoryLock::take(std::string &error) {
    const HANDLE file = CreateFileA(kDirectoryLockFile, GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = std::string("cannot open the lock file '") + kDirectoryLockFile +
                "' of this directory: " + system_message(GetLastError());
        return nullptr;
    }
    if (!lock_byte(file)) {
        const DWORD code = GetLastError();
        error =
            code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING
                ? locked_directory_message(written_pid(file))
                : std::string("cannot lock '") + kDirectoryLockFile + "': " + system_message(code);
        CloseHandle(file);
        return nullptr;
    }
    write_pid(file);
    auto native = std::make_unique<Native>();
    native->file = file;
    return std::unique_ptr<DirectoryLock>(new DirectoryLock(std::move(native)));
}

} // namespace korvel1::host
