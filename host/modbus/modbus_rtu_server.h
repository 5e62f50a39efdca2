// The Modbus RTU server of korvel1-host: one serial line, one thread, the
// same map, request handler and PLC side as the TCP server, beside which it
// can run. Backends: libmodbus on a POSIX serial line (modbus_rtu_server_posix.cpp)
// or none (modbus_rtu_server_none.cpp), which refuses to start.
//
// On the line: a frame for another unit is ignored, a broadcast (unit 0)
// write is applied without an answer and a broadcast read dropped, a frame
// whose CRC does not match is counted and dropped, and the line is flushed
// after it, so that a master sending garbage never gets its noise taken for
// a request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "modbus/modbus_server.h"

namespace korvel1::host {

struct ModbusRtuCounters {
    uint64_t answered = 0;    // requests answered normally
    uint64_t refused = 0;     // requests answered with an exception
    uint64_t broadcasts = 0;  // unit 0 frames, never answered
    uint64_t other_units = 0; // frames for another unit, ignored
    uint64_t bad_crc = 0;     // frames dropped for their CRC
    uint64_t malformed = 0;   // other frames dropped (cut short, unknown function)
};

class ModbusRtuServer {
  public:
    // settings: the map and read-only; rtu: the line and the unit. note:
    // where the server reports; called from its thread.
    ModbusRtuServer(const ModbusSettings &settings, const ModbusRtuSettings &rtu, ModbusPlc &plc,
                    std::function<void(const std::string &)> note);
    ~ModbusRtuServer();
    ModbusRtuServer(const ModbusRtuServer &) = delete;
    ModbusRtuServer &operator=(const ModbusRtuServer &) = delete;

    static bool available();

    // Opens the line and starts serving; false with error set when it cannot.
    bool start(std::string &error);
    // Ends the server's thread and closes the line; safe to call twice.
    void stop();
    ModbusRtuCounters counters() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The message of a build without an RTU server.
inline constexpr const char *kNoModbusRtuMessage =
    "this build of korvel1-host has no Modbus RTU server (the Windows build serves Modbus TCP "
    "only)";

// "19200 8E1"
inline std::string line_settings_text(const ModbusRtuSettings &rtu) {
    return std::to_string(rtu.baud) + " " + std::to_string(rtu.data_bits) + rtu.parity +
           std::to_string(rtu.stop_bits);
}

} // namespace korvel1::host
