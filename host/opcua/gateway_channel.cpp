/*
 * Turns the host's state into JSON lines for the OPC UA gateway and turns the gateway's lines back
 * into plain structs. hello_line gives the variables in catalogue order, and FillEncoder::line
 * later refers to them by index alone, so the hello has to go out before the first fill. A write
 * comes in through read_gateway_line, is checked by judge_write, and goes back as an answer_line
 * with the resulting status. The encoder's record of sent values is the only state kept between
 * calls.
 */
#include "opcua/gateway_channel.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "korvel1_version.h"
#include "web/value_json.h"

namespace korvel1::host {

namespace {

using Json = nlohmann::json;

// The cycle figures as variables: a count, or a duration in ns.
struct FigureRow {
    const char *name;
    bool duration;
    const char *description;
    uint64_t CycleFigures::*field;
};

// hello_line and figures_line both walk this table, so a new row appears in both under the same
// name.
constexpr FigureRow kFigures[] = {
    {"CyclesRun", false, "cycles run since the PLC started", &CycleFigures::run},
    {"FillsSeen", false, "fills of values the host received", &CycleFigures::seen},
    {"CyclesLost", false, "cycles lost: expiries while a cycle still ran", &CycleFigures::lost},
    {"PeriodMin", true, "shortest period between cycle starts", &CycleFigures::period_min_ns},
    {"PeriodMean", true, "mean period between cycle starts", &CycleFigures::period_mean_ns},
    {"PeriodMax", true, "longest period between cycle starts", &CycleFigures::period_max_ns},
    {"JitterMax", true, "largest deviation of a period from the armed one",
     &CycleFigures::jitter_max_ns},
    {"LatenessP99", true, "99th percentile of a cycle start's lateness",
     &CycleFigures::lateness_p99_ns},
    {"LatenessMax", true, "largest lateness of a cycle start", &CycleFigures::lateness_max_ns},
    {"WorkMean", true, "mean time a cycle's work takes", &CycleFigures::work_mean_ns},
    {"WorkMax", true, "longest time a cycle's work took", &CycleFigures::work_max_ns},
};

// A missing key, a negative number, a fraction or another JSON type all give 0, so the caller
// cannot tell these from a sent 0.
uint64_t number_field(const Json &object, const char *key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_unsigned()) return 0;
    return found->get<uint64_t>();
}

std::string string_field(const Json &object, const char *key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// The channel's number for a variable of the type: BOOL 0/1, WORD, SINT, TIME in ns.
std::optional<RawValue> raw_from_number(uint32_t type_code, double number) {
    // Has to come before the casts below, since converting NaN or an out-of-range double to an
    // integer is undefined. A fraction such as 1.5 is refused, not rounded.
    if (!std::isfinite(number) || number != std::floor(number)) return std::nullopt;
    RawValue raw{type_code, {}};
    switch (type_code) {
    case kBoolCode:
        if (number != 0 && number != 1) return std::nullopt;
        raw.bytes[0] = static_cast<uint8_t>(number);
        return raw;
    case kWordCode: {
        if (number < 0 || number > 65535) return std::nullopt;
        const auto word = static_cast<uint16_t>(number);
        // Low byte first: 258 (0x0102) is stored as 2, then 1.
        raw.bytes[0] = static_cast<uint8_t>(word & 0xff);
        raw.bytes[1] = static_cast<uint8_t>(word >> 8);
        return raw;
    }
    case kSintCode:
        if (number < -128 || number > 127) return std::nullopt;
        // The step through int8_t keeps negative numbers defined: -1 becomes the byte 0xff.
        raw.bytes[0] = static_cast<uint8_t>(static_cast<int8_t>(number));
        return raw;
    case kTimeCode:
        // The limit lies below 2^53, so the double still holds each whole nanosecond exactly and
        // the cast to int64_t cannot overflow.
        if (std::fabs(number) > 9.0e15) return std::nullopt;
        return time_from_ns(static_cast<int64_t>(number));
    default:
        return std::nullopt;
    }
}

} // namespace

Holder opcua_holder() { return Holder("opcua"); }

std::string variable_description(const Variable &variable) {
    return std::string(role_name(variable.role)) + " " + variable.name + ", " +
           type_name(variable.type_code);
}

std::string hello_line(uint64_t period_ns) {
    Json variables = Json::array();
    for (const Variable &v : catalogue())
        variables.push_back({{"name", v.name},
                             {"type", type_name(v.type_code)},
                             {"role", role_name(v.role)},
                             {"description", variable_description(v)}});
    Json figures = Json::array();
    for (const FigureRow &row : kFigures) {
        Json figure = {{"name", row.name}, {"description", row.description}};
        if (row.duration) figure["unit"] = "ns";
        figures.push_back(figure);
    }
    const Json hello = {{"type", "hello"},
                        {"product", "Korvel1"},
                        {"version", KORVEL1_VERSION_STRING},
                        {"period_ms", static_cast<double>(period_ns) / 1e6},
                        {"variables", variables},
                        {"figures", figures}};
    // dump() without an indent writes no line breaks and escapes those inside strings, so the
    // added newline is the only one and ends the message.
    return hello.dump() + "\n";
}

std::string FillEncoder::line(const Frame &frame, double wall_ms_at_zero) {
    Json values = Json::array();
    const std::vector<uint32_t> &indices = frame.indices();
    for (size_t n = 0; n < indices.size() && n < frame.values.size(); ++n) {
        const uint32_t index = indices[n];
        // An entry that is still empty equals no value, so a variable's first value after
        // construction or forget() is always sent.
        if (index >= sent_.size() || sent_[index] == frame.values[n]) continue;
        // Recorded as sent before the caller writes the line. If that write fails, the values are
        // not repeated until forget() is called.
        sent_[index] = frame.values[n];
        // Forms a two-element array, [index, number], because the first element is not a string.
        values.push_back({index, value_number(frame.values[n])});
    }
    if (values.empty()) return {};
    // With the run's zero at 1000 ms, a fill at 2500000 ns is stamped 1002.5 ms.
    const double time_ms = wall_ms_at_zero + static_cast<double>(frame.time_ns) / 1e6;
    const Json fill = {{"type", "fill"}, {"time_ms", time_ms}, {"values", values}};
    return fill.dump() + "\n";
}

std::string figures_line(const CycleFigures &figures) {
    Json values = Json::object();
    for (const FigureRow &row : kFigures)
        values[row.name] = figures.*(row.field);
    return Json{{"type", "figures"}, {"values", values}}.dump() + "\n";
}

GatewayMessage read_gateway_line(const std::string &line) {
    GatewayMessage m;
    // The false turns exceptions off: text that is not JSON comes back as a discarded value, and
    // the whole line is then kept as Text. An object with an unknown type stays Other.
    const Json json = Json::parse(line, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("type")) {
        m.kind = GatewayMessage::Kind::Text;
        m.text = line;
        return m;
    }
    const std::string type = string_field(json, "type");
    if (type == "ready") {
        m.kind = GatewayMessage::Kind::Ready;
        m.endpoint = string_field(json, "endpoint");
        m.security = string_field(json, "security");
        m.namespace_index = static_cast<int>(number_field(json, "namespace"));
    } else if (type == "write") {
        m.kind = GatewayMessage::Kind::Write;
        m.id = number_field(json, "id");
        m.name = string_field(json, "name");
        const auto value = json.find("value");
        // A missing or non-numeric value, JSON true included, becomes NaN, which raw_from_number
        // refuses. A default of 0 would instead be written to the input.
        m.value = value != json.end() && value->is_number() ? value->get<double>() : NAN;
    } else if (type == "counters") {
        m.kind = GatewayMessage::Kind::Counters;
        m.counters.sessions = number_field(json, "sessions");
        m.counters.sessions_total = number_field(json, "sessions_total");
        m.counters.sessions_rejected = number_field(json, "sessions_rejected");
        m.counters.requests_rejected = number_field(json, "requests_rejected");
    }
    return m;
}

// The first check that fails sets the status: name, role, writes enabled, then value. A write to a
// variable that is no input therefore gets BadNotWritable even while writes are off. The change is
// set only together with Good, so callers can test it alone.
WriteVerdict judge_write(const std::string &name, double value, bool writes_enabled) {
    WriteVerdict verdict;
    const std::optional<uint32_t> index = find_variable(name);
    // Names only: the gateway's NodeIds are names, never the numbers find_variable also takes.
    if (!index || catalogue()[*index].name != name) {
        verdict.status = "BadNodeIdUnknown";
        return verdict;
    }
    const Variable &variable = catalogue()[*index];
    if (variable.role != Role::Input) {
        verdict.status = "BadNotWritable";
        return verdict;
    }
    if (!writes_enabled) {
        verdict.status = "BadUserAccessDenied";
        return verdict;
    }
    const std::optional<RawValue> raw = raw_from_number(variable.type_code, value);
    if (!raw) {
        verdict.status = "BadOutOfRange";
        return verdict;
    }
    verdict.change = Change::set(*index, *raw, opcua_holder());
    verdict.status = "Good";
    return verdict;
}

// Carries the write's own id back, which ties the answer to its request.
std::string answer_line(uint64_t id, const std::string &status) {
    return Json{{"type", "answer"}, {"id", id}, {"status", status}}.dump() + "\n";
}

} // namespace korvel1::host
