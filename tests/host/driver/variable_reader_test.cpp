// Reading a variable that is not traced goes through the library's table.
#include "driver/variable_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "driver/library_api.h"
#include "values/catalogue.h"
#include "values/values.h"

namespace {

using korvel1::host::catalogue;
using korvel1::host::LibraryApi;
using korvel1::host::RawValue;

// A library's table: one cell per variable, every cell holding the same
// first byte, so that a read tells which table it went through.
struct Table {
    explicit Table(uint8_t mark) {
        for (const auto &variable : catalogue()) {
            RawValue value{variable.type_code, {}};
            value.bytes[0] = mark;
            cells.push_back(value);
        }
        for (const auto &variable : catalogue())
            entries.push_back({&cells[variable.index], variable.type_code});
    }
    std::vector<RawValue> cells;
    std::vector<dbgvardsc_t> entries;
};

Table *visited = nullptr; // the table of the library "loaded" now

LibraryApi api_of(uint64_t load) {
    LibraryApi api;
    api.load_serial = load;
    api.for_each_variable_do = [](void (*visit)(dbgvardsc_t *)) {
        for (dbgvardsc_t &entry : visited->entries)
            visit(&entry);
    };
    api.UnpackVar = [](dbgvardsc_t *entry, void **real, uint8_t *flags) -> void * {
        *real = static_cast<RawValue *>(entry->cell)->bytes.data();
        *flags = 0;
        return *real;
    };
    return api;
}

// The test command loads the library once per file into the same object;
// a load that sits elsewhere in memory must not be read through the
// entries of the one before (they point into memory that was unloaded).
TEST(VariableReader, ALibraryLoadedAgainIsReadThroughItsOwnTable) {
    const uint32_t index = 0; // any variable
    Table first(0x11);
    Table second(0x22);
    LibraryApi api = api_of(1);
    visited = &first;
    auto value = korvel1::host::read_variable(api, index);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->bytes[0], 0x11);

    api = api_of(2); // the same object, another load
    visited = &second;
    value = korvel1::host::read_variable(api, index);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->bytes[0], 0x22) << "read through the table of the earlier load";
    visited = nullptr;
}

} // namespace
