// The one model of holds, which every front end goes through: what a force,
// a set value, a pulse, a one-cycle write, a release and a release with
// restore do to a variable, who holds it, when a pulse ends and what each
// change did (as notes). Front ends only turn their commands into Changes;
// the driver applies them here while it holds a fill and tells the library
// the resulting effect.
//
// Time is the caller's: every operation takes the fill it happens at (tick
// and the run's time), so the model runs the same in real and virtual time
// and its tests need no clock.
//
// Pulses: a pulse forces its BOOL TRUE and, at the first fill at or after
// its end, undoes only what it did itself: the force it went over comes
// back as it was, or the variable is written FALSE and released (an input
// keeps FALSE, a computed variable goes back to what the program assigns, a
// set value takes over). A pulse over a running pulse of the same variable
// lengthens it (never shortens it). A force or release made during a pulse
// ends the pulse's claim: the later hold wins and the pulse's end leaves it
// alone. A set value or a one-cycle write goes under or over the pulse as
// it would under any force.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "collection/note.h"
#include "driver/change.h"
#include "values/value_holds.h"
#include "values/write_once.h"

namespace korvel1::host {

// A pulse running on one variable.
struct Pulse {
    Holder by;
    int64_t end_ns = 0;          // on the run's clock
    std::optional<Hold> covered; // the force it went over, put back at its end

    bool operator==(const Pulse &) const = default;
};

class Holds {
  public:
    // A variable's value in the library now; empty when it cannot be read.
    using Reader = std::function<std::optional<RawValue>(uint32_t index)>;

    // One change at the fill `at`. read: for a force's first value before it
    // (release --restore); without it none is kept. Traces are no holds and
    // are left alone.
    void apply(const Change &change, const HoldStamp &at, const Reader &read = {});
    // Ends every pulse whose end is at or before at's time. Called at every
    // fill, before that fill's changes.
    void end_pulses(const HoldStamp &at);

    // What the library must be told since the last take, in order.
    HoldEffect take_effect();
    // What the changes did since the last take, as notes.
    std::vector<Note> take_notes();

    // The one-cycle writes on their way through the library (see WriteOnce):
    // the new ones to register now, then armed() with the ticks around it;
    // at the next fill they are due and finish_writes() ends them, with a
    // note each and a warning when one stood longer than a cycle.
    std::vector<OneCycleWrite> take_new_writes() { return writes_.take_new(); }
    void writes_armed(uint32_t fill_tick, uint32_t tick_after) {
        writes_.armed(fill_tick, tick_after);
    }
    bool writes_due() const { return writes_.due(); }
    void finish_writes(uint32_t tick_after, const HoldStamp &at);
    // The PLC stopped: a write armed at the last fill had its cycle in the
    // final one. Forces, set values and pulses stay for the next start.
    void stopped() { writes_.clear(); }

    // The lasting holds: forces (a pulse's among them) and set values.
    const ValueHolds &held() const { return held_; }
    const std::map<uint32_t, Pulse> &pulses() const { return pulses_; }
    // The variables of writes not yet ended (they are in the next fills).
    std::vector<uint32_t> write_variables() const { return writes_.variables(); }

  private:
    void force(uint32_t index, const RawValue &value, const Holder &by, const HoldStamp &at,
               const Reader &read);
    void set(const Change &change, const HoldStamp &at);
    void release(uint32_t index, bool restore, const HoldStamp &at);
    void start_pulse(const Change &change, const HoldStamp &at, const Reader &read);
    void end_pulse(uint32_t index, const Pulse &pulse, const HoldStamp &at);

    ValueHolds held_;
    WriteOnce writes_;
    std::map<uint32_t, Pulse> pulses_; // by variable: one pulse each at most
    HoldEffect effect_;
    std::vector<Note> notes_;
};

} // namespace korvel1::host
