// The standard function blocks and functions of the resource: internal to the
// library (hidden, not exported), shared by the program and the Python blocks.
//
// The four functions take the extensible-operand form of generated code:
// EN, an ENO pointer (may be null), the operand count in a 32-bit word of
// which the low 16 bits count, then the operands as variable arguments
// (BOOL and UINT one 32-bit word each, TIME a whole IecTime).
#pragma once

#include <cstdint>

#include "korvel1.h"

namespace korvel1::iec {

void R_TRIG_init__(R_TRIG *data, IEC_BOOL retain);
void R_TRIG_body__(R_TRIG *data);
void TON_init__(TON *data, IEC_BOOL retain);
void TON_body__(TON *data);

IEC_BOOL LE_TIME(IEC_BOOL EN, IEC_BOOL *ENO, uint32_t count, ...);
IEC_UINT ADD__UINT__UINT(IEC_BOOL EN, IEC_BOOL *ENO, uint32_t count, ...);
IEC_BOOL EQ__BOOL__UINT(IEC_BOOL EN, IEC_BOOL *ENO, uint32_t count, ...);
IEC_BOOL AND__BOOL__BOOL(IEC_BOOL EN, IEC_BOOL *ENO, uint32_t count, ...);

// TIME arithmetic as TON applies it: field by field in wrapping 32-bit
// arithmetic, then the two normalising corrections.
IecTime time_add(IecTime a, IecTime b);
IecTime time_sub(IecTime a, IecTime b);

} // namespace korvel1::iec
