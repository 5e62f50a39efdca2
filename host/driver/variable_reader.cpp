#include "driver/variable_reader.h"

#include <mutex>
#include <vector>

#include "values/catalogue.h"

namespace korvel1::host {

namespace {

// The table's entries in visiting order. The visit has no context
// argument, so the collection goes through this one list, filled once per
// load of a library under the mutex and constant afterwards (the table
// never changes while the library is loaded). The test command loads the
// library once per file, often into the same LibraryApi object: the load's
// serial tells the loads apart, since a library loaded again may sit at
// another address.
std::mutex entries_mutex;
std::vector<dbgvardsc_t *> entries;
const LibraryApi *entries_of = nullptr;
uint64_t entries_load = 0;

void collect(dbgvardsc_t *entry) { entries.push_back(entry); }

dbgvardsc_t *entry_of(const LibraryApi &api, uint32_t index) {
    std::lock_guard<std::mutex> lock(entries_mutex);
    if (entries_of != &api || entries_load != api.load_serial || entries.empty()) {
        entries.clear();
        api.for_each_variable_do(collect);
        entries_of = &api;
        entries_load = api.load_serial;
    }
    // The visit skips entries of type code 60; with none, position is index.
    if (entries.size() != catalogue().size() || index >= entries.size()) return nullptr;
    return entries[index];
}

} // namespace

std::optional<RawValue> read_variable(const LibraryApi &api, uint32_t index) {
    if (!api.for_each_variable_do || !api.UnpackVar) return std::nullopt;
    dbgvardsc_t *entry = entry_of(api, index);
    if (!entry) return std::nullopt;
    void *real = nullptr;
    uint8_t flags = 0;
    const void *visible = api.UnpackVar(entry, &real, &flags);
    if (!visible || entry->type_code != catalogue()[index].type_code) return std::nullopt;
    return raw_from_bytes(entry->type_code, static_cast<const uint8_t *>(visible));
}

std::optional<std::vector<bool>> read_retained_flags(const LibraryApi &api) {
    if (!api.for_each_variable_do || !api.UnpackVar || !api.config_init) return std::nullopt;
    api.config_init();
    std::vector<bool> retained;
    for (uint32_t index = 0; index < catalogue().size(); ++index) {
        dbgvardsc_t *entry = entry_of(api, index);
        if (!entry) return std::nullopt;
        void *real = nullptr;
        uint8_t flags = 0;
        api.UnpackVar(entry, &real, &flags);
        retained.push_back((flags & KORVEL1_RETAIN_FLAG) != 0);
    }
    return retained;
}

} // namespace korvel1::host
