#include "cli/server_counters.h"

namespace korvel1::host {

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

} // namespace korvel1::host
