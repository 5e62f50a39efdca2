/*
 * Holds the one terminal mutex, constructed on the first call.
 */
#include "os/screen.h"

namespace korvel1::host {

std::mutex &terminal_mutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace korvel1::host
