#include "os/interrupt.h"

#include <csignal>

namespace korvel1::host {

namespace {
void on_signal(int) { raise_interrupt_flag(); }
} // namespace

void install_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // Restart interrupted reads: the console's input thread must not see
    // a spurious end of input; the main loop notices the flag by polling.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace korvel1::host
