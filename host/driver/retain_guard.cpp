#include "driver/retain_guard.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace korvel1::host {

namespace {

// The CRC-32 of a whole complete file, its trailing CRC included.
constexpr uint32_t kCompleteFileResidue = 0x2144DF1Cu;
// Far above any retain file of this application; a larger one is not read.
constexpr uintmax_t kLargestRetainFile = 1u << 20;

constexpr std::array<const char *, 2> kGenerationFiles = {"retain_buffer_file",
                                                          "retain_buffer_file.bak"};
// Where earlier versions of the library set aside any identity's file.
constexpr char kSharedAsideFile[] = "retain_buffer_file.aside";
// The library names identities longer than this by their CRC-32.
constexpr size_t kLongestNamedIdentity = 32;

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

// The aside file of identity bytes, named as the library names it.
std::string aside_file_of(const std::string &identity, Crc32 crc32) {
    if (identity.size() <= kLongestNamedIdentity) return aside_file_name(hex(identity));
    char name[48];
    std::snprintf(
        name, sizeof name, "%s-crc%08X", kSharedAsideFile,
        static_cast<unsigned>(crc32(identity.data(), static_cast<uint32_t>(identity.size()), 0)));
    return name;
}

// Safe to paste into a shell as one word.
std::string quoted(const std::string &word) {
    const bool plain = !word.empty() &&
                       word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                              "0123456789_./:=,@%+-") == std::string::npos;
    if (plain) return word;
    std::string text = "'";
    for (const char c : word)
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

} // namespace

std::vector<uint8_t> identity_bytes(const std::string &plc_id) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < plc_id.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(plc_id.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string aside_file_name(const std::string &identity_hex) {
    return std::string(kSharedAsideFile) + "-" + (identity_hex.empty() ? "none" : identity_hex);
}

std::optional<ForeignRetainFile> find_foreign_retain_file(const std::vector<uint8_t> &identity,
                                                          Crc32 crc32) {
    const std::string own(identity.begin(), identity.end());
    for (const std::string &path : {aside_file_of(own, crc32), std::string(kSharedAsideFile)})
        if (complete_file_identity(path.c_str(), crc32) == own) return std::nullopt;
    std::optional<ForeignRetainFile> foreign;
    for (const char *path : kGenerationFiles) {
        const std::optional<std::string> found = complete_file_identity(path, crc32);
        if (!found) continue;
        if (*found == own) return std::nullopt;
        if (!foreign) foreign = ForeignRetainFile{path, hex(*found), aside_file_of(*found, crc32)};
    }
    return foreign;
}

std::string command_going_on(const std::vector<std::string> &arguments, const std::string &plc_id,
                             bool fresh) {
    std::vector<std::string> words;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string &word = arguments[i];
        if (word == "--plc-id") {
            ++i; // and its value
        } else if (word != "--fresh-retain" && word.rfind("--plc-id=", 0) != 0) {
            words.push_back(word);
        }
    }
    // After the command word, where the host's own examples put it.
    const auto at =
        !words.empty() && words[0].rfind('-', 0) != 0 ? words.begin() + 1 : words.begin();
    if (!plc_id.empty()) words.insert(at, {"--plc-id", plc_id});
    if (fresh) words.push_back("--fresh-retain");
    std::string text = "korvel1-host";
    for (const std::string &word : words)
        text += " " + quoted(word);
    return text;
}

} // namespace korvel1::host
