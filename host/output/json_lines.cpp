/*
 * Turns frames and notes into JSON objects, one to a line, on a C stream. A frame yields an object
 * only for a variable whose value or forced state differs from its entry in last_, which is then
 * replaced; a note yields one object with fields chosen by its kind. Lines may wait in the
 * stream's buffer until on_pause flushes it. write_summary takes no lock and shares the stream
 * with the consumer thread, so it has to come after the last frame and note.
 */
#include "output/json_lines.h"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "driver/log_reader.h"
#include "os/terminal.h"
#include "values/catalogue.h"
#include "values/value_holds.h"

namespace korvel1::host {

namespace {

using nlohmann::json;

// BOOL as true/false, TIME as a count of ns, the numbers as numbers; a
// type without a number stays text.
json typed_value(const RawValue &value) {
    if (value.type_code == kBoolCode) return truth(value);
    if (value.type_code == kTimeCode) return time_ns(value);
    const std::string plain = format_plain(value);
    char *end = nullptr;
    const long long number = std::strtoll(plain.c_str(), &end, 10);
    // The whole text has to be a number: "42" becomes 42, while "12:30" stops at the colon and
    // stays a string.
    if (end != plain.c_str() && *end == '\0') return number;
    return plain;
}

// Milliseconds with the microseconds as decimals; the nanoseconds below
// them are dropped.
double milliseconds(int64_t time_ns) {
    // The integer division drops the rest before the conversion: 1234567 ns gives 1234 us, then
    // 1.234 ms.
    const int64_t whole_us = time_ns / 1000;
    return static_cast<double>(whole_us) / 1000.0;
}

json nanoseconds(uint64_t min, uint64_t mean, uint64_t max) {
    return {{"min", min}, {"mean", mean}, {"max", max}};
}

json cycles_object(const CycleFigures &f) {
    json cycles = {
        {"run", f.run}, {"seen", f.seen}, {"measured", f.measured}, {"starts", f.starts}};
    // Without a measurement lost is null, since 0 would claim that no cycle was lost, and the
    // timing keys are left out.
    if (!f.measured) {
        cycles["lost"] = nullptr;
        return cycles;
    }
    cycles["lost"] = f.lost;
    cycles["period_ns"] = nanoseconds(f.period_min_ns, f.period_mean_ns, f.period_max_ns);
    cycles["jitter_max_ns"] = f.jitter_max_ns;
    cycles["lateness_ns"] = {
        {"p50", f.lateness_p50_ns}, {"p99", f.lateness_p99_ns}, {"max", f.lateness_max_ns}};
    cycles["work_ns"] = nanoseconds(f.work_min_ns, f.work_mean_ns, f.work_max_ns);
    cycles["armed_period_ns"] = f.armed_period_ns;
    return cycles;
}

// A hold event: the variable, its value as in a change object, when and by whom.
void add_hold(json &object, const Note &note) {
    const HoldFacts &h = note.hold;
    object["time_ms"] = milliseconds(h.time_ns);
    object["tick"] = note.tick;
    object["name"] = catalogue()[h.variable].name;
    object["value"] = typed_value(h.value);
    object["text"] = format_value(h.value);
    object["by"] = h.by;
    switch (note.kind) {
    case NoteKind::Force:
        // The key stays even without an earlier value, so a reader finds null instead of a missing
        // field.
        object["before"] = h.before ? typed_value(*h.before) : json(nullptr);
        break;
    case NoteKind::Release:
        object["restore"] = h.restore;
        object["restored"] = h.restored;
        if (!h.set_by.empty()) object["set_by"] = h.set_by;
        break;
    case NoteKind::Write:
        object["cycles"] = h.cycles;
        object["exact"] = h.exact;
        break;
    default:
        break;
    }
}

json capture_object(const CaptureFacts &c) {
    json object = {{"state", c.state}};
    // A reader looks at state first: "none" comes alone, and the trigger and window keys come only
    // with "triggered" or "written".
    if (c.state == "none") return object;
    object["condition"] = c.condition;
    object["file"] = c.file;
    object["pre_ms"] = c.pre_ms;
    object["post_ms"] = c.post_ms;
    if (c.state == "triggered" || c.state == "written") {
        object["trigger_tick"] = c.trigger_tick;
        object["trigger_ms"] = milliseconds(c.trigger_ns);
        object["fills"] = c.fills;
        object["from_ms"] = milliseconds(c.first_ns);
        object["to_ms"] = milliseconds(c.last_ns);
        object["missing"] = c.missing;
    }
    return object;
}

// An answer of several lines as a list, a line each.
json lines_of(const std::string &text) {
    json lines = json::array();
    // For "a\nb" (size 3) the first pass cuts at 1 and goes on at 2; the second finds no newline,
    // cuts at 3 and sets start to 4, which ends the loop. As start may equal the size, an empty
    // text gives one empty line and a final newline gives an empty last one.
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace

void JsonLines::write(const std::string &line) {
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
}

void JsonLines::on_frame(const Frame &frame) {
    const std::vector<uint32_t> &indices = frame.indices();
    for (size_t n = 0; n < indices.size() && n < frame.values.size(); ++n) {
        const uint32_t index = indices[n];
        const bool forced = frame.is_forced(index);
        const auto it = last_.find(index);
        // The forced state counts as well as the value: forcing a variable to the value it already
        // has still gives a line, and so does its release. A variable seen for the first time has
        // no entry and is written.
        if (it != last_.end() && it->second.first == frame.values[n] && it->second.second == forced)
            continue;
        last_[index] = {frame.values[n], forced};
        json change = {{"type", "change"},
                       {"time_ms", milliseconds(frame.time_ns)},
                       {"tick", frame.tick},
                       {"name", catalogue()[index].name},
                       {"value", typed_value(frame.values[n])},
                       {"text", format_value(frame.values[n])},
                       {"forced", forced}};
        // is_forced and forced_by have to agree, because at() throws for an index that has no
        // entry.
        if (forced) change["forced_by"] = frame.layout->forced_by.at(index).name();
        // The indent of -1 keeps the object free of line breaks, and a newline inside a string is
        // escaped, so one object stays one line.
        write(change.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

void JsonLines::on_note(const Note &note) {
    json object = {{"type", note_kind_name(note.kind)}};
    switch (note.kind) {
    case NoteKind::Log:
        object["level"] = note.level;
        object["level_name"] = level_name(note.level);
        object["number"] = note.number;
        object["tick"] = note.tick;
        // Split into whole seconds and the milliseconds left: 1234567 becomes 1234 and 567.
        object["time_of_day"] = local_time_of_day(
            note.time_of_day_ms / 1000, static_cast<uint32_t>(note.time_of_day_ms % 1000));
        object["message"] = note.message;
        break;
    case NoteKind::Expect:
        // An expect carries the fields of a step as well, so it runs on into the next case.
        object["held"] = note.held;
        [[fallthrough]];
    case NoteKind::Step:
        object["line"] = note.line;
        object["at_ms"] = note.at_ms;
        object["tick"] = note.tick;
        object["action"] = note.message;
        break;
    case NoteKind::Force:
    case NoteKind::Set:
    case NoteKind::Release:
    case NoteKind::Write:
        add_hold(object, note);
        // Written here and not at the end: add_hold has put the formatted value in "text", which
        // the common assignment below would replace with the note's own text.
        write(object.dump(-1, ' ', false, json::error_handler_t::replace));
        return;
    case NoteKind::Capture:
        // Merges the capture's keys into the object beside "type", so they are not nested as they
        // are in the summary.
        object.update(capture_object(note.capture));
        break;
    case NoteKind::Answer:
        object["command"] = note.message;
        object["error"] = note.text.starts_with("error: ");
        object["lines"] = lines_of(note.text);
        break;
    case NoteKind::Info:
    case NoteKind::Warning:
        break;
    }
    object["text"] = note.text;
    // Library log texts are bytes; anything that is not UTF-8 is replaced, never refused.
    write(object.dump(-1, ' ', false, json::error_handler_t::replace));
}

void JsonLines::write_summary(const RunSummary &summary) {
    json object = {{"type", "summary"},
                   {"exit_status", summary.status},
                   {"reason", summary.reason},
                   {"elapsed_ms", summary.elapsed_ms},
                   {"fills", summary.fills},
                   {"cycles", cycles_object(summary.cycles)},
                   {"mismatched_fills", summary.mismatched_fills}};
    // Made as an object from the start, so that a run without entries shows {} and not null.
    json dropped = json::object();
    for (const ConsumerLosses &loss : summary.dropped)
        dropped[loss.name] = {{"frames", loss.frames}, {"notes", loss.notes}};
    object["dropped"] = dropped;
    // A negative clock reading means there is none to report; the key is then left out.
    if (summary.first_fill_clock_ns >= 0)
        object["first_fill_clock_ns"] = summary.first_fill_clock_ns;
    object["retain_saves"] = {{"total", summary.retain_saves},
                              {"failed", summary.retain_saves_failed},
                              {"without_backup", summary.retain_saves_without_backup}};
    if (summary.scenario.played) {
        const ScenarioOutcome &s = summary.scenario;
        object["scenario"] = {{"file", s.file},
                              {"failed", s.failed},
                              {"finished", s.finished},
                              {"steps", s.steps},
                              {"steps_done", s.steps_done},
                              {"expects", s.expects},
                              {"expects_held", s.expects_held},
                              {"report", s.report}};
    }
    if (summary.capture) object["capture"] = capture_object(*summary.capture);
    for (const CounterGroup &group : summary.servers) {
        json counts = json::object();
        for (const auto &[name, count] : group.counts)
            counts[name] = count;
        // Each group sits at the top level under its own name, so a name equal to one of the keys
        // set above would replace that entry.
        object[group.name] = counts;
    }
    write(object.dump(-1, ' ', false, json::error_handler_t::replace));
    // Flushed here because this is the last object, with no further on_pause to rely on.
    std::fflush(out_);
}

} // namespace korvel1::host
