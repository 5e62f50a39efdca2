// Helpers for the debugger tests: tables of cells that the tests build
// (the application has no reference cells and no strings), and the entries
// a traversal visits.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "debugger/variable_table.h"
#include "korvel1.h"

namespace korvel1::test {

// Runs the debugger on a caller-supplied table for the lifetime of the
// object, then returns it to the application's table.
class ScopedTable {
  public:
    ScopedTable(dbgvardsc_t *entries, uint32_t count) {
        installed_ = debugger::testing::use_table(entries, count);
        EXPECT_TRUE(installed_) << "test table larger than the debug buffer";
    }
    template <uint32_t N>
    explicit ScopedTable(dbgvardsc_t (&entries)[N]) : ScopedTable(entries, N) {}
    ~ScopedTable() { debugger::testing::use_application_table(); }
    ScopedTable(const ScopedTable &) = delete;
    ScopedTable &operator=(const ScopedTable &) = delete;

  private:
    bool installed_ = false;
};

// The entries __for_each_variable_do visits, in visiting order.
inline std::vector<dbgvardsc_t *> &visited_entries() {
    static std::vector<dbgvardsc_t *> entries;
    return entries;
}

inline std::vector<dbgvardsc_t *> visit_all() {
    visited_entries().clear();
    __for_each_variable_do([](dbgvardsc_t *entry) { visited_entries().push_back(entry); });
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
