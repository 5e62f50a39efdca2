// Debug publishing, forcing and the retain traversals.
//
// Sections: module state; the per-entry steps (debug, retain, restore,
// release); start, cycle and stop; the host's operations; the same
// operations on a given table, which the exported ones apply to dbgvardsc.
//
// Every cycle makes exactly one pass over the variable table: the debug
// traversal when the PLC thread got the debug section and the buffer,
// otherwise the retain traversal. Both save the retained values and write
// forced outputs through; only the first fills the buffer.
//
// Strings: a length byte above 126 is not a string this system can hold.
// RegisterDebugVariable refuses to force such a value, and a fill traces a
// string whose length byte got above 126 some other way as the longest
// string (127 bytes, length byte shown as 126), so a fill never reads past
// the value nor writes more than the entry's size.
#include <atomic>
#include <cstring>

#include "debugger/debug_publish.h"
#include "debugger/variable_table.h"
#include "iec/cells.h"
#include "korvel1.h"
#include "retain/retain_store.h"
#include "runtime/host_sync.h"

namespace iec = korvel1::iec;
namespace dbg = korvel1::debugger;

extern "C" {
// The values of the last fill. The PLC thread writes it only after it has
// claimed it (buffer_state 0 -> 1); the host reads it from GetDebugData until
// FreeDebugData hands it back (1 -> 0).
KORVEL1_API uint8_t debug_buffer[dbg::kDebugBufferCapacity];
}

