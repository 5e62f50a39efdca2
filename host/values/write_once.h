// Writes that last one cycle: `write NAME=VALUE` goes into the library as a
// force and is released at the next fill, so the program runs exactly one
// cycle with the value and may overwrite it from the next cycle on. Forces
// and set values are left alone; when the write ends, they are registered
// again with the rest.
//
// Whether it was exactly one cycle is judged from the tick: the write is
// registered while the host holds fill N, and the tick read right after
// must still be N (no cycle started meanwhile); it is released at the next
// fill, and the tick read right after the release must be one more than at
// the registration. Anything else means the host came late and the value
// stood for more cycles; the outcome says how many.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "values/value_holds.h"
#include "values/values.h"

namespace korvel1::host {

struct OneCycleWrite {
    uint32_t index = 0;
    RawValue value;
    Holder by;
};

// How a batch of writes went: cycles that started with the value in place
// (exactly one when all went to plan), and whether the cycle in progress
// at the registration saw part of it too.
struct WriteOutcome {
    std::vector<OneCycleWrite> writes;
    uint32_t cycles = 0;
    bool partial_cycle = false;
    bool exact() const { return cycles == 1 && !partial_cycle; }
};

class WriteOnce {
  public:
    // A write to register with the next change (a later one of the same
    // variable replaces it).
    void add(const OneCycleWrite &write);
    // What add() queued, to register now; they count as armed from here.
    std::vector<OneCycleWrite> take_new();
    // After registering what take_new() answered: the fill's tick and the
    // library's tick read right after the registration.
    void armed(uint32_t fill_tick, uint32_t tick_after);

    // Writes registered at an earlier fill: they end at this one.
    bool due() const { return !armed_.empty(); }
    // The variables of armed and new writes (they are in the next fills).
    std::vector<uint32_t> variables() const;
    // Ends the armed writes; tick_after: the library's tick read right after
    // the release.
    WriteOutcome finish(uint32_t tick_after);
    // The PLC stopped: nothing is armed any more.
    void clear();

  private:
    std::map<uint32_t, OneCycleWrite> new_;
    std::map<uint32_t, OneCycleWrite> armed_;
    uint32_t armed_tick_ = 0;
    bool partial_ = false;
};

} // namespace korvel1::host
