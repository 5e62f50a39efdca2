// Drives the retain store as start, cycle and stop do, without a PLC: a
// start with a chosen identity and retained size, saves of whole data
// regions, loads, and the files on disk.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "korvel1.h"
#include "retain/file_faults.h"
#include "retain/retain_store.h"

namespace korvel1::test {

using Bytes = std::vector<uint8_t>;

inline Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline bool file_exists(const std::string &path) { return std::filesystem::exists(path); }

// Where the store keeps the newest generation of another identity: this
// name, "-" and the identity in hex ("none" without one).
inline constexpr char kAsideFile[] = "retain_buffer_file.aside";
inline std::string aside_file(const char *identity) {
    if (identity == nullptr || std::string(identity).size() < 2)
        return std::string(kAsideFile) + "-none";
    std::string hex = std::string(identity).substr(0, std::string(identity).size() / 2 * 2);
    for (char &c : hex)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return std::string(kAsideFile) + "-" + hex;
}

// Every file of the store: the current file, the backup, the aside files
// and a generation written beside the current one.
inline std::vector<std::string> retain_files_present() {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator("."))
        if (entry.path().filename().string().rfind(rb_file, 0) == 0)
            names.push_back(entry.path().filename().string());
    return names;
}

inline void remove_retain_files() {
    for (const std::string &name : retain_files_present())
        std::filesystem::remove_all(name);
}

// Generation data: every 4-byte slot holds the generation number, so a
// region mixed from two saves shows as slots that disagree.
inline Bytes generation_data(uint32_t generation, uint32_t size) {
    Bytes data(size);
    for (uint32_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(generation >> (8 * (i % 4)));
    return data;
}

// The generation a region holds, or nothing when its slots disagree.
inline std::optional<uint32_t> generation_of(const Bytes &data) {
    if (data.size() < 4 || data.size() % 4 != 0) return std::nullopt;
    const uint32_t generation =
        static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
        static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    if (data != generation_data(generation, static_cast<uint32_t>(data.size())))
        return std::nullopt;
    return generation;
}

// The retained size that InitRetain sees in these tests.
inline uint32_t &retained_size_setting() {
    static uint32_t size = 0;
    return size;
}
inline uint32_t configured_retained_size() { return retained_size_setting(); }

// Every test starts with a loaded-library store and leaves one behind.
class RetainStore : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_id_ = PLC_ID;
        korvel1::retain::testing::reset_last_save();
        korvel1::retain::testing::set_retained_size(configured_retained_size);
    }
    void TearDown() override {
        CleanupRetain();
        FileFaults::uninstall();
        korvel1::retain::testing::set_clock(nullptr);
        korvel1::retain::testing::set_retained_size(nullptr);
        korvel1::retain::testing::reset_last_save();
        PLC_shutdown = 0;
        PLC_ID = saved_id_;
    }

    // What __init_debug does before loading: identity and size for this start.
    static void start(const char *identity, uint32_t data_size) {
        CleanupRetain();
        PLC_ID = const_cast<char *>(identity);
        retained_size_setting() = data_size;
        InitRetain();
    }

    // One cycle's save with the given region, written in pieces of piece
    // bytes as a traversal writes one variable after another. Forces the
    // save through the shutdown flag, as the final cycle does.
    static void save(const Bytes &data, uint32_t piece = 4) {
        PLC_shutdown = 1;
        InValidateRetainBuffer();
        write_region(data, piece);
        ValidateRetainBuffer();
        PLC_shutdown = 0;
        korvel1::retain::testing::wait_for_saves();
    }

    static void write_region(const Bytes &data, uint32_t piece) {
        for (uint32_t offset = 0; offset < data.size(); offset += piece) {
            const uint32_t count =
                std::min<uint32_t>(piece, static_cast<uint32_t>(data.size()) - offset);
            Retain(offset, count, const_cast<uint8_t *>(data.data() + offset));
        }
    }

    // A save that the process does not live to finish: it dies in the
    // middle of writing the values, after the header, before the CRC.
    static void save_cut_off(const Bytes &data) {
        FileFaults::install();
        FileFaults::arm_death(FileCall::Write, 2);
        save(data);
        FileFaults::uninstall();
    }

    // The next start: check, then read the region from offsets 0.. as the
    // restore traversal does, and let go of the file as the first cycle does
    // (an open file could be neither renamed nor removed on Windows).
    // Nothing when no file was accepted or a read failed.
    static std::optional<Bytes> load(const char *identity, uint32_t data_size) {
        start(identity, data_size);
        if (CheckRetainBuffer() != 1 || retain_buffer == nullptr) return std::nullopt;
        Bytes data(data_size, 0xEE);
        bool complete = true;
        for (uint32_t offset = 0; offset < data_size && complete; offset += 4) {
            const uint32_t count = std::min<uint32_t>(4, data_size - offset);
            complete = Remind(offset, count, data.data() + offset) == 1;
        }
        std::fclose(retain_buffer);
        retain_buffer = nullptr;
        if (!complete) return std::nullopt;
        return data;
    }

    // The generation the next start loads, or nothing.
    static std::optional<uint32_t> loaded_generation(const char *identity, uint32_t data_size) {
        const std::optional<Bytes> data = load(identity, data_size);
        if (!data) return std::nullopt;
        return generation_of(*data);
    }

  private:
    char *saved_id_ = nullptr;
};

} // namespace korvel1::test
