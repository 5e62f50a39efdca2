/*
 * Translates between the PLC's raw values and Sparkplug B protobuf payloads. Going out,
 * PayloadWriter collects metrics into one message and serialises it, with names, datatypes and
 * units of variables written only in births. Coming in, the two decoders check the size and every
 * metric, and answer either a complete command or a fault with a detail text. Both directions rely
 * on datatype_of for how a PLC type travels.
 */
#include "mqtt/sparkplug_payload.h"

#include <cstring>
#include <limits>

#include "sparkplug_b.pb.h"
#include "values/catalogue.h"

namespace korvel1::host {

namespace {

using Metric = sparkplug::Payload::Metric;

// A time is nanoseconds on the PLC's side and milliseconds in the payload.
constexpr int64_t kNsPerMs = 1000000;
// The library's TIME holds whole seconds in 32 bits.
constexpr int64_t kTimeLimitMs = int64_t{std::numeric_limits<int32_t>::max()} * 1000 + 999;
// No command of ours needs more; a longer list is refused before it is read.
constexpr int kMaxCommandMetrics = 256;

// Properties are two parallel lists, so the key and its value must be added together to share a
// position.
void add_unit(Metric &metric, const char *unit) {
    auto *properties = metric.mutable_properties();
    properties->add_keys("unit");
    auto *value = properties->add_values();
    value->set_type(static_cast<uint32_t>(Datatype::String));
    value->set_string_value(unit);
}

void set_variable_value(Metric &metric, const RawValue &raw) {
    switch (datatype_of(raw.type_code)) {
    case Datatype::Boolean:
        metric.set_boolean_value(truth(raw));
        break;
    // A value of -5 is the byte 0xFB and goes out as 4294967291, which is 0xFFFFFFFB.
    case Datatype::Int8:
        // Sparkplug carries the small signed types as 32-bit two's complement.
        metric.set_int_value(
            static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(raw.bytes[0]))));
        break;
    case Datatype::Int64:
        // The division drops any part below a millisecond: 1999999 ns goes out as 1.
        metric.set_long_value(static_cast<uint64_t>(time_ns(raw) / kNsPerMs));
        break;
    default:
        // The low byte comes first: the bytes 0x34 and 0x12 make 0x1234, or 4660. A type that uses
        // only one byte relies on the other being zero.
        metric.set_int_value(static_cast<uint32_t>(raw.bytes[0] | raw.bytes[1] << 8));
        break;
    }
}

// Starts from a fresh command, so writes decoded before the fault are not passed on.
DecodedCommand fault(CommandFault kind, std::string detail) {
    DecodedCommand command;
    command.fault = kind;
    command.detail = std::move(detail);
    return command;
}

std::string metric_label(const Metric &metric) {
    if (metric.has_name()) return "'" + metric.name() + "'";
    if (metric.has_alias()) return "alias " + std::to_string(metric.alias());
    return "a metric without name or alias";
}

// The variable a DCMD metric names: by alias when it has one, else by name.
std::optional<uint32_t> variable_of(const Metric &metric) {
    // An alias decides alone: one out of range is unknown even if the metric also has a valid
    // name. It is compared before being narrowed to 32 bits, so a huge alias cannot wrap round to
    // a real variable.
    if (metric.has_alias())
        return metric.alias() < kVariableCount
                   ? std::optional<uint32_t>(static_cast<uint32_t>(metric.alias()))
                   : std::nullopt;
    if (!metric.has_name()) return std::nullopt;
    // The names of the birth exactly, not the console's number or any case.
    const std::optional<uint32_t> index = find_variable(metric.name());
    if (!index || catalogue()[*index].name != metric.name()) return std::nullopt;
    return index;
}

// The metric's number as a signed value of the datatype's width; empty
// when it carries no integer.
std::optional<int64_t> signed_number(const Metric &metric) {
    // An int value of 4294967291 reads as -5, the reverse of how small signed values are sent.
    if (metric.value_case() == Metric::kIntValue) return static_cast<int32_t>(metric.int_value());
    if (metric.value_case() == Metric::kLongValue) return static_cast<int64_t>(metric.long_value());
    return std::nullopt;
}

