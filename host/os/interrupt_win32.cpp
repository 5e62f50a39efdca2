#include "os/interrupt.h"

#include <windows.h>

namespace korvel1::host {

namespace {
// Set by the control thread when the run is over; waited for by the
// console's handler thread. Made before the handler is installed.
HANDLE run_over_event = nullptr;

// The system gives a closing console about 5 s, then ends the process
// anyway; the bound only keeps the handler from waiting forever where
// nothing ends it (a stop that hangs).
constexpr DWORD kCloseWaitMs = 10000;

// Runs on a thread the system starts. After Ctrl-C the process goes on and
// the main loop stops the PLC. A close, logoff or shutdown ends the process
// when the handler returns, so it returns only once the run is over: the
// final cycle has saved the retained values and the trace files are whole.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        raise_interrupt_flag();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        raise_interrupt_flag();
        if (run_over_event) WaitForSingleObject(run_over_event, kCloseWaitMs);
        return TRUE;
    default:
        return FALSE;
    }
}
} // namespace

void install_interrupt_handler() {
    if (!run_over_event) run_over_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void run_over() {
    if (run_over_event) SetEvent(run_over_event);
}

} // namespace korvel1::host
