// The LOGGER function block.
#include "korvel1.h"

extern "C" {
KORVEL1_API void LOGGER_init__(LOGGER *, IEC_BOOL) {}
KORVEL1_API void LOGGER_body__(LOGGER *) {}
}
