// The Modbus map of the application: which variable each coil, discrete
// input and register stands for. Addresses are 0-based PDU addresses; the
// unit id of a request is ignored. Clients rely on these addresses, so an
// extension only ever appends.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace korvel1::host {

enum class ModbusTable { Coils, DiscreteInputs, HoldingRegisters, InputRegisters };

// Debug indices in address order, per table.
inline constexpr std::array<uint32_t, 14> kCoilVariables{0, 1, 2, 3,  4,  5,  6,
                                                         7, 8, 9, 10, 11, 12, 13};
// OUT00..OUT09, then the step latches STEP1..STEP8.
inline constexpr std::array<uint32_t, 18> kDiscreteInputVariables{
    14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 40, 41, 43, 44, 45, 47, 48, 49};
inline constexpr std::array<uint32_t, 2> kHoldingRegisterVariables{24, 25};
// OUTW0, OUTW1; the tick follows them (kTickLowRegister, kTickHighRegister).
inline constexpr std::array<uint32_t, 2> kInputRegisterVariables{26, 27};

inline constexpr uint16_t kTickLowRegister = 2;  // input register: low 16 bits of the tick
inline constexpr uint16_t kTickHighRegister = 3; // input register: high 16 bits of the tick

inline constexpr uint16_t kCoilCount = kCoilVariables.size();
inline constexpr uint16_t kDiscreteInputCount = kDiscreteInputVariables.size();
inline constexpr uint16_t kHoldingRegisterCount = kHoldingRegisterVariables.size();
inline constexpr uint16_t kInputRegisterCount = kInputRegisterVariables.size() + 2;
static_assert(kTickLowRegister == kInputRegisterVariables.size() &&
              kTickHighRegister == kTickLowRegister + 1);

// What a client can write: every coil and holding register.
inline constexpr uint32_t kWritableCount = kCoilCount + kHoldingRegisterCount;

// The values of one and the same cycle, as Modbus serves them. sequence is
// 0 until the first cycle's values arrived.
struct ProcessImage {
    uint64_t sequence = 0;
    uint32_t tick = 0;
    std::array<uint8_t, kCoilCount> coils{};
    std::array<uint8_t, kDiscreteInputCount> discrete_inputs{};
    std::array<uint16_t, kHoldingRegisterCount> holding_registers{};
    std::array<uint16_t, kInputRegisterCount> input_registers{};
};

// One input written by a client: a coil (0 or 1) or a holding register.
struct InputWrite {
    uint32_t index = 0; // debug index
    uint16_t value = 0;
};

// The inputs one request wrote, in address order; never more than the map has.
struct WrittenInputs {
    std::array<InputWrite, kWritableCount> items{};
    uint32_t count = 0;
};

// The map as `korvel1-host modbus-map` prints it.
std::string modbus_map_text();

} // namespace korvel1::host