namespace {

// ---- Module state -------------------------------------------------------------------

// 0 free, 1 busy (a fill was handed to the host). Changed only by
// compare-exchanges with a full barrier (the cycle's claim, FreeDebugData's
// AtomicCompareExchange), except the reset at start, which is an atomic
// store as well because a host thread may be freeing at that moment.
int32_t buffer_state;

// The cycle's claim, 0 -> 1. A busy buffer is seen without a write.
bool claim_buffer() {
    std::atomic_ref<int32_t> state(buffer_state);
    int32_t expected = 0;
    return state.load(std::memory_order_relaxed) == 0 &&
           state.compare_exchange_strong(expected, 1, std::memory_order_seq_cst);
}

// End of the bytes of the current or last fill. Written by the PLC thread
// during a fill, and at start and stop while no PLC thread runs; read by
// the host in GetDebugData after the debug-data signal, which orders the
// read after the fill that raised it.
constinit std::atomic<uint8_t *> buffer_cursor{debug_buffer};

// Running offset into the retained data while a traversal saves or restores;
// 0 otherwise. The PLC thread in a cycle, the control thread at start.
uint32_t retain_offset;

// The application's traced indices (see TracedIndices). Host threads set and
// clear bits; the PLC thread reads them in a fill.
constinit dbg::TracedIndices traced_indices{};

void list_traced(dbg::VariableTable table, uint32_t index) {
    if (table.entries != dbg::dbgvardsc) return;
    const uint64_t bit = uint64_t{1} << (index % 64);
    if ((traced_indices.bits[index / 64].fetch_or(bit, std::memory_order_relaxed) & bit) == 0)
        traced_indices.count.fetch_add(1, std::memory_order_relaxed);
}

void clear_traced_list(dbg::VariableTable table) {
    if (table.entries != dbg::dbgvardsc) return;
    for (std::atomic<uint64_t> &word : traced_indices.bits)
        word.store(0, std::memory_order_relaxed);
    traced_indices.count.store(0, std::memory_order_relaxed);
}

constexpr char kRetainInvalid[] = "RETAIN memory invalid - defaults used";
static_assert(sizeof kRetainInvalid == 38, "logged with its terminating zero byte");

constexpr uint8_t kLongestString = sizeof(IEC_STRING::body);

// What the exported iterators see of an entry: UnpackVar's answer.
dbg::Resolved unpack(dbgvardsc_t *entry) {
    dbg::Resolved resolved{nullptr, nullptr, 0};
    resolved.visible = UnpackVar(entry, &resolved.real, &resolved.flags);
    return resolved;
}

bool has(uint8_t flags, uint8_t bits) { return (flags & bits) == bits; }

bool is_forced_output(uint8_t flags) {
    return has(flags, iec::DEBUG_FLAG | iec::FORCE_FLAG | iec::OUTPUT_FLAG);
}

// ---- Per-entry steps -------------------------------------------------------------------

// Copies the traced bytes of a visible value to destination and answers
// their count: the whole value, or for a string its length byte and the
// characters that belong to it.
uint32_t trace_value(uint8_t *destination, const void *visible, uint32_t code) {
    if (!iec::is_string_code(code)) {
        const uint32_t size = iec::type_size(code);
        std::memcpy(destination, visible, size);
        return size;
    }
    const uint8_t length = *static_cast<const uint8_t *>(visible);
    const uint8_t shown = length > kLongestString ? kLongestString : length;
    std::memcpy(destination, visible, 1u + shown);
    destination[0] = shown;
    return 1u + shown;
}

void save_retained(void *real, uint32_t size) {
    Retain(retain_offset, size, real);
    retain_offset += size;
}

// The steps of the debug and retain traversals, shared by the exported
// iterators and the cycle's inline pass. Both do nothing for an entry whose
// flags carry neither DEBUG_FLAG nor RETAIN_FLAG.
constexpr uint8_t kStepFlags = iec::DEBUG_FLAG | iec::RETAIN_FLAG;

// The entry's type code comes as an argument, so that the cycle's pass can
// give it as a constant. Writes at cursor and answers the cursor after the
// traced bytes.
inline uint8_t *debug_step(const dbg::Resolved &value, uint32_t code, uint8_t *cursor) {
    if ((value.flags & kStepFlags) == 0) return cursor;
    if ((value.flags & iec::DEBUG_FLAG) != 0) {
        const uint32_t traced = trace_value(cursor, value.visible, code);
        if (is_forced_output(value.flags)) std::memcpy(value.real, cursor, traced);
        cursor += traced;
    }
    if ((value.flags & iec::RETAIN_FLAG) != 0) save_retained(value.real, iec::type_size(code));
    return cursor;
}

inline void retain_step(const dbg::Resolved &value, uint32_t code) {
    if ((value.flags & kStepFlags) == 0) return;
    const uint32_t size = iec::type_size(code);
    if (is_forced_output(value.flags)) std::memmove(value.real, value.visible, size);
    if ((value.flags & iec::RETAIN_FLAG) != 0) save_retained(value.real, size);
}

void traverse(dbg::VariableTable table, void (*step)(dbgvardsc_t *)) {
    retain_offset = 0;
    dbg::for_each_variable(table, step);
    retain_offset = 0;
}

void begin_fill() {
    buffer_cursor.store(debug_buffer, std::memory_order_relaxed);
    retain_offset = 0;
}

void end_fill(uint8_t *cursor) {
    retain_offset = 0;
    buffer_cursor.store(cursor, std::memory_order_relaxed);
    InitiateDebugTransfer();
}

// The cycle's pass, the same steps as DebugIterator and RetainIterator on
// the same entries in the same order, without a call per entry. The cursor
// is published at the start and the end only: the host reads it once the
// fill is signalled. Outside a save a plain copy does (see
// trace_application_table).
void fill_debug_buffer(bool save_under_way) {
    uint8_t *cursor = debug_buffer;
    begin_fill();
    if (!save_under_way) {
        cursor = dbg::trace_listed_entries(traced_indices, cursor);
    } else {
        dbg::for_each_flagged_entry(
            kStepFlags, [&cursor](const dbgvardsc_t &, const dbg::Resolved &value, uint32_t code) {
                cursor = debug_step(value, code, cursor);
            });
    }
    end_fill(cursor);
}

// Nothing to do outside a save, which is almost every cycle.
void save_retained_values(bool save_under_way) {
    if (!save_under_way) return;
    retain_offset = 0;
    dbg::for_each_flagged_entry(kStepFlags, [](const dbgvardsc_t &, const dbg::Resolved &value,
                                               uint32_t code) { retain_step(value, code); });
    retain_offset = 0;
}

// The same two passes through the iterators, on any table.
void fill_debug_buffer(dbg::VariableTable table) {
    begin_fill();
    dbg::for_each_variable(table, DebugIterator);
    end_fill(buffer_cursor.load(std::memory_order_relaxed));
}

void save_retained_values(dbg::VariableTable table) { traverse(table, RetainIterator); }

// One cycle's publishing: a retain save around exactly one pass, the fill
// when the debug section and the buffer are free. InValidateRetainBuffer
// begins the snapshot when a save is due (closing the load stream first),
// so from then on the store says whether this cycle saves; both
// passes are told, and ValidateRetainBuffer, which does nothing without a
// save under way, is called only with one.
template <typename Fill, typename Save> void publish(Fill fill, Save save) {
    retain_offset = 0;
    InValidateRetainBuffer();
    const bool save_under_way = korvel1::retain::save_under_way();
    if (korvel1::cycle_enters_debug_section()) {
        if (claim_buffer()) {
            fill(save_under_way);
        } else {
            save(save_under_way);
        }
        korvel1::cycle_leaves_debug_section();
    } else {
        save(save_under_way);
    }
    if (save_under_way) ValidateRetainBuffer();
}

// A forced value the system must not hold: a string longer than 126.
bool acceptable_forced_value(uint32_t code, const void *forced) {
    return !iec::is_string_code(code) || *static_cast<const uint8_t *>(forced) <= kLongestString;
}

} // namespace

