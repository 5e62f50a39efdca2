// The variable catalogue: every debug index of the application with its name,
// type code and role. Names and codes come from korvel1_variables.h, written
// by the build from the library's layout table (the library exports no such
// list: its debug buffer carries raw bytes only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel1_variables.h"

namespace korvel1::host {

// Base type codes that this application's table uses.
inline constexpr uint32_t kSintCode = KORVEL1_CODE_SINT; // 1-byte integer (TON state)
inline constexpr uint32_t kTimeCode = KORVEL1_CODE_TIME; // IecTime
inline constexpr uint32_t kWordCode = KORVEL1_CODE_UINT; // 16-bit value
inline constexpr uint32_t kBoolCode = KORVEL1_CODE_BOOL; // BOOL

inline constexpr uint32_t kVariableCount = KORVEL1_VARIABLE_COUNT;

// What a variable is to the person commissioning the machine.
enum class Role { Input, Output, Internal, StepLatch, BlockField };

struct Variable {
    uint32_t index;     // debug index, below kVariableCount
    std::string name;   // IN08, TON0.PT, R_TRIG3.M, ...
    uint32_t type_code; // as the library's variable table holds it
    Role role;
};

// All variables in index order.
const std::vector<Variable> &catalogue();

// Looks a name up, ignoring case as IEC identifiers do; a plain number in
// 0..157 names the variable at that index. Empty when nothing matches.
std::optional<uint32_t> find_variable(std::string_view name);

// The error text for a name that find_variable refused, with the nearest
// names when some are near ("did you mean 'IN08'?"), else where names come from.
std::string unknown_variable_message(std::string_view name);

// A name pattern: '*' stands for any characters, '?' for one.
bool is_name_pattern(std::string_view word);
// The variables whose names the pattern fits, ignoring case, in index order.
std::vector<uint32_t> variables_matching(std::string_view pattern);

// Value size in bytes of a type code of this table (0 for any other code).
uint32_t value_size(uint32_t type_code);

// "BOOL", "TIME", "WORD" or "SINT".
const char *type_name(uint32_t type_code);

// "   41  STEP1              BOOL ": index, name and type in columns.
std::string variable_line(const Variable &v);

// The default trace set of a run: every output and every step latch.
std::vector<uint32_t> default_trace_set();

} // namespace korvel1::host
