// The KORVEL1 program: a fixed-logic sequence controller.
#include "korvel1.h"

extern "C" {
KORVEL1_API void KORVEL1_init__(KORVEL1 *, IEC_BOOL) {}
KORVEL1_API void KORVEL1_body__(KORVEL1 *) {}
}
