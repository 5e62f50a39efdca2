// The standard function blocks and functions the application uses: R_TRIG,
// TON, LE_TIME, ADD__UINT__UINT, EQ__BOOL__UINT, AND__BOOL__BOOL. Internal to
// the resource; not exported.
//
// Sections: TIME arithmetic; the extensible-operand functions; R_TRIG; TON.
//
// Everything here runs on the PLC thread only. Every store into a cell goes
// through assign(), so a field forced by the host keeps its forced value;
// every operand is read from its cell when it is used, so a forced input
// takes part with its forced value.
#include "iec/standard_blocks.h"

#include <cstdarg>
#include <cstdint>

#include "iec/cells.h"

namespace korvel1::iec {

namespace {

constexpr int32_t kNanosPerSecond = 1000000000;

// Signed 32-bit arithmetic that wraps instead of overflowing: the host may
// force any TIME value, and a wrapped result is still a defined one.
int32_t wrapping_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

int32_t wrapping_sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Two corrections, each at most once and in this order. Both bounds are
// strict, so a nanosecond field of exactly one second is kept as it is.
IecTime normalise(IecTime t) {
    if (t.tv_nsec < -kNanosPerSecond || (t.tv_sec > 0 && t.tv_nsec < 0)) {
        t.tv_sec = wrapping_sub(t.tv_sec, 1);
        t.tv_nsec = wrapping_add(t.tv_nsec, kNanosPerSecond);
    }
    if (t.tv_nsec > kNanosPerSecond || (t.tv_sec < 0 && t.tv_nsec > 0)) {
        t.tv_sec = wrapping_add(t.tv_sec, 1);
        t.tv_nsec = wrapping_sub(t.tv_nsec, kNanosPerSecond);
    }
    return t;
}

// a <= b, seconds first, each difference taken with wrap-around.
bool time_le(IecTime a, IecTime b) {
    if (a.tv_sec != b.tv_sec) return wrapping_sub(a.tv_sec, b.tv_sec) < 0;
    return wrapping_sub(a.tv_nsec, b.tv_nsec) <= 0;
}

// ENO reports whether the function does its work; answers EN.
bool enable(IEC_BOOL EN, IEC_BOOL *ENO) {
    if (ENO != nullptr) *ENO = EN ? 1 : 0;
    return EN != 0;
}

// Only the low 16 bits of the count word count.
uint32_t operand_count(uint32_t count_word) { return count_word & 0xFFFFu; }

// BOOL and UINT operands each arrive in one 32-bit word; a BOOL's meaning is
// its low byte, a UINT's its low 16 bits.
bool next_bool(va_list &operands) { return (va_arg(operands, uint32_t) & 0xFFu) != 0; }
IEC_UINT next_uint(va_list &operands) { return static_cast<IEC_UINT>(va_arg(operands, uint32_t)); }

} // namespace

// ---- TIME arithmetic ------------------------------------------------------------

IecTime time_add(IecTime a, IecTime b) {
    return normalise({wrapping_add(a.tv_sec, b.tv_sec), wrapping_add(a.tv_nsec, b.tv_nsec)});
}

IecTime time_sub(IecTime a, IecTime b) {
    return normalise({wrapping_sub(a.tv_sec, b.tv_sec), wrapping_sub(a.tv_nsec, b.tv_nsec)});
}

// ---- The extensible-operand functions ---------------------------------------------
// A disabled call reads no operand. A call with no operand at all reads none
// either and answers the operation's neutral value (TRUE for the comparisons
// and for AND, 0 for ADD) instead of a word that the caller never passed.

IEC_BOOL LE_TIME(IEC_BOOL EN, IEC_BOOL *ENO, uint32_t count, ...) {
    if (!enable(EN, ENO)) return 0;
    if (operand_count(count) < 2) return 1;
    va_list operands;
    va_start(operands, count);
    IecTime previous = va_arg(operands, IecTime);
    bool ordered = true;
    for (uint32_t i = 1; i < operand_count(count) && ordered; ++i) {
        const IecTime next = va_arg(operands, IecTime);
        ordered = time_le(previous, next);
        previous = next;
    }
    va_end(operands);
    return ordered ? 1 : 0;
}

IEC_UINT ADD__UINT__UINT(IEC_BOOL EN, IEC_BOOL *ENO, uint32_t count, ...) {
    if (!enable(EN, ENO)) return 0;
    va_list operands;
    va_start(operands, count);
    IEC_UINT sum = 0;
    for (uint32_t i = 0; i < operand_count(count); ++i)
        sum = static_cast<IEC_UINT>(sum + next_uint(operands));
    va_end(operands);
    return sum;
}

IEC_BOOL EQ__BOOL__UINT(IEC_BOOL EN, IEC_BOOL *ENO, uint32_t count, ...) {
    if (!enable(EN, ENO)) return 0;
    if (operand_count(count) < 2) return 1;
    va_list operands;
    va_start(operands, count);
    const IEC_UINT first = next_uint(operands);
    bool equal = true;
    for (uint32_t i = 1; i < operand_count(count) && equal; ++i)
        equal = next_uint(operands) == first;
    va_end(operands);
    return equal ? 1 : 0;
}

// A single operand comes back as passed; a conjunction of two or more is 0 or 1.
IEC_BOOL AND__BOOL__BOOL(IEC_BOOL EN, IEC_BOOL *ENO, uint32_t count, ...) {
    if (!enable(EN, ENO)) return 0;
    if (operand_count(count) == 0) return 1;
    va_list operands;
    va_start(operands, count);
    const uint32_t first = va_arg(operands, uint32_t);
    IEC_BOOL result = static_cast<IEC_BOOL>(first);
    if (operand_count(count) > 1) {
        bool all = (first & 0xFFu) != 0;
        for (uint32_t i = 1; i < operand_count(count) && all; ++i)
            all = next_bool(operands);
        result = all ? 1 : 0;
    }
    va_end(operands);
    return result;
}

// ---- R_TRIG ---------------------------------------------------------------------------

void R_TRIG_init__(R_TRIG *data, IEC_BOOL retain) {
    init_cell(data->EN, 1, retain);
    init_cell(data->ENO, 1, retain);
    init_cell(data->CLK, 0, retain);
    init_cell(data->Q, 0, retain);
    // The edge memory is retained by declaration: after a restart a CLK that
    // is still TRUE must not produce a second pulse.
    init_cell(data->M, 0, 1);
}

void R_TRIG_body__(R_TRIG *data) {
    if (!enter_block(*data)) return;
    assign(data->Q, truth(data->CLK) && !truth(data->M));
    assign(data->M, data->CLK.value);
}

// ---- TON --------------------------------------------------------------------------------

namespace {

enum TonState : IEC_SINT { kIdle = 0, kTiming = 1, kElapsed = 2 };

constexpr IecTime kZeroTime{0, 0};

// STATE is only compared with idle and timing: any other value, forced by the
// host, behaves as elapsed.
void ton_advance(TON *data) {
    const bool in = truth(data->IN);
    if (data->STATE.value == kIdle && !truth(data->PREV_IN) && in) {
        assign(data->STATE, kTiming);
        assign(data->Q, false);
        assign(data->START_TIME, data->CURRENT_TIME.value);
    } else if (!in) {
        assign(data->ET, kZeroTime);
        assign(data->Q, false);
        assign(data->STATE, kIdle);
    } else if (data->STATE.value == kTiming) {
        const IecTime due = time_add(data->START_TIME.value, data->PT.value);
        if (LE_TIME(1, nullptr, 2, due, data->CURRENT_TIME.value)) {
            assign(data->STATE, kElapsed);
            assign(data->Q, true);
            assign(data->ET, data->PT.value);
        } else {
            assign(data->ET, time_sub(data->CURRENT_TIME.value, data->START_TIME.value));
        }
    }
}

} // namespace

void TON_init__(TON *data, IEC_BOOL retain) {
    init_cell(data->EN, 1, retain);
    init_cell(data->ENO, 1, retain);
    init_cell(data->IN, 0, retain);
    init_cell(data->PT, kZeroTime, retain);
    init_cell(data->Q, 0, retain);
    init_cell(data->ET, kZeroTime, retain);
    init_cell(data->STATE, kIdle, retain);
    init_cell(data->PREV_IN, 0, retain);
    init_cell(data->CURRENT_TIME, kZeroTime, retain);
    init_cell(data->START_TIME, kZeroTime, retain);
}

// A disabled execution freezes the timer while __CURRENT_TIME goes on, so a
// timer re-enabled while timing compares against the whole interval since
// START_TIME.
void TON_body__(TON *data) {
    if (!enter_block(*data)) return;
    // The cycle engine writes __CURRENT_TIME on this same thread before the
    // program runs, so a plain read sees this cycle's stamp.
    assign(data->CURRENT_TIME, __CURRENT_TIME);
    ton_advance(data);
    assign(data->PREV_IN, data->IN.value);
}

} // namespace korvel1::iec
