// A change that a front end asks of the running PLC: a hold (force, set
// value, pulse, one-cycle write, release, release with restore), each with
// its holder, or a trace. Front ends only translate their commands into
// these; what a change does is the model of holds' (driver/holds.h), the
// same for every front end.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "values/holder.h"
#include "values/values.h"

namespace korvel1::host {

// Force and Set hold a value (see ValueHolds); Release ends a force only.
// Write holds its value for one cycle (see WriteOnce); the Restore kinds
// release and put back the value from before the force. Pulse forces a
// BOOL TRUE for a while and then undoes only what it did itself.
enum class ChangeKind {
    Force,
    Release,
    ReleaseAll,
    Trace,
    Untrace,
    Set,
    Write,
    ReleaseRestore,
    ReleaseAllRestore,
    Pulse
};

struct Change {
    Change(ChangeKind change_kind = ChangeKind::Trace, uint32_t variable = 0,
           const RawValue &held = {}, Holder holder = {})
        : kind(change_kind), index(variable), value(held), by(std::move(holder)) {}

    ChangeKind kind = ChangeKind::Trace;
    uint32_t index = 0;
    RawValue value;                 // Force, Set, Write
    Holder by;                      // Force, Set, Write, Pulse
    int64_t length_ns = 0;          // Pulse
    std::optional<int64_t> from_ns; // Pulse: when its length counts from, on the run's
                                    // clock; empty: from the fill it goes in at

    static Change force(uint32_t index, const RawValue &value, const Holder &by) {
        return {ChangeKind::Force, index, value, by};
    }
    static Change set(uint32_t index, const RawValue &value, const Holder &by) {
        return {ChangeKind::Set, index, value, by};
    }
    static Change write(uint32_t index, const RawValue &value, const Holder &by) {
        return {ChangeKind::Write, index, value, by};
    }
    static Change pulse(uint32_t index, int64_t length_ms, const Holder &by,
                        std::optional<int64_t> from_ns = std::nullopt) {
        Change c(ChangeKind::Pulse, index, {}, by);
        c.length_ns = length_ms * 1000000;
        c.from_ns = from_ns;
        return c;
    }
    static Change release(uint32_t index, bool restore = false) {
        return {restore ? ChangeKind::ReleaseRestore : ChangeKind::Release, index};
    }
    static Change release_all(bool restore = false) {
        return {restore ? ChangeKind::ReleaseAllRestore : ChangeKind::ReleaseAll};
    }
    static Change trace(uint32_t index) { return {ChangeKind::Trace, index}; }
    static Change untrace(uint32_t index) { return {ChangeKind::Untrace, index}; }
};

} // namespace korvel1::host
