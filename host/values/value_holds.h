// Who holds which variable at which value. Two kinds of hold, both carried
// into the library as a forced value:
//   - a force (from any front end) lasts until it is released;
//   - a set value (a peer's wired value, as Modbus writes it) is kept like a
//     wired input: it stays until it is set again, and no release removes it.
// A force wins over a set value while it lasts; when it is released, the
// set value takes over again. Pulses and one-cycle writes are built on
// these two by the model of holds in driver/holds.h, which every front end
// goes through.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "values/holder.h"
#include "values/values.h"

namespace korvel1::host {

// When a hold began: the tick of the fill it was applied at and the run's
// time then, in ns.
struct HoldStamp {
    uint32_t tick = 0;
    int64_t time_ns = 0;

    bool operator==(const HoldStamp &) const = default;
};

struct Hold {
    RawValue value;
    Holder by;
    // A new value or holder keeps both: "since" is when the variable was
    // first held, "before" what it was then (for release --restore).
    HoldStamp since;
    std::optional<RawValue> before; // forces only; empty when it could not be read

    bool operator==(const Hold &) const = default;
};

// What the library must be told after a change: the values to write, in
// order, and whether variables left unheld need the library's release of
// all (it has no release of one).
struct HoldEffect {
    std::vector<std::pair<uint32_t, RawValue>> writes;
    bool release_needed = false;
};

class ValueHolds {
  public:
    // before: the variable's value just before this force, kept only when
    // the force is its first.
    void force(uint32_t index, const RawValue &value, const Holder &by, HoldEffect &effect,
               const HoldStamp &since = {}, const std::optional<RawValue> &before = std::nullopt);
    void set(uint32_t index, const RawValue &value, const Holder &by, HoldEffect &effect,
             const HoldStamp &since = {});
    // Releases the force on index; a set value stays. false when it was not
    // forced. restore: the variable gets back the value it had before the
    // force (when that is known and no set value takes over) instead of
    // keeping the forced one.
    bool release(uint32_t index, HoldEffect &effect, bool restore = false);
    void release_all(HoldEffect &effect, bool restore = false);
    // Puts back a force exactly as it was (value, holder, since, before):
    // the one a pulse went over, at the pulse's end.
    void put_back(uint32_t index, const Hold &force, HoldEffect &effect);

    const std::map<uint32_t, Hold> &forces() const { return forces_; }
    const std::map<uint32_t, Hold> &sets() const { return sets_; }
    // Every held variable with the value the library holds it at, ascending.
    std::map<uint32_t, RawValue> effective() const;

  private:
    void drop_force(uint32_t index, HoldEffect &effect, bool restore);

    std::map<uint32_t, Hold> forces_;
    std::map<uint32_t, Hold> sets_;
};

} // namespace korvel1::host
