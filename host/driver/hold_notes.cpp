/*
 * Builds the notes that tell what happened to a variable's hold, each with a printed sentence and
 * the same facts in separate fields. The force, set, release and write notes share one helper for
 * the common facts and then add their own. Nothing here changes a hold: the functions read the
 * state they are given, so what a note says depends on when the caller asks for it.
 */
#include "driver/hold_notes.h"

#include "values/catalogue.h"

namespace korvel1::host {

namespace {

Note hold_event(NoteKind kind, uint32_t index, const RawValue &value, const Holder &by,
                const HoldStamp &at) {
    Note note(kind);
    note.tick = at.tick;
    note.hold.variable = index;
    note.hold.time_ns = at.time_ns;
    note.hold.value = value;
    note.hold.by = by.name();
    return note;
}

// The index is not checked here, so callers must pass one that lies within the catalogue.
const std::string &name_of(uint32_t index) { return catalogue()[index].name; }

} // namespace

Note force_note(uint32_t index, const Hold &hold, const HoldStamp &at) {
    Note note = hold_event(NoteKind::Force, index, hold.value, hold.by, at);
    // The replaced value goes into the facts only; the printed text does not mention it.
    note.hold.before = hold.before;
    note.text = name_of(index) + " forced to " + format_value(hold.value) + " by " + note.hold.by;
    return note;
}

Note set_note(uint32_t index, const Hold &hold, const HoldStamp &at) {
    Note note = hold_event(NoteKind::Set, index, hold.value, hold.by, at);
    note.text = name_of(index) + " set to " + format_value(hold.value) + " over " + note.hold.by;
    return note;
}

Note release_note(const ValueHolds &holds, uint32_t index, bool restore, const HoldStamp &at) {
    const Hold &force = holds.forces().at(index);
    // Decides where the variable ends up. A set value wins even when restore was asked for, then
    // comes the value from before the force, and otherwise the forced value stays. With 5 forced
    // over 2 and a set value of 7, the result is 7; without the set value it is 2 with restore and
    // 5 without.
    const auto set = holds.sets().find(index);
    // What ValueHolds::release leaves the variable at.
    RawValue left = force.value;
    std::string how = "keeps " + format_value(force.value);
    bool restored = false;
    if (set != holds.sets().end()) {
        left = set->second.value;
        how = "back to its value set over " + std::string(set->second.by.name()) + ", " +
              format_value(left);
    } else if (restore && force.before) {
        left = *force.before;
        restored = true;
        how = "back to " + format_value(left);
    }
    // The holder named is the one who made the force, not whoever asked for the release.
    Note note = hold_event(NoteKind::Release, index, left, force.by, at);
    note.hold.restore = restore;
    note.hold.restored = restored;
    if (set != holds.sets().end()) note.hold.set_by = set->second.by.name();
    note.text = "released " + name_of(index) + " (forced by " + note.hold.by + "), " + how;
    return note;
}

// The outcome belongs to the whole batch of writes that ended together, so each write's note
// carries the same cycle count.
Note write_note(const OneCycleWrite &write, const WriteOutcome &outcome, const HoldStamp &at) {
    Note note = hold_event(NoteKind::Write, write.index, write.value, write.by, at);
    note.hold.cycles = outcome.cycles;
    note.hold.exact = outcome.exact();
    note.text = "wrote " + name_of(write.index) + "=" + format_value(write.value) + " by " +
                note.hold.by + " for " + std::to_string(outcome.cycles) + " cycle" +
                (outcome.cycles == 1 ? "" : "s");
    return note;
}

// One warning covers the whole batch, with the variable names joined by spaces. Two full cycles
// and a started third read "2 cycles and part of one more".
Note late_write_note(const WriteOutcome &outcome) {
    std::string names;
    for (const OneCycleWrite &w : outcome.writes)
        names += (names.empty() ? "" : " ") + name_of(w.index);
    return warning_note("warning: write " + names + ": the value stood for " +
                        std::to_string(outcome.cycles) + " cycles" +
                        (outcome.partial_cycle ? " and part of one more" : "") +
                        ", not one (the host was late)");
}

} // namespace korvel1::host
