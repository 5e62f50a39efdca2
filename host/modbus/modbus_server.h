// The Modbus TCP server of korvel1-host. Two backends, chosen when the host
// is built: libmodbus (modbus_server_libmodbus.cpp) or none
// (modbus_server_none.cpp, for builds without libmodbus, which refuses to
// start). The server runs on threads of its own: one listens, one serves
// each client, so a slow or silent client holds up nobody but itself. It
// never waits for the PLC: it reads the latest cycle's image and queues
// writes, both through ModbusPlc.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "modbus/modbus_map.h"

namespace korvel1::host {

struct ModbusSettings {
    std::shared_ptr<const ModbusMap> map = ModbusMap::builtin(); // what the addresses stand for
    std::string address = "127.0.0.1"; // dotted IPv4; 0.0.0.0 for every interface
    uint16_t port = 502;               // 0: any free port (see ModbusServer::port)
    bool read_only = false;            // every write is answered "illegal function"
    uint32_t max_clients = 8;          // further connections are closed at once
    int64_t idle_timeout_ms = 60000;   // a client silent this long is disconnected
};

// A serial line for Modbus RTU.
struct ModbusRtuSettings {
    std::string device; // /dev/ttyUSB0, COM3
    uint32_t baud = 19200;
    uint8_t data_bits = 8;
    char parity = 'E'; // 'N', 'E' or 'O'
    uint8_t stop_bits = 1;
    uint8_t unit = 1; // 1..247: the unit this server answers as
};

// The server's side of the PLC. Both are called on server threads, and
// must not wait for the PLC.
class ModbusPlc {
  public:
    virtual ~ModbusPlc() = default;
    // The latest cycle's values.
    virtual ProcessImage image() const = 0;
    // Inputs a client wrote; they take effect between two cycles.
    virtual void write(const WrittenInputs &written) = 0;
};

struct ModbusCounters {
    uint64_t answered = 0;    // requests answered normally
    uint64_t refused = 0;     // requests answered with an exception
    uint64_t malformed = 0;   // frames dropped
    uint64_t connections = 0; // clients served
    uint64_t turned_away = 0; // connections closed because the server was full
    uint64_t idle_closed = 0; // clients disconnected for silence
};

class ModbusServer {
  public:
    // note: where the server reports (refused connections, malformed frames);
    // called from server threads.
    ModbusServer(const ModbusSettings &settings, ModbusPlc &plc,
                 std::function<void(const std::string &)> note);
    ~ModbusServer();
    ModbusServer(const ModbusServer &) = delete;
    ModbusServer &operator=(const ModbusServer &) = delete;

    // false when this build has no Modbus server.
    static bool available();

    // Binds and starts serving; false with error set when it cannot.
    bool start(std::string &error);
    // The port bound (the chosen one when the settings said 0).
    uint16_t port() const;
    // Closes every connection and ends the server's threads; safe to call twice.
    void stop();
    ModbusCounters counters() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The message of a build without a Modbus server.
inline constexpr const char *kNoModbusMessage =
    "this build of korvel1-host has no Modbus server (it was built without libmodbus)";

} // namespace korvel1::host
