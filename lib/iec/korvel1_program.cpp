// The KORVEL1 program: a fixed-logic sequence controller.
//
// Sections: initialisation; the body (mode and start/stop latches, the step
// chain, the switching of OUT06, the outputs, the inhibit latch, the blinker,
// the indicators).
//
// The body is one statement per row of the program, in the program's order
// (a block's call with its inputs is one row): each row sees what the rows
// before it assigned in this execution and, for everything else, what the
// previous execution left. Computed BOOLs are stored as 0 or 1; a row that
// copies a single variable copies its byte unchanged, so a forced byte of 2 in an input reaches the
// output as 2. Every store goes through assign(), which skips a cell that the host forced.
#include "iec/cells.h"
#include "iec/korvel1_layout.h"
#include "iec/standard_blocks.h"
#include "korvel1.h"

namespace korvel1::iec {
namespace {

constexpr IecTime kStepDelay{0, 299999999};
constexpr IecTime kBlinkPeriod{0, 500000000};

template <typename... Cells> void init_zero(IEC_BOOL retain, Cells &...cells) {
    (init_cell(cells, 0, retain), ...);
}

void init_program(KORVEL1 &p, IEC_BOOL retain) {
    init_zero(retain, p.IN00, p.IN01, p.IN02, p.IN03, p.IN04, p.IN05, p.IN06, p.IN07, p.IN08,
              p.IN09, p.IN10, p.IN11, p.IN12, p.IN13);
    init_zero(retain, p.OUT00, p.OUT01, p.OUT02, p.OUT03, p.OUT04, p.OUT05, p.OUT06, p.OUT07,
              p.OUT08, p.OUT09);
    init_zero(retain, p.INW0, p.INW1, p.OUTW0, p.OUTW1);
    init_zero(retain, p.NOT_IN04, p.NOT_IN05, p.NOT_IN06, p.NOT_IN07, p.READY, p.SEQ_MODE,
              p.OUT06_RESET, p.OUT06_SET, p.CYCLE_ON, p.IN12_RELEASED, p.STOP_PENDING, p.T0_DONE,
              p.STEP1, p.STEP2, p.T2_DONE, p.STEP3, p.STEP4, p.STEP5, p.T4_DONE, p.STEP6, p.STEP7,
              p.STEP8, p.INHIBIT_CLEAR, p.INHIBIT, p.INHIBIT_LATCH, p.BLINK_PULSE, p.BLINK_RESET,
              p.BLINK);
    for (TON *timer : {&p.TON0, &p.TON1, &p.TON2, &p.TON3, &p.TON4, &p.TON5})
        TON_init__(timer, retain);
    for (R_TRIG *edge : {&p.R_TRIG0, &p.R_TRIG1, &p.R_TRIG2, &p.R_TRIG3, &p.R_TRIG4, &p.R_TRIG5,
                         &p.R_TRIG6, &p.R_TRIG7})
        R_TRIG_init__(edge, retain);
    init_zero(retain, p.TMPW0, p.TMPW1);
}

// A BOOL cell as the program reads it: any non-zero byte is TRUE.
bool on(const IEC_BOOL_CELL &cell) { return truth(cell); }

// A call of a block is one row with its inputs: each input is assigned as a
// row of its own would be (a computed BOOL as 0 or 1, a copied cell's byte
// unchanged), then the block runs.
template <typename In> void call_timer(TON &timer, const In &in, const IecTime &preset) {
    assign(timer.IN, in);
    assign(timer.PT, preset);
    TON_body__(&timer);
}

template <typename Clk> void call_edge(R_TRIG &edge, const Clk &clk) {
    assign(edge.CLK, clk);
    R_TRIG_body__(&edge);
}

// A step of the chain: held once entered, until the step named is active;
// every step drops when the cycle ends.
bool step_held(const KORVEL1 &p, const IEC_BOOL_CELL &step, const IEC_BOOL_CELL &until,
               bool entered) {
    return on(p.CYCLE_ON) && !on(until) && (entered || on(step));
}

void run_program(KORVEL1 &p) {
    // ---- Inverted inputs, mode and start/stop latches
    assign(p.NOT_IN04, !on(p.IN04));
    assign(p.NOT_IN05, !on(p.IN05));
    assign(p.NOT_IN06, !on(p.IN06));
    assign(p.NOT_IN07, !on(p.IN07));
    assign(p.READY,
           !on(p.OUT00) && !on(p.OUT02) && !on(p.OUT06) && on(p.NOT_IN05) && on(p.NOT_IN07));
    assign(p.SEQ_MODE, on(p.IN13) || (on(p.SEQ_MODE) && on(p.CYCLE_ON) && !on(p.READY)));
    call_edge(p.R_TRIG0, p.IN12.value);
    assign(p.CYCLE_ON, on(p.IN08) && !on(p.INHIBIT) && on(p.SEQ_MODE) &&
                           ((on(p.READY) && on(p.R_TRIG0.Q) && !on(p.STOP_PENDING)) ||
                            (on(p.CYCLE_ON) && !(on(p.STOP_PENDING) && on(p.READY)))));
    assign(p.IN12_RELEASED, on(p.CYCLE_ON) && (!on(p.IN12) || on(p.IN12_RELEASED)));
    call_edge(p.R_TRIG1, p.IN12.value);
    assign(p.STOP_PENDING,
           on(p.CYCLE_ON) && (on(p.STOP_PENDING) || (on(p.IN12_RELEASED) && on(p.R_TRIG1.Q))));

    // ---- The step chain
    call_timer(p.TON0, on(p.IN09) && !on(p.IN10) && on(p.READY) && on(p.CYCLE_ON) && !on(p.STEP1),
               kStepDelay);
    assign(p.T0_DONE, p.TON0.Q.value);
    call_edge(p.R_TRIG2, p.T0_DONE.value);
    assign(p.STEP1, step_held(p, p.STEP1, p.STEP8, on(p.R_TRIG2.Q)));
    call_edge(p.R_TRIG3, p.STEP1.value);
    assign(p.STEP2, step_held(p, p.STEP2, p.STEP3, on(p.R_TRIG3.Q)));
    call_timer(p.TON2, on(p.NOT_IN06) && on(p.STEP2), kStepDelay);
    assign(p.T2_DONE, p.TON2.Q.value);
    call_timer(p.TON3, p.T2_DONE.value, kStepDelay);
    assign(p.STEP3, step_held(p, p.STEP3, p.STEP4, on(p.TON3.Q)));
    assign(p.STEP4, step_held(p, p.STEP4, p.STEP5, on(p.NOT_IN07) && on(p.STEP3)));
    assign(p.STEP5, step_held(p, p.STEP5, p.STEP6, on(p.NOT_IN04) && on(p.STEP4)));
    call_timer(p.TON4, on(p.NOT_IN06) && on(p.STEP5), kStepDelay);
    assign(p.T4_DONE, p.TON4.Q.value);
    call_timer(p.TON5, p.T4_DONE.value, kStepDelay);
    assign(p.STEP6, step_held(p, p.STEP6, p.STEP7, on(p.TON5.Q)));
    assign(p.STEP7, step_held(p, p.STEP7, p.STEP8, on(p.NOT_IN07) && on(p.STEP6)));
    assign(p.STEP8,
           on(p.CYCLE_ON) && on(p.STEP1) && (on(p.STEP8) || (on(p.NOT_IN05) && on(p.STEP7))));

    // ---- Switching OUT06: set and reset edges
    call_edge(p.R_TRIG4, p.IN11.value);
    call_edge(p.R_TRIG5, on(p.IN08) && !on(p.OUT06) && !on(p.INHIBIT) &&
                             (on(p.SEQ_MODE) ? on(p.T2_DONE) : on(p.R_TRIG4.Q)));
    assign(p.OUT06_SET, p.R_TRIG5.Q.value);
    call_edge(p.R_TRIG6, p.IN11.value);
    call_edge(p.R_TRIG7, on(p.IN08) && on(p.OUT06) && !on(p.INHIBIT) &&
                             (on(p.SEQ_MODE) ? on(p.T4_DONE) : on(p.R_TRIG6.Q)));
    assign(p.OUT06_RESET, p.R_TRIG7.Q.value);
    assign(p.OUT06, !on(p.OUT06_RESET) && (on(p.OUT06_SET) || on(p.OUT06)));

    // ---- Outputs, each interlocked by its companion's previous value
    assign(p.OUT00, on(p.IN08) && !on(p.INHIBIT) &&
                        !(on(p.OUT01) ? on(p.NOT_IN04) : on(p.NOT_IN05)) &&
                        (on(p.SEQ_MODE) ? (on(p.STEP4) || on(p.STEP7)) : on(p.IN00)));
    assign(p.OUT01, on(p.SEQ_MODE) ? on(p.STEP4) : on(p.IN02));
    assign(p.TMPW0, p.INW0.value);
    assign(p.OUTW0, p.TMPW0.value);
    assign(p.OUT02, on(p.IN08) && !on(p.INHIBIT) &&
                        !(on(p.OUT03) ? on(p.NOT_IN06) : on(p.NOT_IN07)) &&
                        (on(p.SEQ_MODE) ? (on(p.STEP2) || on(p.STEP3) || on(p.STEP5) || on(p.STEP6))
                                        : on(p.IN01)));
    assign(p.OUT03, on(p.SEQ_MODE) ? (on(p.STEP2) || on(p.STEP5)) : on(p.IN03));
    assign(p.TMPW1, p.INW1.value);
    assign(p.OUTW1, p.TMPW1.value);

    // ---- Inhibit latch
    assign(p.INHIBIT_CLEAR, on(p.IN12) && !on(p.SEQ_MODE));
    assign(p.INHIBIT_LATCH,
           !on(p.INHIBIT_CLEAR) && (on(p.INHIBIT_LATCH) || (!on(p.IN10) && on(p.T4_DONE))));
    assign(p.INHIBIT, p.INHIBIT_LATCH.value);

    // ---- Blinker
    call_timer(p.TON1, !on(p.BLINK_PULSE), kBlinkPeriod);
    assign(p.BLINK_PULSE, p.TON1.Q.value);
    assign(p.BLINK_RESET, on(p.BLINK_PULSE) && on(p.BLINK));
    assign(p.BLINK, !on(p.BLINK_RESET) && (on(p.BLINK) || on(p.BLINK_PULSE)));

    // ---- Indicators
    assign(p.OUT07, p.READY.value);
    assign(p.OUT04, p.IN09.value);
    assign(p.OUT05, p.IN10.value);
    assign(p.OUT08, on(p.STOP_PENDING) ? on(p.BLINK) : on(p.CYCLE_ON));
    assign(p.OUT09, on(p.INHIBIT) && on(p.BLINK));
}

} // namespace
} // namespace korvel1::iec

extern "C" {

KORVEL1_API void KORVEL1_init__(KORVEL1 *data, IEC_BOOL retain) {
    korvel1::iec::init_program(*data, retain);
}

KORVEL1_API void KORVEL1_body__(KORVEL1 *data) { korvel1::iec::run_program(*data); }
}
