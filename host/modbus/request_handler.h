// The part of the Modbus servers between a received frame and the PLC:
// checks the frame, refuses what the map or the mode does not allow, answers
// from one cycle's process image through libmodbus, and reports which inputs
// a write set. The same for TCP and RTU: libmodbus's context knows the
// framing. No socket work of its own beyond the reply libmodbus sends, so a
// fuzzer can drive it with any bytes.
#pragma once

#include <cstdint>

#include "modbus/modbus_map.h"

typedef struct _modbus modbus_t;
typedef struct _modbus_mapping_t modbus_mapping_t;

namespace korvel1::host {

enum class RequestOutcome {
    Answered,   // a normal reply was sent
    Refused,    // a Modbus exception was sent; nothing was written
    Malformed,  // not a Modbus request; nothing was sent or written
    SendFailed, // the reply could not be sent (the client has gone)
    Broadcast,  // RTU unit 0: a write was applied or refused, a read dropped; nothing sent
};

class RequestHandler {
  public:
    // ctx: the client's (TCP) or the line's (RTU) libmodbus context, which
    // the replies go through. map outlives the handler.
    RequestHandler(modbus_t *ctx, const ModbusMap &map, bool read_only);
    ~RequestHandler();
    RequestHandler(const RequestHandler &) = delete;
    RequestHandler &operator=(const RequestHandler &) = delete;

    // frame: one request as modbus_receive delivered it (MBAP header and
    // PDU, or unit, PDU and CRC), length its size. written is filled only on
    // Answered and on an applied Broadcast.
    RequestOutcome handle(const uint8_t *frame, int length, const ProcessImage &image,
                          WrittenInputs &written);

    // How many bytes the MBAP header announces beyond the frame: libmodbus
    // frames by function code and stops after the code of a function it
    // does not know, leaving the rest of that frame unread on the socket.
    static int unread_bytes(const uint8_t *frame, int length);

  private:
    struct WriteRange;
    RequestOutcome refuse(const uint8_t *frame, int exception, bool broadcast);
    RequestOutcome refuse_exception_code(const uint8_t *frame, int length, bool broadcast);
    bool writes_only_inputs(const WriteRange &range) const;
    void fill_mapping(const ProcessImage &image);
    void collect_writes(const WriteRange &range, const uint8_t *pdu, int pdu_length,
                        WrittenInputs &written) const;

    modbus_t *const ctx_;
    const ModbusMap &map_;
    const bool read_only_;
    const int header_length_; // 7 for TCP's MBAP header, 1 for RTU's unit
    const bool rtu_;
    modbus_mapping_t *mapping_; // refilled from the image before every reply
};

} // namespace korvel1::host
