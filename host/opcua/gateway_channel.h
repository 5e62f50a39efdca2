// What the host and the OPC UA gateway say to each other: one JSON object
// a line over the gateway's stdin and stdout.
//   host -> gateway  hello    the catalogue, product, version and PLC period, first
//                    fill     the values a fill changed, with the fill's wall-clock time
//                    figures  the cycle figures, once a second
//                    answer   to a write: an OPC UA status name
//   gateway -> host  ready    the endpoint serves: its URL, namespace index, security
//                    write    an input's new value, applied as a set by "opcua"
//                    counters its sessions, once a second
// Pure logic: building and reading the lines, and judging a write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collection/frame.h"
#include "driver/change.h"
#include "driver/cycle_figures.h"
#include "values/catalogue.h"
#include "values/holder.h"

namespace korvel1::host {

// Who holds what OPC UA clients write: "opcua", in forces, the views and --json.
Holder opcua_holder();

// "input IN08, BOOL": the variable's role, name and type for the OPC UA description.
std::string variable_description(const Variable &variable);

// The first line: every variable of the catalogue and every cycle figure.
std::string hello_line(uint64_t period_ns);

// The values of the fills as far as they changed since the last line.
class FillEncoder {
  public:
    // Empty when the fill changed nothing the gateway has. wall_ms_at_zero:
    // the wall-clock time (ms since 1970) of the run's time 0.
    std::string line(const Frame &frame, double wall_ms_at_zero);
    // A new gateway has nothing yet: the next line carries every value.
    void forget() { sent_.assign(sent_.size(), std::nullopt); }

  private:
    std::vector<std::optional<RawValue>> sent_ =
        std::vector<std::optional<RawValue>>(kVariableCount);
};

std::string figures_line(const CycleFigures &figures);

struct GatewayCounters {
    uint64_t sessions = 0;          // open now
    uint64_t sessions_total = 0;    // opened since the gateway started
    uint64_t sessions_rejected = 0; // refused (too many, bad user or password, ...)
    uint64_t requests_rejected = 0;
};

// One line of the gateway, read.
struct GatewayMessage {
    enum class Kind { Ready, Write, Counters, Other, Text } kind = Kind::Other;
    std::string text;     // Text: the line itself (the gateway's own output)
    std::string endpoint; // Ready
    std::string security; // Ready
    int namespace_index = 0;
    uint64_t id = 0; // Write
    std::string name;
    double value = 0;
    GatewayCounters counters;
};

GatewayMessage read_gateway_line(const std::string &line);

// A write judged: the change to request, or why not.
struct WriteVerdict {
    std::optional<Change> change;
    std::string status; // an OPC UA status name: Good, BadNotWritable, ...
};

// Only inputs take writes, and only when writes are on.
WriteVerdict judge_write(const std::string &name, double value, bool writes_enabled);

std::string answer_line(uint64_t id, const std::string &status);

} // namespace korvel1::host
