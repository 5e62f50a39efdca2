// Who holds which variable at which value. Two kinds of hold, both carried
// into the library as a forced value:
//   - a force (command line, console, scenario) lasts until it is released;
//   - a set value (Modbus, web) is kept like a wired input: it stays until
//     it is set again, and no release removes it.
// A force wins over a set value while it lasts; when it is released, the
// set value takes over again.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "values/values.h"

namespace korvel1::host {

enum class Setter : uint8_t { CommandLine, Console, Scenario, Modbus, Web };

// "command line", "console", "scenario", "Modbus", "web".
const char *setter_name(Setter setter);

struct Hold {
    RawValue value;
    Setter by = Setter::Console;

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
    void force(uint32_t index, const RawValue &value, Setter by, HoldEffect &effect);
    void set(uint32_t index, const RawValue &value, Setter by, HoldEffect &effect);
    // Releases the force on index; a set value stays. false when it was not forced.
    bool release(uint32_t index, HoldEffect &effect);
    void release_all(HoldEffect &effect);

    const std::map<uint32_t, Hold> &forces() const { return forces_; }
    const std::map<uint32_t, Hold> &sets() const { return sets_; }
    // Every held variable with the value the library holds it at, ascending.
    std::map<uint32_t, RawValue> effective() const;

  private:
    void drop_force(uint32_t index, HoldEffect &effect);

    std::map<uint32_t, Hold> forces_;
    std::map<uint32_t, Hold> sets_;
};

} // namespace korvel1::host
