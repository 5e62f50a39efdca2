// One PLC per working directory: the retain file, its backup and the trace
// files of a run live there, and a second PLC beside the first would
// overwrite them. The guard is an OS lock on kDirectoryLockFile, which the
// system drops when its holder ends however it ends (a crash, kill -9), so
// a dead holder never blocks the next start. The file itself stays: it is
// not the lock, and deleting it would let two processes lock two different
// files of the same name. It holds the holder's PID as text, for people
// and for the systems that cannot ask the lock who holds it.
// directory_lock_posix.cpp (fcntl) and directory_lock_win32.cpp (LockFileEx)
// are its two backends; CMake builds one.
#pragma once

#include <memory>
#include <string>

namespace korvel1::host {

inline constexpr const char *kDirectoryLockFile = "korvel1.lock";

class DirectoryLock {
  public:
    // Takes the lock of the working directory, or answers null with error
    // set: "another korvel1-host (PID 1234) runs the PLC of this directory
    // ...", or why the lock file could not be opened.
    static std::unique_ptr<DirectoryLock> take(std::string &error);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock &) = delete;
    DirectoryLock &operator=(const DirectoryLock &) = delete;

    struct Native; // the platform's handle

  private:
    explicit DirectoryLock(std::unique_ptr<Native> native);
    std::unique_ptr<Native> native_;
};

// The refusal for a directory whose lock another process holds; pid 0 when
// it could not be learnt.
std::string locked_directory_message(long pid);

} // namespace korvel1::host
