// The host synchronisation's internal interface: a pause that tests put
// into TryEnterDebugSection. The operations themselves are exports
// (korvel1.h).
#pragma once

namespace korvel1::testing {
// Called inside TryEnterDebugSection once it has found debugging on and
// before it tries the section, where a host switching debugging off races
// it; null to remove.
void set_debug_section_pause(void (*pause)());
} // namespace korvel1::testing
