// The RTU backend for builds without libmodbus, and for Windows, whose serial
// lines the server's wait for a request (poll on the line) does not cover.
// It never starts.
#include "modbus/modbus_rtu_server.h"

namespace korvel1::host {

struct ModbusRtuServer::State {};

// The header's signature, by value because the real backend keeps the function.
ModbusRtuServer::ModbusRtuServer(
    const ModbusSettings &, const ModbusRtuSettings &, ModbusPlc &,
    std::function<void(const std::string &)>) // NOLINT(performance-unnecessary-value-param)
{}

ModbusRtuServer::~ModbusRtuServer() = default;

bool ModbusRtuServer::available() { return false; }

bool ModbusRtuServer::start(std::string &error) {
    error = kNoModbusRtuMessage;
    return false;
}

void ModbusRtuServer::stop() {}

ModbusRtuCounters ModbusRtuServer::counters() const { return {}; }

} // namespace korvel1::host
