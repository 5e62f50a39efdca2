// The Modbus map of a run: which variable or cycle figure each coil,
// discrete input and register stands for. It is a table read from text, one
// entry a line:
//
//   TABLE ADDRESS NAME [OPTIONS]     # comment
//
// TABLE is coil, discrete, holding or input; ADDRESS a 0-based PDU address
// (0..65535); NAME a variable of the application or one of the cycle figures
// (tick, cycles_run, cycles_lost, lateness_p99_us: input registers only).
// BOOL goes in coils and discrete inputs; WORD and SINT in one register;
// TIME in two registers as unsigned milliseconds, or with ns64 in four as
// signed nanoseconds; the figures in two. Options of an entry:
// read-only, high-word-first, low-word-first, ms32, ns64; a line
// `defaults OPTIONS` sets the word order and TIME width of the entries after
// it. Only inputs can be written: a coil or holding register of a variable
// the program computes must say read-only, since the program would
// overwrite a client's value at the next cycle.
//
// The built-in map is a text too, read by the same parser, and
// `korvel1-host modbus-map` prints a map in this format.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvel1::host {

enum class ModbusTable : uint8_t { Coils, DiscreteInputs, HoldingRegisters, InputRegisters };
inline constexpr size_t kModbusTableCount = 4;

// What an entry serves.
enum class MapSource : uint8_t { Variable, Tick, CyclesRun, CyclesLost, LatenessP99Us };

struct MapEntry {
    ModbusTable table = ModbusTable::Coils;
    uint16_t address = 0;
    uint8_t width = 1; // addresses taken: 1, 2 (32 bits) or 4 (64 bits)
    MapSource source = MapSource::Variable;
    uint32_t index = 0;    // debug index when source is Variable
    bool writable = false; // a client's write sets the input
    bool low_word_first = false;
    bool nanoseconds = false; // TIME as 64-bit ns in four registers
    uint32_t line = 0;        // in the map's text
};

class ModbusMap {
  public:
    // Reads a map; null with error "NAME:LINE: reason" when the text has a fault.
    static std::shared_ptr<const ModbusMap> parse(std::string_view text, const std::string &name,
                                                  std::string &error);
    // Reads the file at path; null with error as parse, or "PATH: cannot read ...".
    static std::shared_ptr<const ModbusMap> load(const std::string &path, std::string &error);
    // The map a run serves without --modbus-map.
    static std::shared_ptr<const ModbusMap> builtin();

    // In table order, then address order.
    const std::vector<MapEntry> &entries() const { return entries_; }
    // Highest address taken + 1: the table's extent; unmapped addresses
    // below it read as 0.
    uint32_t extent(ModbusTable table) const { return extent_[static_cast<size_t>(table)]; }
    // The writable entry at an address of coils or holding registers; null when none.
    const MapEntry *writable_at(ModbusTable table, uint32_t address) const;
    // How many writable entries there are: the most one request can write.
    uint32_t writable_count() const { return writable_count_; }
    // True when an entry serves a cycle figure, so the image needs them.
    bool uses_cycle_figures() const;

    // The map in its own format, which parse reads back to the same map.
    std::string text() const;
    // A JSON array, one object per entry.
    std::string json() const;

  private:
    std::vector<MapEntry> entries_;
    std::array<uint32_t, kModbusTableCount> extent_{};
    std::vector<std::vector<int32_t>> writable_; // coils, holding: entry number by address, -1 none
    uint32_t writable_count_ = 0;

    friend class MapParser;
    void finish();
};

// The file name of a table ("coil", "discrete", "holding", "input").
const char *table_word(ModbusTable table);

// The values of one and the same cycle, as Modbus serves them, each table
// as long as the map's extent. sequence is 0 until the first cycle's
// values arrived.
struct ProcessImage {
    uint64_t sequence = 0;
    uint32_t tick = 0;
    std::vector<uint8_t> coils;
    std::vector<uint8_t> discrete_inputs;
    std::vector<uint16_t> holding_registers;
    std::vector<uint16_t> input_registers;

    // An image of zeroes the size of the map.
    static ProcessImage sized_for(const ModbusMap &map);
};

// One input written by a client: a coil (0 or 1) or a holding register.
// A mask write is kept as its masks, so that it is applied to the latest
// value accepted when it arrives, not to the copy the request was read from.
struct InputWrite {
    uint32_t index = 0;  // debug index
    uint16_t value = 0;  // the result on the request's own copy of the image
    bool masked = false; // a mask write of the holding register at address
    uint16_t address = 0;
    uint16_t and_mask = 0xFFFF;
    uint16_t or_mask = 0;
};

// The inputs one request wrote, in address order; never more than the map's
// writable entries.
struct WrittenInputs {
    std::vector<InputWrite> items;
};

} // namespace korvel1::host
