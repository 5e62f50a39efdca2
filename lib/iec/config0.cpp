// Config0: the configuration, its timing globals and its one resource.
#include "korvel1.h"

extern "C" {
KORVEL1_API uint64_t common_ticktime__ = 20000000; // 20 ms
KORVEL1_API uint32_t greatest_tick_count__ = 0;    // no wrap before 2^32

KORVEL1_API void config_init__(void) { RES0_init__(); }
KORVEL1_API void config_run__(uint32_t tick) { RES0_run__(tick); }
}
