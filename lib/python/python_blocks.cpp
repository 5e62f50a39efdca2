// The PYTHON_EVAL, PYTHON_POLL and PYTHON_GEAR function blocks. The first two
// are the request record of the Python queue with the EN/ENO rule around its
// block step; PYTHON_GEAR makes an embedded PYTHON_EVAL ask once every
// CYCLES calls while REQ is TRUE.
#include <cstdint>

#include "iec/cells.h"
#include "iec/standard_blocks.h"
#include "korvel1.h"
#include "python/request_queue.h"

namespace {

using namespace korvel1::iec;

constexpr IEC_STRING kEmptyString{};
constexpr IEC_BOOL kTrue = 1;
constexpr IEC_BOOL kFalse = 0;

void init_request_record(PYTHON_EVAL *data, IEC_BOOL retain) {
    init_cell(data->EN, kTrue, retain);
    init_cell(data->ENO, kTrue, retain);
    init_cell(data->REQ, kFalse, retain);
    init_cell(data->SCRIPT, kEmptyString, retain);
    init_cell(data->DONE, kFalse, retain);
    init_cell(data->ANSWER, kEmptyString, retain);
    korvel1::python::init_request_state(*data, retain);
    init_cell(data->EXCHANGE, kEmptyString, retain);
    init_cell(data->LATCHED_SCRIPT, kEmptyString, retain);
    // REQ_PREV starts FALSE, so a REQ that is already TRUE in the first call counts as a rising
    // edge and asks.
    init_cell(data->REQ_PREV, kFalse, retain);
    init_cell(data->PENDING, kFalse, retain);
}

// When enter_block refuses, the whole step is skipped: nothing is latched and an answer that has
// arrived stays uncollected until a later call. The queue keeps the address of the record, so the
// record must not move while its request is queued.
void run_request_block(PYTHON_EVAL *data, int poll) {
    if (!enter_block(*data)) return;
    __PythonEvalFB(poll, data);
}

// Operands of the typed functions travel as one 32-bit word each.
uint32_t word(IEC_UINT value) { return value; }
uint32_t word(const IEC_BOOL_CELL &cell) { return cell.value; }

} // namespace

extern "C" {

KORVEL1_API void PYTHON_EVAL_init__(PYTHON_EVAL *data, IEC_BOOL retain) {
    init_request_record(data, retain);
}

KORVEL1_API void PYTHON_EVAL_body__(PYTHON_EVAL *data) { run_request_block(data, 0); }

KORVEL1_API void PYTHON_POLL_init__(PYTHON_POLL *data, IEC_BOOL retain) {
    init_request_record(data, retain);
}

// With poll 1 a steady REQ asks again and again, and PENDING drops on queuing, so the next script
// can be latched while the host still works on the last one.
KORVEL1_API void PYTHON_POLL_body__(PYTHON_POLL *data) { run_request_block(data, 1); }

KORVEL1_API void PYTHON_GEAR_init__(PYTHON_GEAR *data, IEC_BOOL retain) {
    init_cell(data->EN, kTrue, retain);
    init_cell(data->ENO, kTrue, retain);
    init_cell(data->CYCLES, IEC_UINT{0}, retain);
    init_cell(data->REQ, kFalse, retain);
    init_cell(data->SCRIPT, kEmptyString, retain);
    init_cell(data->DONE, kFalse, retain);
    init_cell(data->ANSWER, kEmptyString, retain);
    PYTHON_EVAL_init__(&data->EVAL_BLOCK, retain);
    init_cell(data->CYCLE_COUNT, IEC_UINT{0}, retain);
    init_cell(data->NEXT_COUNT, IEC_UINT{0}, retain);
    init_cell(data->PERIOD_DUE, kFalse, retain);
    init_cell(data->COUNT_SEL, IEC_UINT{0}, retain);
    init_cell(data->FIRE, kFalse, retain);
}

KORVEL1_API void PYTHON_GEAR_body__(PYTHON_GEAR *data) {
    if (!enter_block(*data)) return;
    assign(data->NEXT_COUNT, ADD__UINT__UINT(kTrue, nullptr, 2, word(data->CYCLE_COUNT.value), 1u));
    // The count runs whether or not REQ is TRUE. With CYCLES 3, NEXT_COUNT goes 1, 2, 3; the third
    // call is due and puts CYCLE_COUNT back to 0.
    assign(data->PERIOD_DUE, EQ__BOOL__UINT(kTrue, nullptr, 2, word(data->CYCLES.value),
                                            word(data->NEXT_COUNT.value)));
    assign(data->COUNT_SEL, truth(data->PERIOD_DUE) ? IEC_UINT{0} : data->NEXT_COUNT.value);
    assign(data->CYCLE_COUNT, data->COUNT_SEL.value);
    assign(data->FIRE, AND__BOOL__BOOL(kTrue, nullptr, 2, word(data->PERIOD_DUE), word(data->REQ)));
    assign(data->EVAL_BLOCK.REQ, data->FIRE.value);
    assign(data->EVAL_BLOCK.SCRIPT, data->SCRIPT.value);
    // Called even when FIRE is FALSE: those calls reset the edge detection for the next FIRE and
    // collect an answer that comes cycles later. A FIRE during a pending request starts no second
    // one.
    PYTHON_EVAL_body__(&data->EVAL_BLOCK);
    // DONE falls again in the next call without FIRE, while ANSWER keeps its text until another
    // answer is collected.
    assign(data->DONE, data->EVAL_BLOCK.DONE.value);
    assign(data->ANSWER, data->EVAL_BLOCK.ANSWER.value);
}

} // extern "C"
