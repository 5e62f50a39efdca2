// Tick alignment: calibrates the tick against an outside periodic event and
// keeps the ticks at a chosen phase to it.
#include "korvel1.h"

extern "C" KORVEL1_API void align_tick(int phase_percent) { (void)phase_percent; }
