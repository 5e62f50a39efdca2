// Power loss during saves. A child process saves the retain file in a tight
// loop and is killed at a random moment, many times over: after every kill
// the next start must load a complete generation, and one at least as new as
// the first save of the killed run: the newest complete one or the one before.
// And the power itself goes, at a random call of a run's saves, over a model
// of the disk that loses or tears whatever was not forced onto it: the next
// start must load the newest forced generation or the one before it (or the
// one being written, when it reached the disk whole).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "korvel1.h"
#include "retain/power_cut_disk.h"
#include "retain/retain_harness.h"
#include "retain/saver_protocol.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/test_paths.h"

namespace {

using korvel1::test::Bytes;
using korvel1::test::ChildProcess;
using korvel1::test::generation_data;
using korvel1::test::generation_of;
using korvel1::test::PowerCutDisk;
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
        const auto saved = [] { return std::filesystem::exists(saver::kFirstSaveDone); };
        korvel1::test::eventually([&] { return saved() || child.exited(); },
                                  std::chrono::seconds(60));
        if (saved()) return ::testing::AssertionSuccess();
        if (child.exited())
            return ::testing::AssertionFailure() << "saver ended: it found no complete generation";
        return ::testing::AssertionFailure() << "saver made no save within 60 s";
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

// ---- Power cuts ------------------------------------------------------------------

constexpr const char *kCutIdentity = "4B31";
constexpr uint32_t kCutSize = 16;

uint64_t completed_saves() {
    korvel1_retain_save_status status{};
    status.size = sizeof status;
    korvel1_get_retain_save_status(&status);
    return status.saves_completed;
}

class PowerCut : public korvel1::test::RetainStore {
  protected:
    // Runs of up to three saves, each cut at a random call (or after its
    // last save), then a start on what the disk kept. Answers how many
    // runs lost the power while a save was under way.
    static int cut_runs(int runs, std::mt19937 &random) {
        std::vector<uint32_t> forced; // generations counted as saved, oldest first
        uint32_t next_generation = 1;
        int cut_during_a_save = 0;
        std::uniform_int_distribution<uint64_t> cut_point(1, 32);
        for (int run = 0; run < runs; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            PowerCutDisk::install();
            const std::optional<Bytes> loaded = load(kCutIdentity, kCutSize);
            PowerCutDisk::cut_at(cut_point(random));
            std::vector<uint32_t> unforced; // written in this run, not counted
            for (int save_number = 0; save_number < 3 && !PowerCutDisk::cut_happened();
                 ++save_number) {
                const uint32_t generation = next_generation++;
                const uint64_t before = completed_saves();
                save(generation_data(generation, kCutSize));
                if (completed_saves() > before)
                    forced.push_back(generation);
                else
                    unforced.push_back(generation);
            }
            if (PowerCutDisk::cut_happened()) ++cut_during_a_save;
            CleanupRetain();
            PowerCutDisk::apply_cut(random);
            PowerCutDisk::uninstall();
            (void)loaded;

            const std::optional<Bytes> after = load(kCutIdentity, kCutSize);
            if (forced.empty()) continue; // nothing was promised yet
            if (!after.has_value()) {
                ADD_FAILURE() << "no generation after the cut; newest forced " << forced.back();
                return cut_during_a_save;
            }
            const std::optional<uint32_t> generation = generation_of(*after);
            if (!generation.has_value()) {
                ADD_FAILURE() << "torn region loaded";
                return cut_during_a_save;
            }
            const bool newest = *generation == forced.back();
            const bool one_before = forced.size() >= 2 && *generation == forced[forced.size() - 2];
            const bool being_written =
                std::find(unforced.begin(), unforced.end(), *generation) != unforced.end();
            if (!newest && !one_before && !being_written) {
                ADD_FAILURE() << "loaded generation " << *generation << ", newest forced "
                              << forced.back();
                return cut_during_a_save;
            }
            // The start on a generation newer than the forced one: from now
            // on it is the one the disk holds, as if forced.
            if (being_written) forced.push_back(*generation);
        }
        return cut_during_a_save;
    }
};

TEST_F(PowerCut, ACutAtAnyCallLeavesTheNewestForcedGenerationOrTheOneBefore) {
    struct Case {
        const char *name;
        bool backup_blocked; // a directory in the backup's place: every save goes beside
    };
    for (const Case c : {Case{"with backups", false}, Case{"no backup possible", true}}) {
        SCOPED_TRACE(c.name);
        korvel1::test::remove_retain_files();
        if (c.backup_blocked) std::filesystem::create_directory(rb_file_bckp);
        const unsigned seed = std::random_device{}();
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        ::testing::internal::CaptureStderr(); // the failed move to the backup, once per run
        constexpr int kRuns = 1000;
        const int cuts = cut_runs(kRuns, random);
        ::testing::internal::GetCapturedStderr();
        std::printf("[ power cut ] %s: %d runs, %d of them cut during a save\n", c.name, kRuns,
                    cuts);
        EXPECT_GE(cuts, kRuns / 2) << "the cuts must fall mostly inside saves";
        korvel1::test::remove_retain_files();
    }
}

} // namespace
