// Ctrl-C (and, where the platform has them, SIGTERM / console close): the
// handler only raises a flag that the main loop polls, so the PLC is always
// stopped on the control thread and the final cycle still saves.
#pragma once

namespace korvel1::host {

void install_interrupt_handler();
bool interrupted();

} // namespace korvel1::host
