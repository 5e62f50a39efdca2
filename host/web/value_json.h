// Variables and values as the web monitor's JSON carries them.
#pragma once

#include <nlohmann/json.hpp>

#include "collection/frame.h"
#include "values/catalogue.h"

namespace korvel1::host {

// "input", "output", "step latch", "internal", "block field".
const char *role_name(Role role);

// A value as one number: BOOL 0/1, TIME in ns, WORD 0..65535, SINT -128..127.
int64_t value_number(const RawValue &value);

// {"index", "name", "type", "role"} of one variable.
nlohmann::json variable_json(const Variable &variable);

// Who holds each held variable of a layout: {"8": "web", ...}.
nlohmann::json holders_json(const std::map<uint32_t, Holder> &holders);

} // namespace korvel1::host
