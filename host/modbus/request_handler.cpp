// Request checks, in order: over TCP the MBAP header must describe exactly
// the bytes received (libmodbus frames by function code and never reads the
// header's length, so a lying header would otherwise shift every later
// frame; over RTU libmodbus has checked the CRC); the function must be one
// this server serves; writes are refused in read-only mode; nothing is
// answered before a cycle's values exist; and a write must name only
// writable entries of the map (an unmapped or read-only address inside the
// table's extent is refused whole, nothing written). libmodbus then checks
// addresses and counts against the extents and encodes the reply.
#include "modbus/request_handler.h"

#include <modbus.h>

#include <algorithm>

namespace korvel1::host {

namespace {

constexpr int kMbapLength = 7; // transaction, protocol, length, unit id
constexpr uint8_t kExceptionFlag = 0x80;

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

int mapping_size(const ModbusMap &map, ModbusTable table) {
    return static_cast<int>(map.extent(table));
}

} // namespace

// The addresses a write names, read from its PDU.
struct RequestHandler::WriteRange {
    ModbusTable table = ModbusTable::Coils;
    uint32_t first = 0, count = 0;
};

namespace {

// False when the PDU is too short to name its range; libmodbus refuses it then.
bool write_range(const uint8_t *pdu, int pdu_length, ModbusTable &table, uint32_t &first,
                 uint32_t &count) {
    const uint8_t function = pdu[0];
    const bool coils =
        function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_MULTIPLE_COILS;
    const bool multiple = function == MODBUS_FC_WRITE_MULTIPLE_COILS ||
                          function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS ||
                          function == MODBUS_FC_WRITE_AND_READ_REGISTERS;
    // Write-and-read names its write range after the read range.
    const int offset = function == MODBUS_FC_WRITE_AND_READ_REGISTERS ? 5 : 1;
    if (pdu_length < offset + (multiple ? 4 : 2)) return false;
    table = coils ? ModbusTable::Coils : ModbusTable::HoldingRegisters;
    first = big_endian(pdu + offset);
    count = multiple ? big_endian(pdu + offset + 2) : 1;
    return true;
}

} // namespace

RequestHandler::RequestHandler(modbus_t *ctx, const ModbusMap &map, bool read_only)
    : ctx_(ctx), map_(map), read_only_(read_only),
      header_length_(ctx ? modbus_get_header_length(ctx) : kMbapLength),
      rtu_(header_length_ != kMbapLength),
      mapping_(modbus_mapping_new(mapping_size(map, ModbusTable::Coils),
                                  mapping_size(map, ModbusTable::DiscreteInputs),
                                  mapping_size(map, ModbusTable::HoldingRegisters),
                                  mapping_size(map, ModbusTable::InputRegisters))) {}

RequestHandler::~RequestHandler() { modbus_mapping_free(mapping_); }

// A broadcast is never answered, a refusal neither.
RequestOutcome RequestHandler::refuse(const uint8_t *frame, int exception, bool broadcast) {
    if (broadcast) return RequestOutcome::Broadcast;
    return sent(modbus_reply_exception(ctx_, frame, static_cast<unsigned>(exception)),
                RequestOutcome::Refused);
}

RequestOutcome RequestHandler::handle(const uint8_t *frame, int length, const ProcessImage &image,
                                      WrittenInputs &written) {
    written.items.clear();
    // RTU: unit, function, CRC at the least.
    if (frame == nullptr || length < header_length_ + 1 + (rtu_ ? 2 : 0) || mapping_ == nullptr)
        return RequestOutcome::Malformed;
    const uint8_t function = frame[header_length_];
    if (!rtu_ && !well_framed(frame, length, is_served(function))) return RequestOutcome::Malformed;
    const bool broadcast = rtu_ && frame[0] == MODBUS_BROADCAST_ADDRESS;
    if (broadcast && !is_write(function)) return RequestOutcome::Broadcast;
    if (function >= kExceptionFlag) return refuse_exception_code(frame, length, broadcast);
    if (!is_served(function) || (read_only_ && is_write(function)))
        return refuse(frame, MODBUS_EXCEPTION_ILLEGAL_FUNCTION, broadcast);
    if (image.sequence == 0) return refuse(frame, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY, broadcast);
    WriteRange range;
    const bool named = is_write(function) &&
                       write_range(frame + header_length_, length - header_length_ - (rtu_ ? 2 : 0),
                                   range.table, range.first, range.count);
    if (named && !writes_only_inputs(range))
        return refuse(frame, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS, broadcast);
    fill_mapping(image);
    const int rc = modbus_reply(ctx_, frame, length, mapping_);
    if (rc < 0) return RequestOutcome::SendFailed;
    // An exception reply is the header, two bytes and over RTU the CRC;
    // every reply that succeeds is longer, so the length tells whether
    // libmodbus refused. A broadcast gets no reply: 0.
    if (rc == header_length_ + 2 + (rtu_ ? 2 : 0)) return RequestOutcome::Refused;
    if (named)
        collect_writes(range, frame + header_length_, length - header_length_ - (rtu_ ? 2 : 0),
                       written);
    return broadcast ? RequestOutcome::Broadcast : RequestOutcome::Answered;
}

// Codes from 0x80 up are those of exception replies. libmodbus would add
// 0x80 to the code and wrap it into a normal function's (0x81 answered as
// 0x01), which a client takes for data; they are answered "illegal
// function" under the code as it came, which is the code plus 0x80 of the
// code below it.
RequestOutcome RequestHandler::refuse_exception_code(const uint8_t *frame, int length,
                                                     bool broadcast) {
    uint8_t request[kMbapLength + 1] = {};
    const int header = std::min(length, header_length_ + 1);
    std::copy(frame, frame + header, request);
    request[header_length_] = static_cast<uint8_t>(frame[header_length_] & ~kExceptionFlag);
    return refuse(request, MODBUS_EXCEPTION_ILLEGAL_FUNCTION, broadcast);
}

// Only ranges within the table's extent are judged here; libmodbus refuses
// the rest with its own exception (a bad count before a bad address).
bool RequestHandler::writes_only_inputs(const WriteRange &range) const {
    if (range.count == 0 || range.first + range.count > map_.extent(range.table)) return true;
    for (uint32_t address = range.first; address < range.first + range.count; ++address)
        if (map_.writable_at(range.table, address) == nullptr) return false;
    return true;
}

int RequestHandler::unread_bytes(const uint8_t *frame, int length) {
    if (length < kMbapLength) return 0;
    const int announced = following_bytes(frame) + 6;
    return announced > length ? announced - length : 0;
}

void RequestHandler::fill_mapping(const ProcessImage &image) {
    const auto copy = [](const auto &from, auto *to, uint32_t room) {
        std::copy_n(from.begin(), std::min<size_t>(from.size(), room), to);
    };
    copy(image.coils, mapping_->tab_bits, map_.extent(ModbusTable::Coils));
    copy(image.discrete_inputs, mapping_->tab_input_bits, map_.extent(ModbusTable::DiscreteInputs));
    copy(image.holding_registers, mapping_->tab_registers,
         map_.extent(ModbusTable::HoldingRegisters));
    copy(image.input_registers, mapping_->tab_input_registers,
         map_.extent(ModbusTable::InputRegisters));
}

// Called after libmodbus accepted the write, so the range lies within the
// map and names writable entries only; each is looked up all the same, the
// frame being the peer's.
void RequestHandler::collect_writes(const WriteRange &range, const uint8_t *pdu, int pdu_length,
                                    WrittenInputs &written) const {
    const bool coils = range.table == ModbusTable::Coils;
    for (uint32_t address = range.first; address < range.first + range.count; ++address) {
        const MapEntry *entry = map_.writable_at(range.table, address);
        if (entry == nullptr) continue;
        InputWrite w;
        w.index = entry->index;
        w.value = coils ? (mapping_->tab_bits[address] ? 1 : 0) : mapping_->tab_registers[address];
        if (pdu[0] == MODBUS_FC_MASK_WRITE_REGISTER && pdu_length >= 7) {
            w.masked = true;
            w.address = static_cast<uint16_t>(address);
            w.and_mask = big_endian(pdu + 3);
            w.or_mask = big_endian(pdu + 5);
        }
        written.items.push_back(w);
    }
}

} // namespace korvel1::host
