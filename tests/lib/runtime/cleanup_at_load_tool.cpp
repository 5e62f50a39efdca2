// A process that stops the library before anything ever started it: the
// clean-up must leave the Python bridge alone, since no start initialised
// it. Exits 0 when it did, 1 when the bridge was shut down and its script
// thread's signal raised anyway, 2 when the objects could not be made.
#include "korvel1.h"
#include "platform/platform.h"

namespace plat = korvel1::platform;

int main() {
    // The objects a start would have made, so that a clean-up that runs
    // anyway leaves a trace instead of failing on missing handles.
    debug_sem = plat::semaphore_create(1, 1);
    debug_wait_sem = plat::semaphore_create(0, 1);
    python_sem = plat::semaphore_create(1, 1);
    python_wait_sem = plat::semaphore_create(0, 1);
    if (!debug_sem || !debug_wait_sem || !python_sem || !python_wait_sem) return 2;
    __cleanup();
    return plat::wait_for(python_wait_sem, 0) == plat::kWaitObject0 ? 1 : 0;
}
