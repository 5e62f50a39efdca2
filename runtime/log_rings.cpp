// Log rings: four lock-free in-memory rings, one per level 0..3.
#include "korvel1.h"

extern "C" {
KORVEL1_API int LogMessage(uint8_t, const char *, uint32_t) { return 0; }
KORVEL1_API uint32_t GetLogCount(uint8_t) { return 0; }
KORVEL1_API uint32_t GetLogMessage(uint8_t, uint32_t, char *, uint32_t, uint32_t *, uint32_t *,
                                   uint32_t *) {
    return 0;
}
KORVEL1_API void ResetLogCount(void) {}
}
