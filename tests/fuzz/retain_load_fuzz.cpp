// The retain store's check and load at start, on arbitrary file bytes and an
// arbitrary PLC_ID. The store must accept a file exactly when its CRC-32
// over all bytes leaves the residue 0x2144DF1C and its identity length and
// bytes match the identity taken from PLC_ID; it must fall back to the
// backup when the current file fails; and the loads must return the bytes
// of the accepted file, never read outside it or outside the destination.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "korvel1.h"
#include "retain/retain_store.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kResidue = 0x2144DF1Cu;

// Bit-by-bit CRC-32, independent of the store's table.
uint32_t reference_crc(const Bytes &bytes) {
    uint32_t r = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        r ^= b;
        for (int bit = 0; bit < 8; ++bit)
            r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1u)));
    }
    return ~r;
}

uint32_t little_endian(const Bytes &bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

bool carries_identity(const Bytes &file) {
    if (file.size() < 8) return false;
    const uint32_t stored = little_endian(file, 4);
    if (stored != retain_info.hash_size) return false;
    if (file.size() - 8 < stored) return false;
    return stored == 0 || std::memcmp(file.data() + 8, retain_info.hash, stored) == 0;
}

// What every store accepts: a right CRC and the right identity. A store may
// also insist that the file was written for the current data size and is
// exactly one file long, so the checks come in two strengths.
bool may_accept(const Bytes &file) {
    return reference_crc(file) == kResidue && carries_identity(file);
}

bool must_accept(const Bytes &file) {
    return may_accept(file) && little_endian(file, 0) == retain_info.data_size &&
           file.size() == 12ull + retain_info.hash_size + retain_info.data_size;
}

void write_file(const char *path, const Bytes &bytes, bool present) {
    std::remove(path);
    if (!present) return;
    FILE *out = std::fopen(path, "wb");
    if (out == nullptr) std::abort();
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
}

void put_le32(Bytes &file, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        file.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A file: raw bytes, raw bytes with a right CRC, or a well-formed file for
// this store's identity and size, intact or with one byte changed. The
// shapes let the fuzzer reach the identity check and the loads, not only
// the CRC.
Bytes file_from(korvel1::fuzz::Input &in) {
    const uint8_t shape = in.byte();
    if (shape % 4 < 2) {
        Bytes file = in.bytes(in.byte());
        if (shape % 4 == 1) put_le32(file, reference_crc(file));
        return file;
    }
    Bytes file;
    put_le32(file, (shape & 0x10) != 0 ? in.byte() : retain_info.data_size);
    put_le32(file, retain_info.hash_size);
    file.insert(file.end(), retain_info.hash, retain_info.hash + retain_info.hash_size);
    const Bytes data = in.bytes(retain_info.data_size);
    file.insert(file.end(), data.begin(), data.end());
    file.resize(8 + retain_info.hash_size + retain_info.data_size, 0x5A);
    put_le32(file, reference_crc(file));
    if (shape % 4 == 3) file[in.u16() % file.size()] ^= static_cast<uint8_t>(1 + in.byte() % 255);
    return file;
}

// No save is ever due: the store under test is only checked and loaded.
void frozen_clock(IecTime *now) { *now = IecTime{0, 0}; }

uint32_t retained_size = 0;
uint32_t fuzzed_retained_size() { return retained_size; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    korvel1::retain::testing::set_clock(frozen_clock);
    korvel1::retain::testing::set_retained_size(fuzzed_retained_size);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    korvel1::fuzz::Input in(data, size);
    const uint8_t choice = in.byte();
    retained_size = in.byte() % 40;

    // PLC_ID: absent, or any text (hex or not, odd length or not).
    std::string id_text;
    const bool has_id = (choice & 1) != 0;
    if (has_id) {
        const Bytes raw = in.bytes(in.byte() % 48);
        for (uint8_t c : raw)
            id_text.push_back(c == 0 ? '0' : static_cast<char>(c));
    }
    char *id = has_id ? strdup(id_text.c_str()) : nullptr;
    PLC_ID = id;

    InitRetain();
    if (retain_info.hash_size != id_text.size() / 2) std::abort();
    if (retain_info.data_offset != retain_info.hash_size + 8) std::abort();
    if (retain_info.data_size != retained_size) std::abort();

    const bool current_present = (choice & 2) != 0;
    const bool backup_present = (choice & 4) != 0;
    const Bytes current = file_from(in);
    const Bytes backup = file_from(in);
    write_file(rb_file, current, current_present);
    write_file(rb_file_bckp, backup, backup_present);

    const int answer = CheckRetainBuffer();
    const bool current_may = current_present && may_accept(current);
    const bool backup_may = backup_present && may_accept(backup);
    const bool current_must = current_present && must_accept(current);
    const bool backup_must = backup_present && must_accept(backup);
    if (retained_size == 0) {
        if (answer != 1 || retain_buffer != nullptr) std::abort();
    } else {
        if (answer != 0 && !current_may && !backup_may) std::abort();
        if (answer == 0 && (current_must || (!current_may && backup_must))) std::abort();
        if ((answer != 0) != (retain_buffer != nullptr)) std::abort();
    }

    // The file that must have been loaded, where that is certain.
    const Bytes *loaded = nullptr;
    if (answer != 0 && retained_size != 0) {
        if (current_must || (current_may && !backup_may)) {
            loaded = &current;
        } else if (!current_may) {
            loaded = &backup;
        }
    }
    if (loaded != nullptr && must_accept(*loaded)) {
        // The restore traversal's calls: consecutive pieces from offset 0,
        // into destinations of exactly their size.
        uint32_t offset = 0;
        while (offset < retained_size) {
            const uint32_t count = std::min<uint32_t>(1 + in.byte() % 8, retained_size - offset);
            std::vector<uint8_t> destination(count, 0xA5);
            if (Remind(offset, count, destination.data()) != 1) std::abort();
            const uint8_t *want = loaded->data() + retain_info.data_offset + offset;
            if (std::memcmp(destination.data(), want, count) != 0) std::abort();
            offset += count;
        }
    }

    // The first cycle closes the read stream; no save is due.
    InValidateRetainBuffer();
    if (retain_buffer != nullptr) std::abort();
    ValidateRetainBuffer();
    CleanupRetain();
    PLC_ID = nullptr;
    std::free(id);
    return 0;
}
