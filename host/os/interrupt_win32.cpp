#include "os/interrupt.h"

#include <windows.h>

namespace korvel1::host {

namespace {
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        raise_interrupt_flag();
        return TRUE;
    default:
        return FALSE;
    }
}
} // namespace

void install_interrupt_handler() { SetConsoleCtrlHandler(on_console_event, TRUE); }

} // namespace korvel1::host
