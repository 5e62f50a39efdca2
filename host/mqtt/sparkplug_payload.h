// Sparkplug B payloads of this edge node, encoded and decoded with the
// protobuf schema sparkplug_b.proto (compiled at build time). The rest of
// the host sees only the plain structs here.
//
// The variables' datatypes: BOOL is Boolean, WORD UInt16, SINT Int8, TIME
// Int64 in milliseconds (the metric's properties say so: "unit" = "ms");
// a TIME write in ms becomes the library's nanoseconds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "values/values.h"

namespace korvel1::host {

// Sparkplug B datatype numbers.
enum class Datatype : uint32_t {
    Int8 = 1,
    Int16 = 2,
    Int32 = 3,
    Int64 = 4,
    UInt8 = 5,
    UInt16 = 6,
    UInt32 = 7,
    UInt64 = 8,
    Float = 9,
    Double = 10,
    Boolean = 11,
    String = 12,
    DateTime = 13,
    Text = 14,
};

Datatype datatype_of(uint32_t type_code);

inline constexpr const char *kBdSeqMetric = "bdSeq";
inline constexpr const char *kRebirthMetric = "Node Control/Rebirth";

// A metric of the node itself (bdSeq, the rebirth control, the cycle figures).
struct NodeMetric {
    std::string name;
    Datatype datatype = Datatype::UInt64;
    uint64_t value = 0; // a Boolean's 0 or 1
    const char *unit = nullptr;
};

// A variable's value at the fill that carried it.
struct VariableValue {
    uint32_t index = 0; // its alias
    RawValue value;
    uint64_t timestamp_ms = 0;
};

// Builds one payload. Birth metrics carry name, alias and datatype; data
// metrics the alias only, as Sparkplug allows once the birth named them.
class PayloadWriter {
  public:
    PayloadWriter(uint64_t timestamp_ms, std::optional<uint64_t> seq);
    ~PayloadWriter();
    PayloadWriter(const PayloadWriter &) = delete;
    PayloadWriter &operator=(const PayloadWriter &) = delete;

    void add_node_metric(const NodeMetric &metric, bool birth);
    void add_variable(const VariableValue &value, bool birth);
    std::string encoded() const;

  private:
    struct Message;
    std::unique_ptr<Message> message_;
};

// Why a command changed nothing, one kind each for the counters and the
// log (said once per kind).
enum class CommandFault {
    NotProtobuf,   // the payload does not decode
    UnknownMetric, // no variable (or node control) of that name or alias
    WrongDatatype, // a datatype or value field that does not fit, or no value
    OutOfRange,    // a number beyond the variable's type
    NotAnInput,    // a DCMD may write inputs only
};
inline constexpr size_t kCommandFaultKinds = 5;

// "not protobuf", "unknown name or alias", ...
const char *command_fault_text(CommandFault fault);

struct WriteRequest {
    uint32_t index = 0;
    RawValue value;
};

// A command decoded and checked as a whole: either every write in it fits,
// or fault says the first thing that did not and nothing is to be applied.
struct DecodedCommand {
    std::optional<CommandFault> fault;
    std::string detail;               // what was wrong, for the log
    std::vector<WriteRequest> writes; // DCMD
    bool rebirth = false;             // NCMD: Node Control/Rebirth = true
};

DecodedCommand decode_device_command(std::string_view payload);
DecodedCommand decode_node_command(std::string_view payload);

} // namespace korvel1::host
