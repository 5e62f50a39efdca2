/*
 * Maps variables, values and holders to JSON objects, names and plain integers; ValueHistory
 * compares and stores the same integers.
 */
#include "web/value_json.h"

#include <string>

namespace korvel1::host {

const char *role_name(Role role) {
    switch (role) {
    case Role::Input:
        return "input";
    case Role::Output:
        return "output";
    case Role::StepLatch:
        return "step latch";
    case Role::Internal:
        return "internal";
    case Role::BlockField:
        return "block field";
    }
    return "?";
}

int64_t value_number(const RawValue &value) {
    switch (value.type_code) {
    case kBoolCode:
        return truth(value) ? 1 : 0;
    case kTimeCode:
        return time_ns(value);
    case kWordCode:
        // Low byte first: bytes 34 and 12 hex give 1234 hex, 4660.
        return value.bytes[0] | value.bytes[1] << 8;
    case kSintCode:
        return static_cast<int8_t>(value.bytes[0]);
    default:
        return 0;
    }
}

nlohmann::json variable_json(const Variable &variable) {
    return {{"index", variable.index},
            {"name", variable.name},
            {"type", type_name(variable.type_code)},
            {"role", role_name(variable.role)}};
}

nlohmann::json holders_json(const std::map<uint32_t, Holder> &holders) {
    // Starting from an object makes an empty map come out as {} and not as null.
    nlohmann::json out = nlohmann::json::object();
    // JSON keys are strings, so the index is written as text.
    for (const auto &[index, by] : holders)
        out[std::to_string(index)] = by.name();
    return out;
}

} // namespace korvel1::host
