/*
 * Turns each server's counters into a CounterGroup: a group name, a list of keys with their
 * values, and a sentence with {key} placeholders. Every placeholder matches a key of the same
 * group's list, so renaming a key means changing both places. The functions only read the counters
 * they are given and keep no state.
 */
#include "cli/server_counters.h"

namespace korvel1::host {

// The keys are names for the summary and need not equal the fields: "clients" carries
// c.connections. The sentence is built from adjacent string literals that the language joins
// without a separator, so the space at the end of each piece is needed.
CounterGroup modbus_counter_group(const ModbusCounters &c) {
    return {"modbus",
            {{"answered", c.answered},
             {"refused", c.refused},
             {"malformed", c.malformed},
             {"clients", c.connections},
             {"turned_away", c.turned_away},
             {"idle_closed", c.idle_closed}},
            "modbus: {answered} requests answered, {refused} refused, {malformed} malformed "
            "frames dropped; {clients} clients, {turned_away} turned away, {idle_closed} closed "
            "for silence"};
}

// Frames for other units, with a bad CRC or malformed are counted apart from refused requests, and
// the sentence reports them in a clause of its own.
CounterGroup modbus_rtu_counter_group(const ModbusRtuCounters &c) {
    return {"modbus_rtu",
            {{"answered", c.answered},
             {"refused", c.refused},
             {"broadcasts", c.broadcasts},
             {"other_units", c.other_units},
             {"bad_crc", c.bad_crc},
             {"malformed", c.malformed}},
            "modbus rtu: {answered} requests answered, {refused} refused, {broadcasts} "
            "broadcasts; {other_units} frames for other units ignored, {bad_crc} with a bad CRC "
            "and {malformed} malformed dropped"};
}

// Two keys are longer than their fields, "streams_opened" for c.streams and "slow_streams_dropped"
// for c.slow_dropped; the sentence has to use the keys.
CounterGroup web_counter_group(const WebCounters &c) {
    return {"web",
            {{"requests", c.requests},
             {"refused", c.refused},
             {"streams_opened", c.streams},
             {"slow_streams_dropped", c.slow_dropped},
             {"turned_away", c.turned_away}},
            "web: {requests} requests, {refused} refused; {streams_opened} event streams, "
            "{slow_streams_dropped} dropped for reading too slowly; {turned_away} connections "
            "turned away"};
}

// Combines two levels of counters: those of the connection, in the nested struct n, and those of
// the link itself, in c. "refused" is the connection's count, while refused writes have the
// separate key "writes_refused".
CounterGroup mqtt_counter_group(const MqttCounters &c) {
    const MqttClientCounters &n = c.connection;
    // The numeric value of a CommandFault is its position in c.faults, so the enum and that table
    // must stay in step. Each kind looked up here appears in the sentence as part of the breakdown
    // of bad_commands.
    const auto fault = [&c](CommandFault kind) { return c.faults[static_cast<size_t>(kind)]; };
    return {"mqtt",
            {{"connects", n.connects},
             {"lost", n.lost},
             {"refused", n.refused},
             {"failed_attempts", n.failed},
             {"published", n.published},
             {"dropped", n.dropped},
             {"births", c.births},
             {"rebirths", c.rebirths},
             {"commands", c.commands},
             {"writes", c.writes},
             {"writes_refused", c.writes_refused},
             {"bad_commands", c.bad_commands},
             {"not_protobuf", fault(CommandFault::NotProtobuf)},
             {"unknown_metric", fault(CommandFault::UnknownMetric)},
             {"wrong_datatype", fault(CommandFault::WrongDatatype)},
             {"out_of_range", fault(CommandFault::OutOfRange)},
             {"not_an_input", fault(CommandFault::NotAnInput)},
             {"coalesced", c.coalesced}},
            "mqtt: {connects} connects ({lost} lost, {refused} refused, {failed_attempts} failed "
            "attempts); {published} messages published, {dropped} dropped; {births} births "
            "({rebirths} on request); {commands} commands: {writes} writes applied, "
            "{writes_refused} refused (no --mqtt-writes), {bad_commands} bad ({not_protobuf} "
            "not a Sparkplug B payload, {unknown_metric} unknown name or alias, {wrong_datatype} "
            "wrong datatype, {out_of_range} out of range, {not_an_input} not an input); "
            "{coalesced} changes coalesced"};
}

// The session and request counts come from the nested c.sessions, while writes and starts are
// counted in c itself.
CounterGroup opcua_counter_group(const OpcuaCounters &c) {
    return {"opcua",
            {{"sessions", c.sessions.sessions_total},
             {"sessions_refused", c.sessions.sessions_rejected},
             {"requests_refused", c.sessions.requests_rejected},
             {"writes", c.writes},
             {"writes_refused", c.writes_refused},
             {"gateway_starts", c.starts}},
            "opcua: {sessions} sessions, {sessions_refused} refused, {requests_refused} requests "
            "refused; {writes} writes applied, {writes_refused} refused; gateway starts: "
            "{gateway_starts}"};
}

} // namespace korvel1::host
