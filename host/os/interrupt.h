// Ctrl-C (and, where the platform has them, SIGTERM / console close): the
// handler only raises a flag that the main loop polls, so the PLC is always
// stopped on the control thread and the final cycle still saves.
// interrupt_posix.cpp and interrupt_win32.cpp install the handler (CMake
// builds one); interrupt.cpp holds the flag.
#pragma once

namespace korvel1::host {

void install_interrupt_handler();
bool interrupted();

// For the platform's handler only: raises the flag. Safe in a signal
// handler and on the console's handler thread.
void raise_interrupt_flag();

} // namespace korvel1::host