extern "C" {

// A host may run this iterator itself, again and again without a new fill
// in between: an entry whose whole size no longer fits before the buffer's
// end is not traced (its write-through and save still happen). Within one
// fill every entry fits, since the capacity is the sum of all sizes.
KORVEL1_API void DebugIterator(dbgvardsc_t *entry) {
    const dbg::Resolved value = unpack(entry);
    uint8_t *cursor = buffer_cursor.load(std::memory_order_relaxed);
    const auto room = static_cast<size_t>(debug_buffer + dbg::kDebugBufferCapacity - cursor);
    if ((value.flags & iec::DEBUG_FLAG) != 0 && iec::type_size(entry->type_code) > room) {
        retain_step(value, entry->type_code);
        return;
    }
    uint8_t *const after = debug_step(value, entry->type_code, cursor);
    if (after != cursor) buffer_cursor.store(after, std::memory_order_relaxed);
}

KORVEL1_API void RetainIterator(dbgvardsc_t *entry) {
    retain_step(unpack(entry), entry->type_code);
}

KORVEL1_API void RemindIterator(dbgvardsc_t *entry) {
    const dbg::Resolved value = unpack(entry);
    if ((value.flags & iec::RETAIN_FLAG) == 0) return;
    const uint32_t size = iec::type_size(entry->type_code);
    Remind(retain_offset, size, value.real);
    retain_offset += size;
}

KORVEL1_API void ResetDebugVariablesIterator(dbgvardsc_t *entry) {
    const dbg::CellPlaces places = dbg::cell_places(*entry);
    if (places.flags != nullptr) iec::clear_flags(*places.flags, iec::DEBUG_FLAG | iec::FORCE_FLAG);
}

// ---- Start, cycle and stop ------------------------------------------------------------

KORVEL1_API void __init_debug(void) { dbg::init_debug(dbg::application_table()); }

KORVEL1_API void __publish_debug(void) {
    publish([](bool saving) { fill_debug_buffer(saving); },
            [](bool saving) { save_retained_values(saving); });
}

KORVEL1_API void __retrieve_debug(void) {}

// Wakes a host thread still waiting in GetDebugData: it returns with no bytes
// and the tick of the last cycle. The buffer's state is left as it is.
KORVEL1_API void __cleanup_debug(void) {
    buffer_cursor.store(debug_buffer, std::memory_order_relaxed);
    InitiateDebugTransfer();
    CleanupRetain();
}

// ---- The host's operations --------------------------------------------------------------

KORVEL1_API void RegisterDebugVariable(uint32_t index, void *forced) {
    dbg::register_variable(dbg::application_table(), index, forced);
}

KORVEL1_API void ResetDebugVariables(void) { dbg::reset_variables(dbg::application_table()); }

KORVEL1_API int GetDebugData(uint32_t *tick_out, uint32_t *size_out, void **buffer_out) {
    const int status = WaitDebugData(tick_out);
    if (status != 0) return status;
    uint8_t *end = buffer_cursor.load(std::memory_order_acquire);
    *size_out = static_cast<uint32_t>(end - debug_buffer);
    *buffer_out = debug_buffer;
    return 0;
}

KORVEL1_API void FreeDebugData(void) { AtomicCompareExchange(&buffer_state, 1, 0); }

} // extern "C"

// ---- The operations on a given table ------------------------------------------------

namespace korvel1::debugger {

// The flags go first: once FORCE_FLAG is set the program no longer assigns
// the cell, so the value copied next cannot be overwritten by a cycle.
// memmove, because a host may pass the cell's own storage as the value.
void register_variable(VariableTable table, uint32_t index, void *forced) {
    if (index >= table.count) return;
    const dbgvardsc_t &entry = table.entries[index];
    const CellPlaces places = cell_places(entry);
    if (places.flags == nullptr) return;
    list_traced(table, index);
    if (forced == nullptr) {
        iec::set_flags(*places.flags, iec::DEBUG_FLAG);
        return;
    }
    if (!acceptable_forced_value(entry.type_code, forced)) return;
    iec::set_flags(*places.flags, iec::DEBUG_FLAG | iec::FORCE_FLAG);
    const uint32_t size = iec::type_size(entry.type_code);
    std::memmove(places.forced_store, forced, size);
    if (places.kind == iec::CellKind::OutputReference) {
        std::memmove(places.real_value, forced, size);
    }
}

// The list is cleared first: a fill during the reset may leave out entries
// being released, never trace one that is not flagged.
void reset_variables(VariableTable table) {
    clear_traced_list(table);
    for_each_variable(table, ResetDebugVariablesIterator);
}

void init_debug(VariableTable table) {
    buffer_cursor.store(debug_buffer, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(buffer_state).store(0, std::memory_order_seq_cst);
    retain_offset = 0;
    InitRetain();
    if (CheckRetainBuffer() != 0) {
        traverse(table, RemindIterator);
    } else {
        LogMessage(1, kRetainInvalid, sizeof kRetainInvalid);
        retain_offset = 0;
    }
}

void publish_debug(VariableTable table) {
    if (table.entries == dbgvardsc) {
        __publish_debug();
        return;
    }
    // Other tables may hold forced outputs, which every pass writes through.
    publish([table](bool) { fill_debug_buffer(table); },
            [table](bool) { save_retained_values(table); });
}

} // namespace korvel1::debugger