// Nothing is sign-extended here, so a -1 sent as an int reads as 4294967295 and later fails the
// range check.
std::optional<uint64_t> unsigned_number(const Metric &metric) {
    if (metric.value_case() == Metric::kIntValue) return metric.int_value();
    if (metric.value_case() == Metric::kLongValue) return metric.long_value();
    return std::nullopt;
}

// Fills raw from the metric, or answers the fault.
std::optional<CommandFault> value_of(const Metric &metric, uint32_t type_code, RawValue &raw,
                                     std::string &detail) {
    const Datatype wanted = datatype_of(type_code);
    const std::string label = metric_label(metric);
    // The datatype may be left out, since data need not repeat it. If it is there it must match;
    // if not, the kind of value carried is checked below.
    if (metric.has_datatype() && metric.datatype() != static_cast<uint32_t>(wanted)) {
        detail = label + " has datatype " + std::to_string(metric.datatype()) + ", the variable " +
                 std::to_string(static_cast<uint32_t>(wanted));
        return CommandFault::WrongDatatype;
    }
    if (metric.is_null() || metric.value_case() == Metric::VALUE_NOT_SET) {
        detail = label + " carries no value";
        return CommandFault::WrongDatatype;
    }
    // All bytes start at zero, so the cases below set only the ones their type uses.
    raw = RawValue{type_code, {}};
    // Prepared ahead for every fault return below; on success the caller does not use it.
    detail = label + ": the value does not fit " + type_name(type_code);
    switch (wanted) {
    case Datatype::Boolean:
        if (metric.value_case() != Metric::kBooleanValue) return CommandFault::WrongDatatype;
        raw.bytes[0] = metric.boolean_value() ? 1 : 0;
        return std::nullopt;
    case Datatype::UInt16: {
        const std::optional<uint64_t> n = unsigned_number(metric);
        if (!n) return CommandFault::WrongDatatype;
        if (*n > 65535) return CommandFault::OutOfRange;
        // Splits the number low byte first, as set_variable_value joins it: 4660 becomes 0x34 and
        // 0x12.
        raw.bytes[0] = static_cast<uint8_t>(*n & 0xFF);
        raw.bytes[1] = static_cast<uint8_t>(*n >> 8);
        return std::nullopt;
    }
    case Datatype::Int8: {
        const std::optional<int64_t> n = signed_number(metric);
        if (!n) return CommandFault::WrongDatatype;
        // Checked at full width before narrowing; otherwise 200 would turn into -56.
        if (*n < -128 || *n > 127) return CommandFault::OutOfRange;
        raw.bytes[0] = static_cast<uint8_t>(static_cast<int8_t>(*n));
        return std::nullopt;
    }
    case Datatype::Int64: {
        const std::optional<int64_t> n = signed_number(metric);
        if (!n) return CommandFault::WrongDatatype;
        // The limit is 2147483647999 ms. Checking it before the multiplication also keeps the
        // product, about 2.1e18 ns, within 64 bits.
        if (*n < -kTimeLimitMs || *n > kTimeLimitMs) return CommandFault::OutOfRange;
        raw = time_from_ns(*n * kNsPerMs);
        return std::nullopt;
    }
    // Not reached by the types datatype_of answers today; a new one there needs its own case here.
    default:
        return CommandFault::WrongDatatype;
    }
}

bool parse(std::string_view bytes, sparkplug::Payload &payload) {
    return payload.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

} // namespace

// Every code without a case of its own travels as an unsigned 16-bit number, which both the writer
// and the decoder must agree on.
Datatype datatype_of(uint32_t type_code) {
    switch (type_code) {
    case kBoolCode:
        return Datatype::Boolean;
    case kSintCode:
        return Datatype::Int8;
    case kTimeCode:
        return Datatype::Int64;
    default:
        return Datatype::UInt16;
    }
}

// Defined here so that the generated protobuf type is needed only in this source.
struct PayloadWriter::Message {
    sparkplug::Payload payload;
};

PayloadWriter::PayloadWriter(uint64_t timestamp_ms, std::optional<uint64_t> seq)
    : message_(std::make_unique<Message>()) {
    message_->payload.set_timestamp(timestamp_ms);
    // Left unset when no number is given, as for NDEATH, rather than sent as 0.
    if (seq) message_->payload.set_seq(*seq);
}

// Must stay below the definition of Message: the unique_ptr needs the complete type to delete it.
PayloadWriter::~PayloadWriter() = default;

