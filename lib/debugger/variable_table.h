// The debugger's internal view of the variable table: the application's
// table, tables in general, where the debugger reaches into a cell, and the
// cycle's inline pass over the application's table.
//
// Every traversal takes the table it works on; the exported operations give
// it dbgvardsc. Tests hand the same functions tables of their own (reference
// cells, strings, skipped entries: kinds the application does not have).
//
// The cycle's own pass does not go through __for_each_variable_do and
// UnpackVar, which are exported and so reached through a function pointer
// and a call that the compiler may not inline: for_each_flagged_entry
// resolves each entry of the application's table inline, with UnpackVar's
// result, reading each flags byte at a place fixed at build time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>

#include "iec/cells.h"
#include "iec/korvel1_layout.h"
#include "korvel1.h"

namespace korvel1::debugger {

// Entries of the application's table, and the sum of their sizes: the
// capacity of debug_buffer, since a fill writes each entry at most once and
// never more than its size.
inline constexpr uint32_t kApplicationVariableCount = iec::kKorvel1VariableCount;
inline constexpr uint32_t kDebugBufferCapacity = iec::kKorvel1ValueBytes;

// One entry per debug index, pointing into RES0__INSTANCE0. Constant; the
// cells it points to are not.
extern const dbgvardsc_t (&dbgvardsc)[kApplicationVariableCount];

// Entries in index order. The traversals only read entries; they are handed
// out without const because the visiting functions of the interface take
// plain pointers.
struct VariableTable {
    dbgvardsc_t *entries;
    uint32_t count;
};

// dbgvardsc as a table.
VariableTable application_table();

// Sum of the sizes of a table's entries (entries the traversal skips count 0).
uint32_t table_capacity(const dbgvardsc_t *entries, uint32_t count);

// A table of the caller's entries; none when one fill of it could exceed
// debug_buffer.
std::optional<VariableTable> table_of(dbgvardsc_t *entries, uint32_t count);

// __for_each_variable_do on table: visit on every entry whose code is not
// 60, in index order.
void for_each_variable(VariableTable table, void (*visit)(dbgvardsc_t *));

// GetRetainSize on table: forms retain_size afresh and answers it.
uint32_t retained_size(VariableTable table);

namespace layout_detail {

// The value type that generated code stores for each base code. The cell
// rules fix only the sizes; the types add the alignment, and with it the
// place of a reference cell's forced value.
using BaseTypes = std::tuple<float, double, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
                             uint32_t, uint64_t, IEC_TIME, uint8_t, uint16_t, uint32_t, uint64_t,
                             IEC_BOOL, IEC_STRING, IEC_TIME, IEC_TIME, IEC_TIME>;
static_assert(std::tuple_size_v<BaseTypes> == iec::kKindStride);

struct CellOffsets {
    uint32_t value_cell_flags; // offset of the flags byte in a value cell
    uint32_t ref_cell_flags;   // offset of the flags byte in a reference cell
    uint32_t ref_cell_forced;  // offset of forced_value in a reference cell
};

template <typename T> constexpr CellOffsets layout_of() {
    return {offsetof(korvel1_value_cell<T>, flags), offsetof(korvel1_ref_cell<T>, flags),
            offsetof(korvel1_ref_cell<T>, forced_value)};
}

template <std::size_t... Base>
constexpr std::array<CellOffsets, iec::kKindStride> layouts_of(std::index_sequence<Base...>) {
    return {layout_of<std::tuple_element_t<Base, BaseTypes>>()...};
}

template <std::size_t... Base> constexpr bool sizes_agree(std::index_sequence<Base...>) {
    return ((sizeof(std::tuple_element_t<Base, BaseTypes>) == iec::type_size(Base)) && ...);
}

inline constexpr auto kBaseCodes = std::make_index_sequence<iec::kKindStride>{};
inline constexpr std::array<CellOffsets, iec::kKindStride> kLayouts = layouts_of(kBaseCodes);
static_assert(sizes_agree(kBaseCodes), "a base type does not have the size of its code");
static_assert(kLayouts[iec::kStringCode].value_cell_flags == 127);
static_assert(kLayouts[iec::kBoolCode].ref_cell_flags == sizeof(void *));

// Where each entry of the application's table keeps its flags byte, as an
// offset into RES0__INSTANCE0. The program declares value cells only.
static_assert(sizeof(KORVEL1) <= UINT16_MAX, "flags offsets are 16 bits");

constexpr std::array<uint16_t, iec::kKorvel1VariableCount> application_flags_offsets() {
    std::array<uint16_t, iec::kKorvel1VariableCount> offsets{};
    for (uint32_t index = 0; index < offsets.size(); ++index) {
        const iec::CellLayout &cell = iec::kKorvel1Layout[index];
        offsets[index] = static_cast<uint16_t>(
            cell.offset + kLayouts[cell.type_code % iec::kKindStride].value_cell_flags);
    }
    return offsets;
}

inline constexpr std::array<uint16_t, iec::kKorvel1VariableCount> kApplicationFlagsOffsets =
    application_flags_offsets();

} // namespace layout_detail

// Where the debugger reaches into an entry's cell. All null for a code above
// 59: such an entry has no cell the debugger may touch.
struct CellPlaces {
    uint8_t *flags;     // the cell's flags byte; change it only through iec/cells.h helpers
    void *forced_store; // value cell: its value; reference cells: forced_value
    void *real_value;   // value cell: its value; reference cells: what value_ptr points to
    iec::CellKind kind;
};

inline CellPlaces cell_places(const dbgvardsc_t &entry) {
    auto *cell = static_cast<uint8_t *>(entry.cell);
    const iec::CellKind kind = iec::cell_kind(entry.type_code);
    if (kind == iec::CellKind::None) return {nullptr, nullptr, nullptr, kind};
    const layout_detail::CellOffsets &layout =
        layout_detail::kLayouts[entry.type_code % iec::kKindStride];
    if (kind == iec::CellKind::Value) return {cell + layout.value_cell_flags, cell, cell, kind};
    void *target = nullptr;
    std::memcpy(&target, cell, sizeof target); // value_ptr, whatever its pointee type
    return {cell + layout.ref_cell_flags, cell + layout.ref_cell_forced, target, kind};
}

// An entry as UnpackVar reports it to a caller that preset the real
// variable to null: the visible value, the real variable and the flags.
struct Resolved {
    void *visible;
    void *real;
    uint8_t flags;
};

// A value cell is its own visible and real variable.
inline Resolved resolve_value_cell(const dbgvardsc_t &entry, uint8_t flags) {
    return {entry.cell, entry.cell, flags};
}

// What UnpackVar answers; none for a code above 59.
inline std::optional<Resolved> resolve(const dbgvardsc_t &entry) {
    const CellPlaces places = cell_places(entry);
    if (places.flags == nullptr) return std::nullopt;
    const uint8_t flags = iec::load_flags(*places.flags);
    switch (places.kind) {
    case iec::CellKind::Value:
        return resolve_value_cell(entry, flags);
    case iec::CellKind::OutputReference:
        return Resolved{(flags & iec::FORCE_FLAG) != 0 ? places.forced_store : places.real_value,
                        places.real_value, static_cast<uint8_t>(flags | iec::OUTPUT_FLAG)};
    default:
        return Resolved{(flags & iec::FORCE_FLAG) != 0 ? places.forced_store : places.real_value,
                        places.real_value, flags};
    }
}

namespace layout_detail {

// Steps for flagged entries stay out of line: the scan below is unrolled,
// and one copy of the step per type code serves all entries of that code,
// with the code's size and kind folded in.
template <uint32_t Code, typename Step>
[[gnu::noinline]] void step_value_cell(Step &step, dbgvardsc_t &entry, uint8_t flags) {
    step(entry, resolve_value_cell(entry, flags), Code);
}

// The application's table, all value cells: per entry one byte load at a
// constant offset and one test, in index order (the comma fold runs left
// to right). The entry itself is read only when flagged. Everything is
// passed by value so that it stays in registers across the atomic loads.
template <std::size_t Index, typename Step>
[[gnu::always_inline]] inline void scan_entry(const uint8_t *instance, uint8_t wanted,
                                              dbgvardsc_t *entries, Step &step) {
    const uint8_t flags = iec::load_flags(instance[kApplicationFlagsOffsets[Index]]);
    if ((flags & wanted) != 0) [[unlikely]]
        step_value_cell<iec::kKorvel1Layout[Index].type_code>(step, entries[Index], flags);
}

template <typename Step, std::size_t... Index>
void scan_application_table(uint8_t wanted, dbgvardsc_t *entries, Step &step,
                            std::index_sequence<Index...>) {
    const auto *instance = reinterpret_cast<const uint8_t *>(&RES0__INSTANCE0);
    (scan_entry<Index>(instance, wanted, entries, step), ...);
}

} // namespace layout_detail

namespace layout_detail {

// The fill of one application entry outside a retain save: its value when
// the entry is traced. The code's size is a constant here, so the copy is a
// single load and store; the cursor goes from entry to entry in a register.
template <std::size_t Index>
[[gnu::always_inline]] inline uint8_t *trace_application_entry(const uint8_t *instance,
                                                               uint8_t *cursor) {
    constexpr iec::CellLayout cell = iec::kKorvel1Layout[Index];
    constexpr uint32_t size = iec::type_size(cell.type_code);
    const uint8_t flags = iec::load_flags(instance[kApplicationFlagsOffsets[Index]]);
    if ((flags & iec::DEBUG_FLAG) != 0) {
        std::memcpy(cursor, instance + cell.offset, size);
        cursor += size;
    }
    return cursor;
}

template <std::size_t... Index>
uint8_t *trace_application_entries(uint8_t *cursor, std::index_sequence<Index...>) {
    const auto *instance = reinterpret_cast<const uint8_t *>(&RES0__INSTANCE0);
    ((cursor = trace_application_entry<Index>(instance, cursor)), ...);
    return cursor;
}

constexpr bool only_value_cells_without_strings() {
    for (const iec::CellLayout &cell : iec::kKorvel1Layout)
        if (iec::cell_kind(cell.type_code) != iec::CellKind::Value ||
            iec::is_string_code(cell.type_code))
            return false;
    return true;
}

} // namespace layout_detail

// The application's table holds value cells only, none of them a string. On
// such a table the debug and retain steps differ from a plain copy of the
// traced values only by their Retain calls: a forced value cell holds its
// forced value itself (nothing to write through) and no length byte needs
// bounding. Outside a retain save those calls write nothing, so the retain
// traversal has nothing to do and the fill is trace_application_table.
static_assert(layout_detail::only_value_cells_without_strings());

// The debug traversal's fill of dbgvardsc outside a retain save: the same
// bytes at the same places, from cursor on. Answers the cursor after them.
inline uint8_t *trace_application_table(uint8_t *cursor) {
    return layout_detail::trace_application_entries(
        cursor, std::make_index_sequence<kApplicationVariableCount>{});
}

// ---- The traced indices of the application's table ----------------------------
// One bit per debug index, set by RegisterDebugVariable before it sets the
// entry's DEBUG_FLAG and cleared by ResetDebugVariables before it clears the
// flags: outside a reset the bits are a superset of the traced entries (the
// host makes both calls from one thread, under the debug section), and a
// fill checks
// each listed entry's flag, so it traces exactly what the full scan would.
// The fill walks the set bits only, so its cost follows what is traced; with
// many traced it takes the unrolled scan, which is cheaper per entry.
inline constexpr uint32_t kTracedWords = (kApplicationVariableCount + 63) / 64;
struct TracedIndices {
    std::array<std::atomic<uint64_t>, kTracedWords> bits;
    std::atomic<uint32_t> count; // bits set, so that a fill need not count them
};

// Above this many listed entries the full scan costs less than the list.
inline constexpr uint32_t kListedFillLimit = 48;

namespace layout_detail {

struct TracedPlace {
    uint16_t flags; // offset of the flags byte in RES0__INSTANCE0
    uint16_t value; // offset of the value
    uint8_t size;   // bytes traced: 1, 2, 4 or 8
};

constexpr std::array<TracedPlace, iec::kKorvel1VariableCount> traced_places() {
    std::array<TracedPlace, iec::kKorvel1VariableCount> places{};
    for (uint32_t index = 0; index < places.size(); ++index) {
        const iec::CellLayout &cell = iec::kKorvel1Layout[index];
        places[index] = {kApplicationFlagsOffsets[index], static_cast<uint16_t>(cell.offset),
                         static_cast<uint8_t>(iec::type_size(cell.type_code))};
    }
    return places;
}

inline constexpr std::array<TracedPlace, iec::kKorvel1VariableCount> kTracedPlaces =
    traced_places();

constexpr bool sizes_are_words() {
    for (const TracedPlace &place : kTracedPlaces)
        if (place.size != 1 && place.size != 2 && place.size != 4 && place.size != 8) return false;
    return true;
}
static_assert(sizes_are_words(), "a listed fill copies 1, 2, 4 or 8 bytes");

// One listed entry, when its flag still says traced.
[[gnu::always_inline]] inline uint8_t *trace_listed_entry(const uint8_t *instance, uint32_t index,
                                                          uint8_t *cursor) {
    const TracedPlace &place = kTracedPlaces[index]; // read in place: no copy on the stack
    if ((iec::load_flags(instance[place.flags]) & iec::DEBUG_FLAG) == 0) return cursor;
    const uint8_t *value = instance + place.value;
    switch (place.size) {
    case 1:
        *cursor = *value;
        break;
    case 2:
        std::memcpy(cursor, value, 2);
        break;
    case 4:
        std::memcpy(cursor, value, 4);
        break;
    default:
        std::memcpy(cursor, value, 8);
        break;
    }
    return cursor + place.size;
}

} // namespace layout_detail

// The fill of dbgvardsc outside a retain save from the traced indices: the
// same bytes as trace_application_table.
inline uint8_t *trace_listed_entries(const TracedIndices &listed, uint8_t *cursor) {
    if (listed.count.load(std::memory_order_relaxed) > kListedFillLimit)
        return trace_application_table(cursor);
    const auto *instance = reinterpret_cast<const uint8_t *>(&RES0__INSTANCE0);
#pragma GCC unroll 4
    for (uint32_t word = 0; word < kTracedWords; ++word) {
        for (uint64_t bits = listed.bits[word].load(std::memory_order_relaxed); bits != 0;
             bits &= bits - 1) {
            const uint32_t index = word * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
            cursor = layout_detail::trace_listed_entry(instance, index, cursor);
        }
    }
    return cursor;
}

// The cycle's pass over dbgvardsc, in ascending index order, as
// __for_each_variable_do makes it: every entry is resolved, and
// step(entry, resolved, type_code) runs for those whose flags carry any bit
// of wanted. Steps of the cycle ignore the other entries anyway, so leaving
// them out changes nothing but the cost.
template <typename Step> void for_each_flagged_entry(uint8_t wanted, Step &&step) {
    layout_detail::scan_application_table(wanted, const_cast<dbgvardsc_t *>(dbgvardsc), step,
                                          std::make_index_sequence<kApplicationVariableCount>{});
}

} // namespace korvel1::debugger
