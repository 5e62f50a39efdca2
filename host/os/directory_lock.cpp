/*
 * Words the refusal, naming the lock's holder by PID, or without a number when pid is 0 or less.
 */
#include "os/directory_lock.h"

namespace korvel1::host {

std::string locked_directory_message(long pid) {
    const std::string who =
        pid > 0 ? "another korvel1-host (PID " + std::to_string(pid) + ")" : "another korvel1-host";
    return who + " runs the PLC of this directory (it holds " + kDirectoryLockFile +
           "): one PLC per directory, since both would write the same retain file; stop that "
           "one or start this one in another directory";
}

} // namespace korvel1::host
