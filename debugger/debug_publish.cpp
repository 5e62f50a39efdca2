// Debug publishing, forcing and the retain traversals.
#include "korvel1.h"

extern "C" {
// Must stay equal to kDebugBufferCapacity, the summed type sizes of all 158 table entries.
KORVEL1_API uint8_t debug_buffer[332];

KORVEL1_API void DebugIterator(dbgvardsc_t *) {}
KORVEL1_API void RetainIterator(dbgvardsc_t *) {}
KORVEL1_API void RemindIterator(dbgvardsc_t *) {}
KORVEL1_API void ResetDebugVariablesIterator(dbgvardsc_t *) {}
KORVEL1_API void __init_debug(void) {}
KORVEL1_API void __publish_debug(void) {}
KORVEL1_API void __retrieve_debug(void) {}
KORVEL1_API void __cleanup_debug(void) {}
KORVEL1_API void RegisterDebugVariable(uint32_t, void *) {}
KORVEL1_API void ResetDebugVariables(void) {}
// Returns 1 and leaves all three outputs unwritten, so callers must test the result before reading
// them.
KORVEL1_API int GetDebugData(uint32_t *, uint32_t *, void **) { return 1; }
KORVEL1_API void FreeDebugData(void) {}
}
