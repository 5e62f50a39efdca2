// Ctrl-C (and, where the platform has them, SIGTERM / SIGHUP / console
// close): the handler only raises a flag that the main loop polls, so the
// PLC is always stopped on the control thread and the final cycle still
// saves; where the process ends when the handler returns, it waits for
// run_over().
// interrupt_posix.cpp and interrupt_win32.cpp install the handler (CMake
// builds one); interrupt.cpp holds the flag.
#pragma once

namespace korvel1::host {

void install_interrupt_handler();
bool interrupted();

// For the control thread once the run is over: the PLC stopped after its
// final cycle and the files are closed. A console that is closing ends the
// process as soon as its handler returns, so that handler waits for this.
void run_over();

// For the platform's handler only: raises the flag. Safe in a signal
// handler and on the console's handler thread.
void raise_interrupt_flag();

} // namespace korvel1::host
