// The condition that starts a triggered capture, and the capture's window:
//   NAME=VALUE    the variable has the value
//   NAME!=VALUE   the variable has another value
//   rise NAME     a BOOL went from FALSE to TRUE between two fills
//   fall NAME     a BOOL went from TRUE to FALSE between two fills
// joined by `and` and `or`; `and` binds tighter:
//   rise STEP5 and OUT00=TRUE or OUTW0!=0
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "values/values.h"

namespace korvel1::host {

enum class TriggerKind { Equal, NotEqual, Rise, Fall };

// One comparison or edge of a condition.
struct TriggerTerm {
    TriggerKind kind = TriggerKind::Equal;
    uint32_t index = 0;
    RawValue value; // Equal, NotEqual

    // As it is written: "rise STEP5", "OUTW0!=0".
    std::string text() const;
    // previous: the variable in the fill before (null for the first fill
    // that carries it, which can show no edge).
    bool holds(const RawValue *previous, const RawValue &current) const;
};

// A variable's value in a fill, null when the fill does not carry it.
using ValueLookup = std::function<const RawValue *(uint32_t index)>;

// Terms joined by `or` of terms joined by `and`: it holds when every term
// of one alternative holds.
struct TriggerCondition {
    std::vector<std::vector<TriggerTerm>> alternatives;

    std::string text() const;
    // Every variable the condition reads, ascending, once each.
    std::vector<uint32_t> indices() const;
    // previous: the fill before (returns null for every variable before the
    // first fill).
    bool holds(const ValueLookup &previous, const ValueLookup &current) const;
};

struct ParsedTrigger {
    bool ok = false;
    TriggerCondition condition;
    std::string error;
};

ParsedTrigger parse_trigger(std::string_view text);

// What a capture writes: the fills from pre before the first one in which
// the condition holds to post after it.
struct CaptureSettings {
    TriggerCondition condition;
    int64_t pre_ms = 1000;
    int64_t post_ms = 1000;
    std::string vcd_path; // either file may be left out, not both
    std::string csv_path;
    // "a.vcd", "a.vcd and a.csv": the files, for messages.
    std::string files_text() const;
};

// The console's form: COND [--pre TIME] [--post TIME] [--vcd FILE] [--csv FILE],
// the words of COND before the first option. false with error when they do not fit.
bool parse_capture_words(const std::vector<std::string> &words, CaptureSettings &settings,
                         std::string &error);

} // namespace korvel1::host
