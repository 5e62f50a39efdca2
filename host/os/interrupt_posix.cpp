#include "os/interrupt.h"

#include <poll.h>

#include <csignal>

namespace korvel1::host {

namespace {
void on_signal(int) { raise_interrupt_flag(); }

// A pipe whose reader has gone reports POLLERR to its writer.
bool reader_gone(int fd) {
    struct pollfd probe {
        fd, POLLOUT, 0
    };
    return ::poll(&probe, 1, 0) == 1 && (probe.revents & (POLLERR | POLLHUP)) != 0;
}

// SIGPIPE from our own output (`| head`) ends the run as Ctrl-C does; one
// from a network peer that went away is none of the run's business.
void on_broken_pipe(int) {
    if (reader_gone(1) || reader_gone(2)) raise_interrupt_flag();
}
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
    // A closed terminal or a dropped ssh session: stop with the final cycle.
    sigaction(SIGHUP, &action, nullptr);
    action.sa_handler = on_broken_pipe;
    sigaction(SIGPIPE, &action, nullptr);
}

// A signal handler returns and the process goes on: nobody waits.
void run_over() {}

} // namespace korvel1::host
