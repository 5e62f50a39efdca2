// Variable cells: flag bits, type codes and their sizes, and the two rules
// that all generated application code follows (the force-guarded assignment
// and the initialisation that never clears a flag bit).
//
// Flags bytes are written by host threads (tracing, forcing) while the PLC
// thread reads them, so every flags access goes through a relaxed atomic: a
// plain byte load on the cycle's path, a locked OR/AND on the host's. Cell values themselves are
// plain memory; a host forcing a value while the program reads it is an accepted race.
#pragma once

#include <atomic>
#include <cstdint>

#include "korvel1.h"

namespace korvel1::iec {

// ---- Flag bits -----------------------------------------------------------------
inline constexpr uint8_t DEBUG_FLAG = KORVEL1_DEBUG_FLAG;
inline constexpr uint8_t FORCE_FLAG = KORVEL1_FORCE_FLAG;
inline constexpr uint8_t RETAIN_FLAG = KORVEL1_RETAIN_FLAG;
inline constexpr uint8_t OUTPUT_FLAG = KORVEL1_OUTPUT_FLAG;

// ---- Type codes ------------------------------------------------------------------
// type code = base code + 20 x kind; code 60 marks an entry every traversal skips.
inline constexpr uint32_t kKindStride = 20;
inline constexpr uint32_t kSkippedCode = 60;

enum BaseCode : uint32_t {
    kSintCode = 2,    // 1-byte integer (TON state)
    kTimeCode = 10,   // IecTime
    kUintCode = 12,   // 2-byte value
    kBoolCode = 15,   // BOOL
    kStringCode = 16, // STRING, 127 bytes
};

enum class CellKind { Value, Reference, OutputReference, None };

inline constexpr uint8_t kBaseSizes[kKindStride] = {4, 8, 1, 2, 4, 8, 1,   2, 4, 8,
                                                    8, 1, 2, 4, 8, 1, 127, 8, 8, 8};

constexpr CellKind cell_kind(uint32_t code) {
    if (code < kKindStride) return CellKind::Value;
    if (code < 2 * kKindStride) return CellKind::Reference;
    if (code < 3 * kKindStride) return CellKind::OutputReference;
    return CellKind::None;
}

// Size of a code's value; 0 for any code outside 0..59.
constexpr uint32_t type_size(uint32_t code) {
    return code < 3 * kKindStride ? kBaseSizes[code % kKindStride] : 0;
}

constexpr bool is_string_code(uint32_t code) {
    return code < 3 * kKindStride && code % kKindStride == kStringCode;
}

static_assert(type_size(kBoolCode) == sizeof(IEC_BOOL));
static_assert(type_size(kTimeCode) == sizeof(IEC_TIME));
static_assert(type_size(kUintCode) == sizeof(IEC_UINT));
static_assert(type_size(kSintCode) == sizeof(IEC_SINT));
static_assert(type_size(kStringCode) == sizeof(IEC_STRING));
static_assert(type_size(36) == 127 && type_size(56) == 127 && type_size(61) == 0);

// ---- Flags access ----------------------------------------------------------------

inline uint8_t load_flags(const uint8_t &flags) {
    return std::atomic_ref<uint8_t>(const_cast<uint8_t &>(flags)).load(std::memory_order_relaxed);
}

inline void set_flags(uint8_t &flags, uint8_t bits) {
    std::atomic_ref<uint8_t>(flags).fetch_or(bits, std::memory_order_relaxed);
}

inline void clear_flags(uint8_t &flags, uint8_t bits) {
    std::atomic_ref<uint8_t>(flags).fetch_and(static_cast<uint8_t>(~bits),
                                              std::memory_order_relaxed);
}

template <typename Cell> inline bool is_forced(const Cell &cell) {
    return (load_flags(cell.flags) & FORCE_FLAG) != 0;
}

// ---- The two rules of generated code ------------------------------------------------

// Every assignment by application code: a forced cell keeps its value.
// A computed BOOL (a C++ bool) is stored as 0 or 1; copying another cell's
// value copies its bytes unchanged.
template <typename Cell, typename Value> inline void assign(Cell &cell, const Value &value) {
    if (!is_forced(cell)) cell.value = static_cast<decltype(cell.value)>(value);
}

// Initialisation: store the initial value whatever the flags say, add
// RETAIN_FLAG when retain is TRUE, never clear a bit.
template <typename Cell, typename Value>
inline void init_cell(Cell &cell, const Value &value, IEC_BOOL retain) {
    cell.value = static_cast<decltype(cell.value)>(value);
    if (retain) set_flags(cell.flags, RETAIN_FLAG);
}

// A BOOL cell read as IEC reads it: any non-zero byte is TRUE.
inline bool truth(const IEC_BOOL_CELL &cell) { return cell.value != 0; }

// The EN/ENO rule of every function block: ENO follows EN, and a block whose
// EN is FALSE does nothing else. Answers whether the block's body runs.
template <typename Block> inline bool enter_block(Block &data) {
    const bool enabled = truth(data.EN);
    assign(data.ENO, enabled);
    return enabled;
}

} // namespace korvel1::iec
