// The condition that starts a triggered capture, and the capture's window:
//   NAME=VALUE    the variable has the value
//   NAME!=VALUE   the variable has another value
//   rise NAME     a BOOL went from FALSE to TRUE between two fills
//   fall NAME     a BOOL went from TRUE to FALSE between two fills
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "values/values.h"

namespace korvel1::host {

enum class TriggerKind { Equal, NotEqual, Rise, Fall };

struct TriggerCondition {
    TriggerKind kind = TriggerKind::Equal;
    uint32_t index = 0;
    RawValue value; // Equal, NotEqual

    // As it is written: "rise STEP5", "OUTW0!=0".
    std::string text() const;
    // previous: the variable in the fill before (null for the first fill
    // that carries it, which can show no edge).
    bool holds(const RawValue *previous, const RawValue &current) const;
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
    std::string vcd_path;
};

// The console's form: COND [--pre TIME] [--post TIME] --vcd FILE, the words
// of COND before the first option. false with error when they do not fit.
bool parse_capture_words(const std::vector<std::string> &words, CaptureSettings &settings,
                         std::string &error);

} // namespace korvel1::host
