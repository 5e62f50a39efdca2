// Request checks, in order: the MBAP header must describe exactly the bytes
// received (libmodbus frames by function code and never reads the header's
// length, so a lying header would otherwise shift every later frame); the
// function must be one this server serves; writes are refused in read-only
// mode; and nothing is answered before a cycle's values exist. libmodbus then
// checks addresses and counts against the map and encodes the reply.
#include "modbus/request_handler.h"

#include <modbus.h>

#include <algorithm>

namespace korvel1::host {

namespace {

constexpr int kMbapLength = 7; // transaction, protocol, length, unit id

uint16_t big_endian(const uint8_t *bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

bool is_write(uint8_t function) {
    switch (function) {
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
    case MODBUS_FC_MASK_WRITE_REGISTER:
    case MODBUS_FC_WRITE_AND_READ_REGISTERS:
        return true;
    default:
        return false;
    }
}

// libmodbus answers some other codes oddly (0x07 not at all), so only the
// data functions of the map reach it.
bool is_served(uint8_t function) {
    switch (function) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
        return true;
    default:
        return is_write(function);
    }
}

uint16_t following_bytes(const uint8_t *frame) { return big_endian(frame + 4); } // unit id and PDU

// The header's protocol is Modbus, and for a function that libmodbus frames
// itself it received exactly what the header announced.
bool well_framed(const uint8_t *frame, int length, bool served) {
    if (length < kMbapLength + 1 || big_endian(frame + 2) != 0) return false;
    const int announced = following_bytes(frame) + 6;
    return served ? announced == length : announced >= length;
}

RequestOutcome sent(int rc, RequestOutcome outcome) {
    return rc < 0 ? RequestOutcome::SendFailed : outcome;
}

} // namespace

RequestHandler::RequestHandler(modbus_t *ctx, bool read_only)
    : ctx_(ctx), read_only_(read_only),
      mapping_(modbus_mapping_new(kCoilCount, kDiscreteInputCount, kHoldingRegisterCount,
                                  kInputRegisterCount)) {}

RequestHandler::~RequestHandler() { modbus_mapping_free(mapping_); }

RequestOutcome RequestHandler::handle(const uint8_t *frame, int length, const ProcessImage &image,
                                      WrittenInputs &written) {
    written.count = 0;
    if (frame == nullptr || length < kMbapLength + 1 || mapping_ == nullptr)
        return RequestOutcome::Malformed;
    const uint8_t function = frame[kMbapLength];
    if (!well_framed(frame, length, is_served(function))) return RequestOutcome::Malformed;
    if (!is_served(function) || (read_only_ && is_write(function)))
        return sent(modbus_reply_exception(ctx_, frame, MODBUS_EXCEPTION_ILLEGAL_FUNCTION),
                    RequestOutcome::Refused);
    if (image.sequence == 0)
        return sent(modbus_reply_exception(ctx_, frame, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY),
                    RequestOutcome::Refused);
    fill_mapping(image);
    const int rc = modbus_reply(ctx_, frame, length, mapping_);
    if (rc < 0) return RequestOutcome::SendFailed;
    // An exception reply is the MBAP header and two bytes; every reply that
    // succeeds is longer, so the length tells whether libmodbus refused.
    if (rc == kMbapLength + 2) return RequestOutcome::Refused;
    if (is_write(function)) collect_writes(frame + kMbapLength, length - kMbapLength, written);
    return RequestOutcome::Answered;
}

int RequestHandler::unread_bytes(const uint8_t *frame, int length) {
    if (length < kMbapLength) return 0;
    const int announced = following_bytes(frame) + 6;
    return announced > length ? announced - length : 0;
}

void RequestHandler::fill_mapping(const ProcessImage &image) {
    std::copy(image.coils.begin(), image.coils.end(), mapping_->tab_bits);
    std::copy(image.discrete_inputs.begin(), image.discrete_inputs.end(), mapping_->tab_input_bits);
    std::copy(image.holding_registers.begin(), image.holding_registers.end(),
              mapping_->tab_registers);
    std::copy(image.input_registers.begin(), image.input_registers.end(),
              mapping_->tab_input_registers);
}

// Called after libmodbus accepted the write, so the range lies within the
// map; it is clamped all the same, the frame being the peer's.
void RequestHandler::collect_writes(const uint8_t *pdu, int pdu_length,
                                    WrittenInputs &written) const {
    const uint8_t function = pdu[0];
    const bool coils =
        function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_MULTIPLE_COILS;
    const bool multiple = function == MODBUS_FC_WRITE_MULTIPLE_COILS ||
                          function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS ||
                          function == MODBUS_FC_WRITE_AND_READ_REGISTERS;
    // Write-and-read names its write range after the read range.
    const int offset = function == MODBUS_FC_WRITE_AND_READ_REGISTERS ? 5 : 1;
    if (pdu_length < offset + (multiple ? 4 : 2)) return;
    const uint32_t first = big_endian(pdu + offset);
    const uint32_t count = multiple ? big_endian(pdu + offset + 2) : 1;
    const uint32_t size = coils ? kCoilCount : kHoldingRegisterCount;
    for (uint32_t address = first; address < first + count && address < size; ++address) {
        InputWrite &w = written.items[written.count++];
        if (coils) {
            w.index = kCoilVariables[address];
            w.value = mapping_->tab_bits[address] ? 1 : 0;
        } else {
            w.index = kHoldingRegisterVariables[address];
            w.value = mapping_->tab_registers[address];
        }
    }
}

} // namespace korvel1::host
