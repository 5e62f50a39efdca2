// The child of the power-loss test: loads the newest complete generation,
// then saves the retain file in a tight loop, each save one generation
// further and written by the store's saver thread, until it is killed. Exits with 3 without saving
// when the start finds no complete generation, so the test sees a lost generation at once.
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "korvel1.h"
#include "retain/retain_store.h"
#include "retain/saver_protocol.h"

namespace {

namespace saver = korvel1::test::saver;

uint32_t data_size() { return saver::kDataSize; }

uint32_t decode(const uint8_t *value) {
    return static_cast<uint32_t>(value[0]) | static_cast<uint32_t>(value[1]) << 8 |
           static_cast<uint32_t>(value[2]) << 16 | static_cast<uint32_t>(value[3]) << 24;
}

// The generation that every value of the loaded region holds; false when a
// value is missing or differs.
bool load_generation(uint32_t *generation) {
    if (CheckRetainBuffer() != 1) return false;
    uint8_t value[saver::kValueSize];
    for (uint32_t offset = 0; offset < saver::kDataSize; offset += saver::kValueSize) {
        if (Remind(offset, saver::kValueSize, value) != 1) return false;
        if (offset == 0) *generation = decode(value);
        if (decode(value) != *generation) return false;
    }
    return true;
}

void save_generation(uint32_t generation) {
    uint8_t value[saver::kValueSize];
    for (uint32_t i = 0; i < saver::kValueSize; ++i)
        value[i] = static_cast<uint8_t>(generation >> (8 * i));
    InValidateRetainBuffer();
    for (uint32_t offset = 0; offset < saver::kDataSize; offset += saver::kValueSize)
        Retain(offset, saver::kValueSize, value);
    ValidateRetainBuffer();
    // One generation after the other, as saves a second apart are: none is
    // superseded, so the test knows which one a torn file was.
    korvel1::retain::testing::wait_for_saves();
}

void announce_first_save() {
    if (FILE *marker = std::fopen(saver::kFirstSaveDone, "wb")) std::fclose(marker);
}

} // namespace

int main() {
    korvel1::retain::testing::set_retained_size(data_size);
    PLC_ID = const_cast<char *>(saver::kIdentity);
    InitRetain();
    uint32_t generation = 0;
    if (!load_generation(&generation)) return 3;

    // Every cycle of this child is a final one, so every cycle saves.
    PLC_shutdown = 1;
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(saver::kLifetimeSeconds);
    save_generation(++generation);
    announce_first_save();
    while (std::chrono::steady_clock::now() < give_up)
        save_generation(++generation);
    CleanupRetain();
    return 0;
}
