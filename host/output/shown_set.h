// A display that shows only some of the traced variables: the web monitor
// traces every variable for its page, while the terminal keeps showing
// what the run asked for. Frames are narrowed on the display's own thread.
#pragma once

#include <memory>
#include <set>

#include "output/display.h"

namespace korvel1::host {

std::unique_ptr<Display> show_only(std::unique_ptr<Display> display, std::set<uint32_t> shown);

} // namespace korvel1::host
