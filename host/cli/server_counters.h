// Each server's counters as the run's summary carries them: a server that
// the run starts adds its function here and its group in PlcRun::summarise.
#pragma once

#include "modbus/modbus_rtu_server.h"
#include "modbus/modbus_server.h"
#include "mqtt/mqtt_link.h"
#include "opcua/opcua_gateway.h"
#include "output/run_summary.h"
#include "web/web_server.h"

namespace korvel1::host {

CounterGroup modbus_counter_group(const ModbusCounters &counters);
CounterGroup modbus_rtu_counter_group(const ModbusRtuCounters &counters);
CounterGroup web_counter_group(const WebCounters &counters);
CounterGroup mqtt_counter_group(const MqttCounters &counters);
CounterGroup opcua_counter_group(const OpcuaCounters &counters);

} // namespace korvel1::host
