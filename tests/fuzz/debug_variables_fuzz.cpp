// RegisterDebugVariable and UnpackVar with any index, any type code and any
// forced bytes, over a table of cells of every kind (value, reference,
// output reference, skipped and unknown codes) whose flags and values start
// as the input says; then one fill of the debug buffer. UnpackVar must
// resolve every entry as the cell layouts say, nothing may touch a cell of
// an unknown code or read a forced value past its type's size, and a fill
// must write exactly the traced bytes and never more than the buffer holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "debugger/debug_publish.h"
#include "debugger/variable_table.h"
#include "fuzz/fuzz_input.h"
#include "iec/cells.h"
#include "korvel1.h"
#include "platform/platform.h"

namespace {

namespace iec = korvel1::iec;
namespace dbg = korvel1::debugger;
namespace plat = korvel1::platform;

// Where flags, forced value and pointer sit in a cell of a code: the layout
// of a value or reference cell of a type with the code's size and the
// platform's natural alignment for it.
struct Layout {
    size_t cell_size;
    size_t flags_at;
    size_t forced_at; // reference cells
};

template <typename T> constexpr Layout value_layout() {
    return {sizeof(korvel1_value_cell<T>), offsetof(korvel1_value_cell<T>, flags), 0};
}
template <typename T> constexpr Layout ref_layout() {
    return {sizeof(korvel1_ref_cell<T>), offsetof(korvel1_ref_cell<T>, flags),
            offsetof(korvel1_ref_cell<T>, forced_value)};
}

// Generated code's value type for each base code (only the size is fixed;
// the type adds the alignment).
template <template <typename> class Cell> struct ByBase;
#define KORVEL1_BASE_TYPES(F)                                                                      \
    F(float), F(double), F(int8_t), F(int16_t), F(int32_t), F(int64_t), F(uint8_t), F(uint16_t),   \
        F(uint32_t), F(uint64_t), F(IEC_TIME), F(uint8_t), F(uint16_t), F(uint32_t), F(uint64_t),  \
        F(IEC_BOOL), F(IEC_STRING), F(IEC_TIME), F(IEC_TIME), F(IEC_TIME)
#define KORVEL1_VALUE(T) value_layout<T>()
#define KORVEL1_REF(T) ref_layout<T>()
constexpr Layout kValueLayouts[iec::kKindStride] = {KORVEL1_BASE_TYPES(KORVEL1_VALUE)};
constexpr Layout kRefLayouts[iec::kKindStride] = {KORVEL1_BASE_TYPES(KORVEL1_REF)};

// One table entry's storage: the cell, and for reference cells the real
// variable, each allocated with exactly its size.
struct Variable {
    uint32_t code = 0;
    std::unique_ptr<uint8_t[]> cell;
    std::unique_ptr<uint8_t[]> real;
    Layout layout{};

