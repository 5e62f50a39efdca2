#include "values/value_holds.h"

namespace korvel1::host {

void ValueHolds::force(uint32_t index, const RawValue &value, const Holder &by, HoldEffect &effect,
                       const HoldStamp &since, const std::optional<RawValue> &before) {
    const auto held = forces_.find(index);
    if (held != forces_.end()) {
        held->second.value = value;
        held->second.by = by;
    } else {
        // Under a set value the variable was at that value before the force.
        const auto set = sets_.find(index);
        forces_[index] = {value, by, since, set != sets_.end() ? set->second.value : before};
    }
    effect.writes.emplace_back(index, value);
}

void ValueHolds::set(uint32_t index, const RawValue &value, const Holder &by, HoldEffect &effect,
                     const HoldStamp &since) {
    const auto held = sets_.find(index);
    sets_[index] = {value, by, held != sets_.end() ? held->second.since : since, std::nullopt};
    // Under a force the new value waits for the release.
    if (!forces_.count(index)) effect.writes.emplace_back(index, value);
}

bool ValueHolds::release(uint32_t index, HoldEffect &effect, bool restore) {
    if (!forces_.count(index)) return false;
    drop_force(index, effect, restore);
    return true;
}

void ValueHolds::put_back(uint32_t index, const Hold &force, HoldEffect &effect) {
    forces_[index] = force;
    effect.writes.emplace_back(index, force.value);
}

void ValueHolds::release_all(HoldEffect &effect, bool restore) {
    while (!forces_.empty())
        drop_force(forces_.begin()->first, effect, restore);
}

void ValueHolds::drop_force(uint32_t index, HoldEffect &effect, bool restore) {
    const std::optional<RawValue> before = forces_.at(index).before;
    forces_.erase(index);
    const auto set = sets_.find(index);
    if (set != sets_.end()) {
        effect.writes.emplace_back(index, set->second.value);
        return;
    }
    // The old value goes in as a write that the release ends at once: the
    // variable holds it, unforced, until the program assigns it.
    if (restore && before) effect.writes.emplace_back(index, *before);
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
