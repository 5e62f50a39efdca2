// Before a start: does the working directory hold the retained values of
// another PLC? A run with a missing or mistyped --plc-id would otherwise
// start on defaults and its saves would push that PLC's generations aside.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel1::host {

// Continues a CRC-32 over bytes (the library's GenerateCRC32Sum).
using Crc32 = uint32_t (*)(const void *data, uint32_t length, uint32_t crc);

struct ForeignRetainFile {
    std::string file;     // "retain_buffer_file" or "retain_buffer_file.bak"
    std::string identity; // its identity bytes in hex, empty when it has none
};

// The identity bytes of a --plc-id text (pairs of hex digits, checked).
std::vector<uint8_t> identity_bytes(const std::string &plc_id);

// The newest complete retain file of another identity, unless a complete
// file of this identity is there too (the current file, the backup, or the
// one the library set aside): then this run loads its own values and the
// library keeps the other identity's file aside by itself.
std::optional<ForeignRetainFile> find_foreign_retain_file(const std::vector<uint8_t> &identity,
                                                          Crc32 crc32);

} // namespace korvel1::host
