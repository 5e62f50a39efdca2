// A failing file call at every point of a save, once or from then on: the
// next start must find a complete generation, the one before the save or
// one the run wrote, never a torn region and never nothing, also when a
// later save of the same run is cut off midway by the process' death. When
// only the moves to the backup keep failing, the newest values are on disk.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "korvel1.h"
#include "retain/file_faults.h"
#include "retain/retain_harness.h"

namespace {

using korvel1::test::Bytes;
using korvel1::test::FileCall;
using korvel1::test::FileFaults;
using korvel1::test::generation_data;
using korvel1::test::generation_of;

constexpr const char *kIdentity = "C0FFEE";
constexpr uint32_t kSize = 16;

enum class Ending { Restart, CutOffSave };

// Failing from then on, these calls still let every save write its file. A
// rename that keeps failing does not: a save must then neither move the
// current file nor replace it with a complete new one, and rewriting the
// only complete generation in place could leave none.
bool writes_still_possible(FileCall call) { return call == FileCall::Remove; }

class SaveFaults : public korvel1::test::RetainStore {
  protected:
    // Current file generation 2, backup generation 1, and a run that knows
    // its current file to be complete, as after a start and a few saves.
    static void prepare() {
        FileFaults::uninstall();
        korvel1::test::remove_retain_files();
        start(kIdentity, kSize);
        save(generation_data(1, kSize));
        save(generation_data(2, kSize));
    }

    // How often one save calls each kind on this platform: msvcrt's rename
    // needs a remove and a second rename once a backup exists.
    static uint32_t calls_in_one_save(FileCall call) {
        prepare();
        FileFaults::install();
        save(generation_data(3, kSize));
        return FileFaults::calls(call);
    }

    // Two saves with the fault armed for the first, then the given ending;
    // answers what the next start loads (or nothing).
    static std::optional<Bytes> run(FileCall call, uint32_t nth, bool persistent, Ending ending) {
        prepare();
        FileFaults::install();
        FileFaults::arm(call, nth, persistent);
        ::testing::internal::CaptureStderr(); // "Failed to create retain file" is expected here
        save(generation_data(3, kSize));
        save(generation_data(4, kSize));
        FileFaults::disarm();
        if (ending == Ending::CutOffSave) save_cut_off(generation_data(5, kSize));
        ::testing::internal::GetCapturedStderr();
        return load(kIdentity, kSize);
    }
};

TEST_F(SaveFaults, EveryFailingCallLeavesACompleteGeneration) {
    const FileCall calls[] = {FileCall::Open,   FileCall::Write,  FileCall::Seek,
                              FileCall::Flush,  FileCall::Sync,   FileCall::Close,
                              FileCall::Rename, FileCall::Remove, FileCall::SyncDirectory};
    uint32_t scenarios = 0;
    for (FileCall call : calls) {
        const uint32_t count = calls_in_one_save(call);
        for (uint32_t nth = 1; nth <= count; ++nth) {
            for (bool persistent : {false, true}) {
                for (Ending ending : {Ending::Restart, Ending::CutOffSave}) {
                    SCOPED_TRACE(std::string(korvel1::test::file_call_name(call)) + " #" +
                                 std::to_string(nth) + (persistent ? " from then on" : " once") +
                                 (ending == Ending::Restart ? ", restart" : ", save cut off"));
                    const std::optional<Bytes> loaded = run(call, nth, persistent, ending);
                    ASSERT_TRUE(loaded.has_value()) << "no generation left";
                    const std::optional<uint32_t> generation = generation_of(*loaded);
                    ASSERT_TRUE(generation.has_value()) << "torn region";
                    if (persistent && writes_still_possible(call)) {
                        // A move that keeps failing costs no save.
                        EXPECT_EQ(*generation, 4u);
                    } else if (persistent) {
                        EXPECT_GE(*generation, 2u);
                        EXPECT_LE(*generation, 4u);
                    } else {
                        // The second save ran without a fault and completed.
                        EXPECT_EQ(*generation, 4u);
                    }
                    ++scenarios;
                }
            }
        }
    }
    // A save: open, three writes (header, values, CRC), flush, sync, close,
    // the move to the backup and the directory's sync.
    EXPECT_GE(scenarios, 4u * 9) << "fewer fault points than one save has calls";
}

// Reading can fail too: the check then refuses the file, or the load stops;
// what is loaded in full is a complete generation.
TEST_F(SaveFaults, EveryFailingReadGivesACompleteGenerationOrNone) {
    prepare();
    FileFaults::install();
    ASSERT_EQ(load(kIdentity, kSize).has_value(), true);
    const uint32_t reads = FileFaults::calls(FileCall::Read);
    ASSERT_GE(reads, 4u);
    for (uint32_t nth = 1; nth <= reads; ++nth) {
        SCOPED_TRACE(nth);
        FileFaults::install();
        FileFaults::arm(FileCall::Read, nth, false);
        const std::optional<Bytes> loaded = load(kIdentity, kSize);
        FileFaults::disarm();
        if (!loaded) continue;
        const std::optional<uint32_t> generation = generation_of(*loaded);
        ASSERT_TRUE(generation.has_value()) << "torn region";
        EXPECT_TRUE(*generation == 1 || *generation == 2);
    }
}

} // namespace
