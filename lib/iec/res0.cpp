// Res0: the resource RES0 with its task TASK0 and the program instance.
#include <atomic>

#include "korvel1.h"

namespace {
// Hosts may read TASK0 while the PLC thread writes it.
void set_task_flag(IEC_BOOL value) {
    std::atomic_ref<IEC_BOOL>(TASK0).store(value, std::memory_order_relaxed);
}
} // namespace

extern "C" {
KORVEL1_API IEC_BOOL TASK0;
KORVEL1_API KORVEL1 RES0__INSTANCE0;

KORVEL1_API void RES0_init__(void) {
    set_task_flag(0);
    KORVEL1_init__(&RES0__INSTANCE0, 0);
}

// The task is due on every tick; the tick value has no other effect.
KORVEL1_API void RES0_run__(uint32_t) {
    set_task_flag(1);
    KORVEL1_body__(&RES0__INSTANCE0);
}
}
