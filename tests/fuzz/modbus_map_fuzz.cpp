// korvel1-host's Modbus map parser with any text. Whatever the bytes: a
// refusal names the map and a line that exists; an accepted map has no two
// entries on one address, only inputs writable, every entry within 65535,
// and its printed text reads back to the same text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modbus/modbus_map.h"
#include "values/catalogue.h"

namespace {

namespace host = korvel1::host;

void require(bool condition) {
    if (!condition) std::abort();
}

size_t line_count(std::string_view text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

void check_accepted(const host::ModbusMap &map) {
    const auto &entries = map.entries();
    require(!entries.empty());
    for (size_t n = 0; n < entries.size(); ++n) {
        const host::MapEntry &e = entries[n];
        require(e.address + e.width - 1 <= 65535);
        require(e.address + e.width <= map.extent(e.table));
        if (e.writable) {
            require(e.source == host::MapSource::Variable);
            require(host::catalogue()[e.index].role == host::Role::Input);
            require(map.writable_at(e.table, e.address) == &e);
        }
        if (n > 0 && entries[n - 1].table == e.table)
            require(entries[n - 1].address + entries[n - 1].width <= e.address);
    }
    std::string error;
    const auto again = host::ModbusMap::parse(map.text(), "printed", error);
    require(again != nullptr && again->text() == map.text() &&
            again->entries().size() == entries.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::string error;
    const auto map = host::ModbusMap::parse(text, "fuzz.map", error);
    if (map == nullptr) {
        require(error.rfind("fuzz.map:", 0) == 0);
        const unsigned long line = std::strtoul(error.c_str() + 9, nullptr, 10);
        require(line >= 1 && line <= line_count(text));
        return 0;
    }
    check_accepted(*map);
    return 0;
}
