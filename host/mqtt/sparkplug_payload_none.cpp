// The payload codec of builds without protobuf (the Windows build, which has
// no MQTT client either: a run with --mqtt is refused before anything is
// made, so nothing here is ever reached with a message).
#include "mqtt/sparkplug_payload.h"

#include "values/catalogue.h"

namespace korvel1::host {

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

struct PayloadWriter::Message {};

PayloadWriter::PayloadWriter(uint64_t, std::optional<uint64_t>) {}
PayloadWriter::~PayloadWriter() = default;
void PayloadWriter::add_node_metric(const NodeMetric &, bool) {}
void PayloadWriter::add_variable(const VariableValue &, bool) {}
std::string PayloadWriter::encoded() const { return {}; }

const char *command_fault_text(CommandFault) { return "not a Sparkplug B payload"; }

DecodedCommand decode_device_command(std::string_view) {
    DecodedCommand command;
    command.fault = CommandFault::NotProtobuf;
    return command;
}

DecodedCommand decode_node_command(std::string_view payload) {
    return decode_device_command(payload);
}

} // namespace korvel1::host
