#include "values/value_holds.h"

namespace korvel1::host {

const char *setter_name(Setter setter) {
    switch (setter) {
    case Setter::CommandLine:
        return "command line";
    case Setter::Console:
        return "console";
    case Setter::Scenario:
        return "scenario";
    case Setter::Modbus:
        return "Modbus";
    case Setter::Web:
        return "web";
    }
    return "?";
}

void ValueHolds::force(uint32_t index, const RawValue &value, Setter by, HoldEffect &effect) {
    forces_[index] = {value, by};
    effect.writes.emplace_back(index, value);
}

void ValueHolds::set(uint32_t index, const RawValue &value, Setter by, HoldEffect &effect) {
    sets_[index] = {value, by};
    // Under a force the new value waits for the release.
    if (!forces_.count(index)) effect.writes.emplace_back(index, value);
}

bool ValueHolds::release(uint32_t index, HoldEffect &effect) {
    if (!forces_.count(index)) return false;
    drop_force(index, effect);
    return true;
}

void ValueHolds::release_all(HoldEffect &effect) {
    while (!forces_.empty())
        drop_force(forces_.begin()->first, effect);
}

void ValueHolds::drop_force(uint32_t index, HoldEffect &effect) {
    forces_.erase(index);
    const auto set = sets_.find(index);
    if (set != sets_.end())
        effect.writes.emplace_back(index, set->second.value);
    else
        effect.release_needed = true;
}

std::map<uint32_t, RawValue> ValueHolds::effective() const {
    std::map<uint32_t, RawValue> all;
    for (const auto &[index, hold] : sets_)
        all[index] = hold.value;
    for (const auto &[index, hold] : forces_)
        all[index] = hold.value;
    return all;
}

} // namespace korvel1::host
