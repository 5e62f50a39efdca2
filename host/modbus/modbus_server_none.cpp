// The backend for builds without libmodbus (a Windows build on a machine
// where scripts/setup.sh has not built it). It never starts.
#include "modbus/modbus_server.h"

namespace korvel1::host {

struct ModbusServer::State {};

// The header's signature, by value because the real backend keeps the function.
ModbusServer::ModbusServer(
    const ModbusSettings &, ModbusPlc &,
    std::function<void(const std::string &)>) // NOLINT(performance-unnecessary-value-param)
{}

ModbusServer::~ModbusServer() = default;

bool ModbusServer::available() { return false; }

bool ModbusServer::start(std::string &error) {
    error = kNoModbusMessage;
    return false;
}

uint16_t ModbusServer::port() const { return 0; }

void ModbusServer::stop() {}

ModbusCounters ModbusServer::counters() const { return {}; }

} // namespace korvel1::host
