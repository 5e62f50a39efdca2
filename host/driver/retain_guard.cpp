#include "driver/retain_guard.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace korvel1::host {

namespace {

// The CRC-32 of a whole complete file, its trailing CRC included.
constexpr uint32_t kCompleteFileResidue = 0x2144DF1Cu;
// Far above any retain file of this application; a larger one is not read.
constexpr uintmax_t kLargestRetainFile = 1u << 20;

constexpr std::array<const char *, 3> kRetainFiles = {
    "retain_buffer_file", "retain_buffer_file.bak", "retain_buffer_file.aside"};

uint32_t little_endian_u32(const std::string &bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
    return value;
}

// The identity of a complete retain file; nothing for anything else. Only
// regular files are read: a FIFO in the file's place must not block the
// host (the library refuses such a file too).
std::optional<std::string> complete_file_identity(const char *path, Crc32 crc32) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (error || !std::filesystem::is_regular_file(status)) return std::nullopt;
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size < 12 || size > kLargestRetainFile) return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    if (bytes.size() != size) return std::nullopt;
    if (crc32(bytes.data(), static_cast<uint32_t>(bytes.size()), 0) != kCompleteFileResidue)
        return std::nullopt;
    const uint64_t data_size = little_endian_u32(bytes, 0);
    const uint64_t identity_size = little_endian_u32(bytes, 4);
    if (12 + identity_size + data_size != bytes.size()) return std::nullopt;
    return bytes.substr(8, identity_size);
}

std::string hex(const std::string &bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (const char c : bytes) {
        const auto b = static_cast<uint8_t>(c);
        text += kDigits[b >> 4];
        text += kDigits[b & 0xF];
    }
    return text;
}

} // namespace

std::vector<uint8_t> identity_bytes(const std::string &plc_id) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < plc_id.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(plc_id.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::optional<ForeignRetainFile> find_foreign_retain_file(const std::vector<uint8_t> &identity,
                                                          Crc32 crc32) {
    const std::string own(identity.begin(), identity.end());
    std::optional<ForeignRetainFile> foreign;
    for (const char *path : kRetainFiles) {
        const std::optional<std::string> found = complete_file_identity(path, crc32);
        if (!found) continue;
        if (*found == own) return std::nullopt;
        // The aside file is already out of harm's way.
        if (!foreign && path != kRetainFiles.back()) foreign = ForeignRetainFile{path, hex(*found)};
    }
    return foreign;
}

} // namespace korvel1::host
