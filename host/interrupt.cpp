#include "interrupt.h"

#include <atomic>

#ifdef _WIN32
#  include <windows.h>
#else
#  include <csignal>
#endif

namespace korvel1::host {

namespace {
// Written by the handler (a signal handler or the console's handler
// thread), read by the main loop.
std::atomic<bool> interrupt_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free);
} // namespace

#ifdef _WIN32
namespace {
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        interrupt_flag.store(true, std::memory_order_relaxed);
        return TRUE;
    default: return FALSE;
    }
}
} // namespace

void install_interrupt_handler() { SetConsoleCtrlHandler(on_console_event, TRUE); }
#else
namespace {
void on_signal(int) { interrupt_flag.store(true, std::memory_order_relaxed); }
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
#endif

bool interrupted() { return interrupt_flag.load(std::memory_order_relaxed); }

} // namespace korvel1::host
