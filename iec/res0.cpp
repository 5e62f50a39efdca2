// Res0: the resource RES0 with its task TASK0 and the program instance.
#include "korvel1.h"

extern "C" {
KORVEL1_API IEC_BOOL TASK0;
KORVEL1_API KORVEL1 RES0__INSTANCE0;

KORVEL1_API void RES0_init__(void) {
    TASK0 = 0;
    KORVEL1_init__(&RES0__INSTANCE0, 0);
}

// The task is due on every tick; the tick value has no other effect.
KORVEL1_API void RES0_run__(uint32_t) {
    TASK0 = 1;
    KORVEL1_body__(&RES0__INSTANCE0);
}
}
