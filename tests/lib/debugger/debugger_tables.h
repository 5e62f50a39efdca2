// Helpers for the debugger tests: tables of cells that the tests build
// (the application has no reference cells and no strings), the debugger's
// operations on them, and the entries a traversal visits.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "debugger/debug_publish.h"
#include "debugger/variable_table.h"
#include "korvel1.h"
#include "retain/retain_store.h"

namespace korvel1::test {

// The table the test built, while a ScopedTable lives; none otherwise.
inline std::optional<debugger::VariableTable> &scoped_table() {
    static std::optional<debugger::VariableTable> table;
    return table;
}

// The retained size of the scoped table, for the retain store's start.
inline uint32_t scoped_retained_size() { return debugger::retained_size(*scoped_table()); }

// Runs the debugger operations below on a caller-supplied table for the
// lifetime of the object; the retain store takes its retained size from it.
class ScopedTable {
  public:
    ScopedTable(dbgvardsc_t *entries, uint32_t count) {
        scoped_table() = debugger::table_of(entries, count);
        EXPECT_TRUE(scoped_table().has_value()) << "test table larger than the debug buffer";
        if (scoped_table()) retain::testing::set_retained_size(scoped_retained_size);
    }
    template <uint32_t N>
    explicit ScopedTable(dbgvardsc_t (&entries)[N]) : ScopedTable(entries, N) {}
    ~ScopedTable() {
        scoped_table().reset();
        retain::testing::set_retained_size(nullptr);
    }
    ScopedTable(const ScopedTable &) = delete;
    ScopedTable &operator=(const ScopedTable &) = delete;
};

// The debugger's operations on the scoped table, or the exported ones on
// the application's table when no table is scoped.
inline void register_variable(uint32_t index, void *forced) {
    if (scoped_table()) {
        debugger::register_variable(*scoped_table(), index, forced);
    } else {
        RegisterDebugVariable(index, forced);
    }
}

inline void reset_variables() {
    if (scoped_table()) {
        debugger::reset_variables(*scoped_table());
    } else {
        ResetDebugVariables();
    }
}

inline void init_debug() {
    if (scoped_table()) {
        debugger::init_debug(*scoped_table());
    } else {
        __init_debug();
    }
}

inline void publish_debug() {
    if (scoped_table()) {
        debugger::publish_debug(*scoped_table());
    } else {
        __publish_debug();
    }
}

inline uint32_t retain_size_of_table() {
    return scoped_table() ? debugger::retained_size(*scoped_table()) : GetRetainSize();
}

// The entries __for_each_variable_do visits, in visiting order.
inline std::vector<dbgvardsc_t *> &visited_entries() {
    static std::vector<dbgvardsc_t *> entries;
    return entries;
}

inline std::vector<dbgvardsc_t *> visit_all() {
    visited_entries().clear();
    auto visit = [](dbgvardsc_t *entry) { visited_entries().push_back(entry); };
    if (scoped_table()) {
        debugger::for_each_variable(*scoped_table(), visit);
    } else {
        __for_each_variable_do(visit);
    }
    return visited_entries();
}

// The real variable and flags of an entry, as UnpackVar reports them.
struct Unpacked {
    void *visible;
    void *real;
    uint8_t flags;
};

inline Unpacked unpack(dbgvardsc_t *entry) {
    Unpacked result{nullptr, nullptr, 0xEE};
    result.visible = UnpackVar(entry, &result.real, &result.flags);
    return result;
}

inline uint8_t cell_flags(dbgvardsc_t *entry) { return unpack(entry).flags; }

} // namespace korvel1::test
