// The debug variable table and its traversal.
#include "korvel1.h"

extern "C" {
KORVEL1_API uint32_t retain_size;

KORVEL1_API void __for_each_variable_do(void (*)(dbgvardsc_t *)) {}
KORVEL1_API void *UnpackVar(dbgvardsc_t *, void **real_out, uint8_t *flags_out) {
    *flags_out = 0;
    return *real_out;
}
KORVEL1_API void GetRetainSizeIterator(dbgvardsc_t *) {}
KORVEL1_API uint32_t GetRetainSize(void) { return 0; }
}
