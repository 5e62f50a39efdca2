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
    std::string aside;    // where the library keeps it when another PLC starts afresh
};

// The identity bytes of a --plc-id text (pairs of hex digits, checked).
std::vector<uint8_t> identity_bytes(const std::string &plc_id);

// The newest complete retain file of another identity, unless a complete
// file of this identity is there too (the current file, the backup, or the
// one the library set aside for it): then this run loads its own values and
// the library keeps the other identity's file aside by itself.
std::optional<ForeignRetainFile> find_foreign_retain_file(const std::vector<uint8_t> &identity,
                                                          Crc32 crc32);

// The file in which the library sets aside the generation of an identity
// (hex, empty for none): one file per identity.
std::string aside_file_name(const std::string &identity_hex);

// The command line that goes on from a refused start: the arguments given,
// with --plc-id set to plc_id (left out when empty) and, when fresh,
// --fresh-retain; words a shell would split or expand are quoted.
std::string command_going_on(const std::vector<std::string> &arguments, const std::string &plc_id,
                             bool fresh);

} // namespace korvel1::host
