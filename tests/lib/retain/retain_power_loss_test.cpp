// Power loss during saves: a child process saves the retain file in a tight
// loop and is killed at a random moment, many times over. After every kill
// the next start must load a complete generation, and one at least as new as
// the first save of the killed run: the newest complete one or the one before.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "korvel1.h"
#include "retain/retain_harness.h"
#include "retain/saver_protocol.h"
#include "support/child_process.h"
#include "support/test_paths.h"

namespace {

using korvel1::test::Bytes;
using korvel1::test::ChildProcess;
using korvel1::test::generation_data;
using korvel1::test::generation_of;
namespace saver = korvel1::test::saver;

class PowerLoss : public korvel1::test::RetainStore {
  protected:
    // Whether the killed child left a valid current file, or a torn one.
    static bool current_file_valid() {
        start(saver::kIdentity, saver::kDataSize);
        const bool valid = CheckRetainFile(rb_file) == 1;
        CleanupRetain();
        return valid;
    }

    // The generation that a torn current file was being written with, when
    // its first value made it to the disk.
    static std::optional<uint32_t> generation_being_written() {
        const Bytes torn = korvel1::test::read_file(rb_file);
        const size_t first_value = 8 + 4; // header with the 4 identity bytes
        if (torn.size() < first_value + saver::kValueSize) return std::nullopt;
        return generation_of(
            Bytes(torn.begin() + first_value, torn.begin() + first_value + saver::kValueSize));
    }

    // Starts the saver and waits until its first save of this run is done.
    static ::testing::AssertionResult first_save_done(ChildProcess &child) {
        if (!child.started()) return ::testing::AssertionFailure() << "saver did not start";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(saver::kFirstSaveDone)) {
            if (child.exited())
                return ::testing::AssertionFailure()
                       << "saver ended: it found no complete generation";
            if (std::chrono::steady_clock::now() > deadline)
                return ::testing::AssertionFailure() << "saver made no save within 60 s";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(PowerLoss, KillDuringSavesAlwaysLeavesTheNewestOrThePreviousGeneration) {
    start(saver::kIdentity, saver::kDataSize);
    save(generation_data(1, saver::kDataSize));
    CleanupRetain();

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_us(0, 20000);
    uint32_t previous = 1;
    int kills = 0;
    int torn = 0;
    int torn_showing = 0; // torn files whose first value shows what was being written
    // As many kills as a minute allows, within limits, so that a slow
    // machine still makes enough of them and a fast one does not overdo it.
    constexpr int kFewestKills = 20;
    const auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (kills < korvel1::test::kMostKills &&
           (kills < kFewestKills || std::chrono::steady_clock::now() < budget_end)) {
        SCOPED_TRACE("kill " + std::to_string(kills) + ", seed " + std::to_string(seed));
        std::filesystem::remove(saver::kFirstSaveDone);
        {
            ChildProcess child(korvel1::test::tool_path("retain_saver_tool"));
            ASSERT_TRUE(first_save_done(child));
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
            child.kill();
        }
        ++kills;
        std::optional<uint32_t> interrupted;
        if (!current_file_valid()) {
            ++torn;
            interrupted = generation_being_written();
            if (interrupted) ++torn_showing;
        }

        const std::optional<Bytes> loaded = load(saver::kIdentity, saver::kDataSize);
        ASSERT_TRUE(loaded.has_value()) << "no complete generation left";
        const std::optional<uint32_t> generation = generation_of(*loaded);
        ASSERT_TRUE(generation.has_value()) << "torn region loaded";
        // The killed run started from previous and completed previous + 1.
        ASSERT_GT(*generation, previous);
        // Torn while writing the next one: the newest complete is the backup.
        if (interrupted) {
            ASSERT_EQ(*generation + 1, *interrupted);
        }
        previous = *generation;
        CleanupRetain();
    }
    std::printf("[ power loss ] %d kills, %d left a torn current file (%d of them showing the "
                "generation being written), %u generations saved\n",
                kills, torn, torn_showing, previous);
    RecordProperty("kills", kills);
    RecordProperty("torn_current_files", torn);
}

} // namespace
