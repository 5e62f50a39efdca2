/*
 * Applies changes to three stores: lasting holds, running pulses and one-cycle writes. Forces and
 * releases, including those a pulse makes, pass through the same private methods, so they leave
 * their notes in the same way. What the library must be told gathers in effect_ and what people
 * are told in notes_, until the caller takes each of them.
 */
#include "driver/holds.h"

#include <algorithm>
#include <utility>

#include "driver/hold_notes.h"
#include "values/catalogue.h"

namespace korvel1::host {

namespace {

// An index beyond the catalogue counts as not BOOL, so a pulse on it is ignored.
bool is_bool(uint32_t index) {
    return index < catalogue().size() && catalogue()[index].type_code == kBoolCode;
}

} // namespace

void Holds::apply(const Change &change, const HoldStamp &at, const Reader &read) {
    switch (change.kind) {
    case ChangeKind::Force:
        // A force made during a pulse wins: the pulse's end leaves it alone.
        pulses_.erase(change.index);
        force(change.index, change.value, change.by, at, read);
        break;
    case ChangeKind::Set:
        set(change, at);
        break;
    case ChangeKind::Write:
        // No note yet: it is made in finish_writes, once the number of cycles is known.
        writes_.add({change.index, change.value, change.by});
        break;
    case ChangeKind::Pulse:
        start_pulse(change, at, read);
        break;
    case ChangeKind::Release:
    case ChangeKind::ReleaseRestore:
        // The pulse goes first, or its end would later put back the force it covered or write
        // FALSE to a variable already released.
        pulses_.erase(change.index);
        release(change.index, change.kind == ChangeKind::ReleaseRestore, at);
        break;
    case ChangeKind::ReleaseAll:
    case ChangeKind::ReleaseAllRestore:
        pulses_.clear();
        // Each release takes its entry out of the forces, so the loop starts again from the first
        // one instead of keeping an iterator.
        while (!held_.forces().empty())
            release(held_.forces().begin()->first, change.kind == ChangeKind::ReleaseAllRestore,
                    at);
        break;
    case ChangeKind::Trace:
    case ChangeKind::Untrace:
        break;
    }
}

void Holds::force(uint32_t index, const RawValue &value, const Holder &by, const HoldStamp &at,
                  const Reader &read) {
    // What the force replaces, read before anything of this batch is written.
    std::optional<RawValue> before;
    // Only a first force reads the value; under an existing force the reading would not show what
    // stood there before forcing began.
    if (read && !held_.forces().count(index)) before = read(index);
    held_.force(index, value, by, effect_, at, before);
    notes_.push_back(force_note(index, held_.forces().at(index), at));
}

void Holds::set(const Change &change, const HoldStamp &at) {
    // A peer that writes the same value again and again changes nothing.
    const auto held = held_.sets().find(change.index);
    // Compared before the new value goes in. A repeat by the same holder still reaches held_, and
    // only its note is dropped.
    const bool same = held != held_.sets().end() && held->second.value == change.value &&
                      held->second.by == change.by;
    held_.set(change.index, change.value, change.by, effect_, at);
    if (!same) notes_.push_back(set_note(change.index, held_.sets().at(change.index), at));
}

void Holds::release(uint32_t index, bool restore, const HoldStamp &at) {
    // Releasing a variable that is not forced does nothing and leaves no note; release_note below
    // relies on the entry being there.
    if (!held_.forces().count(index)) return;
    notes_.push_back(release_note(held_, index, restore, at));
    held_.release(index, effect_, restore);
}

void Holds::start_pulse(const Change &change, const HoldStamp &at, const Reader &read) {
    if (!is_bool(change.index)) return;
    // With a length of 200 ms, a pulse going in at 1000 ms ends at 1200 ms; if its length counts
    // from 950 ms, it ends at 1150 ms.
    const int64_t end_ns = change.from_ns.value_or(at.time_ns) + change.length_ns;
    const auto running = pulses_.find(change.index);
    if (running != pulses_.end()) {
        // The running pulse keeps its holder and the force it covered; only its end can move, and
        // only later.
        running->second.end_ns = std::max(running->second.end_ns, end_ns);
        return;
    }
    Pulse pulse{change.by, end_ns, std::nullopt};
    const auto forced = held_.forces().find(change.index);
    // Copied before the call to force below, which replaces this entry.
    if (forced != held_.forces().end()) pulse.covered = forced->second;
    pulses_.emplace(change.index, std::move(pulse));
    force(change.index, boolean_value(true), change.by, at, read);
}

void Holds::end_pulses(const HoldStamp &at) {
    for (auto it = pulses_.begin(); it != pulses_.end();) {
        if (it->second.end_ns > at.time_ns) {
            ++it;
            continue;
        }
        // Moved out before the erase destroys the entry, since end_pulse still needs its holder
        // and covered force.
        const Pulse pulse = std::move(it->second);
        const uint32_t index = it->first;
        it = pulses_.erase(it);
        end_pulse(index, pulse, at);
    }
}

void Holds::end_pulse(uint32_t index, const Pulse &pulse, const HoldStamp &at) {
    if (pulse.covered) {
        // The covered hold returns with its own holder and earlier value, and is noted as a force
        // at this fill.
        held_.put_back(index, *pulse.covered, effect_);
        notes_.push_back(force_note(index, *pulse.covered, at));
        return;
    }
    // FALSE, then released: the release keeps it, or a set value takes over.
    force(index, boolean_value(false), pulse.by, at, {});
    // Without restore, because restoring would bring back the value from before the pulse instead
    // of FALSE.
    release(index, false, at);
}

void Holds::finish_writes(uint32_t tick_after, const HoldStamp &at) {
    const WriteOutcome outcome = writes_.finish(tick_after);
    for (const OneCycleWrite &write : outcome.writes)
        notes_.push_back(write_note(write, outcome, at));
    if (!outcome.exact()) notes_.push_back(late_write_note(outcome));
}

// Hands over what has gathered and leaves an empty effect behind, so nothing is told to the
// library twice; take_notes does the same with the notes.
HoldEffect Holds::take_effect() { return std::exchange(effect_, {}); }

std::vector<Note> Holds::take_notes() { return std::exchange(notes_, {}); }

} // namespace korvel1::host