void PayloadWriter::add_node_metric(const NodeMetric &m, bool birth) {
    Metric &metric = *message_->payload.add_metrics();
    metric.set_name(m.name);
    metric.set_timestamp(message_->payload.timestamp());
    metric.set_datatype(static_cast<uint32_t>(m.datatype));
    // A node metric's value is held as one unsigned number; a Boolean is true for anything but 0,
    // and every other datatype goes out as a long.
    if (m.datatype == Datatype::Boolean)
        metric.set_boolean_value(m.value != 0);
    else
        metric.set_long_value(m.value);
    if (birth && m.unit) add_unit(metric, m.unit);
}

// The alias is the variable's index, and variable_of reads it back the same way. A birth ties it
// to the name and datatype; data then sends only alias, time and value.
void PayloadWriter::add_variable(const VariableValue &v, bool birth) {
    Metric &metric = *message_->payload.add_metrics();
    metric.set_alias(v.index);
    metric.set_timestamp(v.timestamp_ms);
    set_variable_value(metric, v.value);
    if (!birth) return;
    metric.set_name(catalogue()[v.index].name);
    metric.set_datatype(static_cast<uint32_t>(datatype_of(v.value.type_code)));
    // Matches the division in set_variable_value; the two must change together.
    if (v.value.type_code == kTimeCode) add_unit(metric, "ms");
}

std::string PayloadWriter::encoded() const { return message_->payload.SerializeAsString(); }

const char *command_fault_text(CommandFault fault) {
    switch (fault) {
    case CommandFault::NotProtobuf:
        return "not a Sparkplug B payload";
    case CommandFault::UnknownMetric:
        return "unknown name or alias";
    case CommandFault::WrongDatatype:
        return "wrong datatype";
    case CommandFault::OutOfRange:
        return "value out of range";
    case CommandFault::NotAnInput:
        return "not an input";
    }
    return "?";
}

// Checks each metric in turn and stops at the first fault, so a command is taken whole or not at
// all. A payload without metrics is valid and gives no writes.
DecodedCommand decode_device_command(std::string_view bytes) {
    sparkplug::Payload payload;
    if (!parse(bytes, payload))
        return fault(CommandFault::NotProtobuf, "the payload does not decode");
    if (payload.metrics_size() > kMaxCommandMetrics)
        return fault(CommandFault::NotProtobuf, std::to_string(payload.metrics_size()) +
                                                    " metrics, more than any command needs");
    DecodedCommand command;
    for (const Metric &metric : payload.metrics()) {
        const std::optional<uint32_t> index = variable_of(metric);
        if (!index) return fault(CommandFault::UnknownMetric, metric_label(metric));
        const Variable &variable = catalogue()[*index];
        // Only inputs may be written. This comes before the value is read, so a wrong value for an
        // output is reported as not an input.
        if (variable.role != Role::Input)
            return fault(CommandFault::NotAnInput, variable.name + " is not an input");
        WriteRequest write{*index, {}};
        std::string detail;
        if (const auto wrong = value_of(metric, variable.type_code, write.value, detail))
            return fault(*wrong, detail);
        command.writes.push_back(write);
    }
    return command;
}

DecodedCommand decode_node_command(std::string_view bytes) {
    sparkplug::Payload payload;
    if (!parse(bytes, payload))
        return fault(CommandFault::NotProtobuf, "the payload does not decode");
    if (payload.metrics_size() > kMaxCommandMetrics)
        return fault(CommandFault::NotProtobuf, std::to_string(payload.metrics_size()) +
                                                    " metrics, more than any command needs");
    DecodedCommand command;
    for (const Metric &metric : payload.metrics()) {
        // The control is known by name only; a metric with just an alias is refused as unknown.
        if (!metric.has_name() || metric.name() != kRebirthMetric)
            return fault(CommandFault::UnknownMetric, metric_label(metric));
        if ((metric.has_datatype() &&
             metric.datatype() != static_cast<uint32_t>(Datatype::Boolean)) ||
            metric.value_case() != Metric::kBooleanValue)
            return fault(CommandFault::WrongDatatype, metric_label(metric) + " must be a Boolean");
        // One true value is enough, and a later false does not take the request back.
        command.rebirth = command.rebirth || metric.boolean_value();
    }
    return command;
}

} // namespace korvel1::host