    uint8_t *flags() const { return cell.get() + layout.flags_at; }
    iec::CellKind kind() const { return iec::cell_kind(code); }
};

uint32_t code_from(uint8_t choice, korvel1::fuzz::Input &in) {
    if (choice < 200) return choice % 61u;      // every valid code and the skipped one
    if (choice < 230) return 61 + choice % 16u; // just above
    return in.u32();                            // anything
}

void build(Variable &variable, korvel1::fuzz::Input &in) {
    const iec::CellKind kind = variable.kind();
    const uint32_t base = variable.code % iec::kKindStride;
    const uint32_t size = iec::type_size(variable.code);
    if (kind == iec::CellKind::None) {
        // Nothing may touch such a cell: one byte, so any access past it is caught.
        variable.layout = {1, 0, 0};
        variable.cell = std::make_unique<uint8_t[]>(1);
        return;
    }
    variable.layout = kind == iec::CellKind::Value ? kValueLayouts[base] : kRefLayouts[base];
    variable.cell = std::make_unique<uint8_t[]>(variable.layout.cell_size);
    in.fill(variable.cell.get(), variable.layout.cell_size);
    if (kind != iec::CellKind::Value) {
        variable.real = std::make_unique<uint8_t[]>(size);
        in.fill(variable.real.get(), size);
        uint8_t *target = variable.real.get();
        std::memcpy(variable.cell.get(), &target, sizeof target);
    }
}

// What UnpackVar must answer for a variable as its cell is now.
void check_unpack(dbgvardsc_t &entry, const Variable &variable) {
    void *real = nullptr;
    uint8_t flags = 0xEE;
    void *visible = UnpackVar(&entry, &real, &flags);
    switch (variable.kind()) {
    case iec::CellKind::None:
        if (flags != 0 || real != nullptr || visible != nullptr) std::abort();
        return;
    case iec::CellKind::Value:
        if (flags != *variable.flags() || real != variable.cell.get() || visible != real)
            std::abort();
        return;
    default: {
        const uint8_t own = *variable.flags();
        const uint8_t want = variable.kind() == iec::CellKind::OutputReference
                                 ? static_cast<uint8_t>(own | iec::OUTPUT_FLAG)
                                 : own;
        void *shown = (own & iec::FORCE_FLAG) != 0
                          ? static_cast<void *>(variable.cell.get() + variable.layout.forced_at)
                          : variable.real.get();
        if (flags != want || real != variable.real.get() || visible != shown) std::abort();
    }
    }
}

// The bytes a fill must hold: every traced entry's visible value, a string
// as its length byte and characters, never more than 126 of them.
std::vector<uint8_t> expected_fill(std::vector<dbgvardsc_t> &entries) {
    std::vector<uint8_t> fill;
    for (dbgvardsc_t &entry : entries) {
        if (entry.type_code == iec::kSkippedCode) continue;
        void *real = nullptr;
        uint8_t flags = 0;
        const auto *visible = static_cast<const uint8_t *>(UnpackVar(&entry, &real, &flags));
        if ((flags & iec::DEBUG_FLAG) == 0) continue;
        if (iec::is_string_code(entry.type_code)) {
            const uint8_t length = visible[0] > 126 ? 126 : visible[0];
            fill.push_back(length);
            fill.insert(fill.end(), visible + 1, visible + 1 + length);
        } else {
            fill.insert(fill.end(), visible, visible + iec::type_size(entry.type_code));
        }
    }
    return fill;
}

void register_variable(korvel1::fuzz::Input &in, dbg::VariableTable table) {
    const uint8_t how = in.byte();
    uint32_t index = in.byte();
    if ((how & 0x80) != 0) index = in.u32();
    if (index < table.count && (how & 0x40) != 0) {
        const uint32_t code = table.entries[index].type_code;
        // Exactly the value's size (1 byte for a code without one): a read
        // past it is caught.
        const uint32_t size = iec::type_size(code) != 0 ? iec::type_size(code) : 1;
        std::vector<uint8_t> forced(size);
        in.fill(forced.data(), size);
        dbg::register_variable(table, index, forced.data());
    } else if ((how & 0x40) != 0) {
        uint8_t forced = in.byte();
        dbg::register_variable(table, index, &forced);
    } else {
        dbg::register_variable(table, index, nullptr);
    }
}

void publish_and_check(std::vector<dbgvardsc_t> &entries, dbg::VariableTable table) {
    const std::vector<uint8_t> want = expected_fill(entries);
    if (want.size() > dbg::kDebugBufferCapacity) std::abort();
    dbg::publish_debug(table);
    uint32_t tick = 0, bytes = 0;
    void *buffer = nullptr;
    if (GetDebugData(&tick, &bytes, &buffer) != 0) std::abort();
    if (bytes != want.size() || buffer != debug_buffer) std::abort();
    if (bytes != 0 && std::memcmp(buffer, want.data(), bytes) != 0) std::abort();
    FreeDebugData();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The debug section and the debug-data signal, as startPLC creates them;
    // the target drives the cycle's publishing itself, on one thread.
    debug_sem = plat::semaphore_create(1, 1);
    debug_wait_sem = plat::semaphore_create(0, 1);
    __DEBUG = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    korvel1::fuzz::Input in(data, size);
    const uint32_t count = 1 + in.byte() % 12;
    std::vector<Variable> variables(count);
    std::vector<dbgvardsc_t> entries(count);
    for (uint32_t i = 0; i < count; ++i) {
        variables[i].code = code_from(in.byte(), in);
        build(variables[i], in);
        entries[i] = {variables[i].cell.get(), variables[i].code};
    }
    // Tables larger than the buffer are refused; drop entries until it fits.
    std::optional<dbg::VariableTable> table;
    while (!(table = dbg::table_of(entries.data(), static_cast<uint32_t>(entries.size())))) {
        entries.pop_back();
        variables.pop_back();
    }

    for (int steps = 0; !in.empty() && steps < 32; ++steps) {
        switch (in.byte() % 6) {
        case 0:
        case 1:
            register_variable(in, *table);
            break;
        case 2:
            dbg::reset_variables(*table);
            break;
        case 3:
            publish_and_check(entries, *table);
            break;
        default:
            for (size_t i = 0; i < entries.size(); ++i)
                check_unpack(entries[i], variables[i]);
            break;
        }
    }
    publish_and_check(entries, *table);
    return 0;
}
