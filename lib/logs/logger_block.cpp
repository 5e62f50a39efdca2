// The LOGGER function block: a rising edge of TRIGGER logs MESSAGE at the
// level in the low byte of LEVEL. The application may instantiate it; it runs
// on the PLC thread, and logging never makes that thread wait for a reader.
#include <algorithm>
#include <cstdint>

#include "iec/cells.h"
#include "korvel1.h"

namespace {

using korvel1::iec::assign;
using korvel1::iec::enter_block;
using korvel1::iec::init_cell;
using korvel1::iec::truth;

constexpr uint32_t kDefaultLevel = 2;
constexpr uint8_t kStringCapacity = sizeof(IEC_STRING::body);

// A length byte beyond the string's capacity (a forced or corrupted value)
// would make the message run into the cells behind it.
uint32_t message_length(const IEC_STRING &message) {
    return std::min(message.len, kStringCapacity);
}

void log_message(const LOGGER &data) {
    const IEC_STRING &message = data.MESSAGE.value;
    LogMessage(static_cast<uint8_t>(data.LEVEL.value & 0xFFu),
               reinterpret_cast<const char *>(message.body), message_length(message));
}

} // namespace

extern "C" {

KORVEL1_API void LOGGER_init__(LOGGER *data, IEC_BOOL retain) {
    init_cell(data->EN, 1, retain);
    init_cell(data->ENO, 1, retain);
    init_cell(data->TRIGGER, 0, retain);
    init_cell(data->MESSAGE, IEC_STRING{}, retain);
    init_cell(data->LEVEL, kDefaultLevel, retain);
    init_cell(data->TRIGGER_PREV, 0, retain);
}

// TRIGGER_PREV follows TRIGGER only while enabled, so a TRIGGER that rose
// while EN was FALSE still logs at the first enabled execution.
KORVEL1_API void LOGGER_body__(LOGGER *data) {
    if (!enter_block(*data)) return;
    if (truth(data->TRIGGER) && !truth(data->TRIGGER_PREV)) log_message(*data);
    assign(data->TRIGGER_PREV, data->TRIGGER.value);
}

} // extern "C"
