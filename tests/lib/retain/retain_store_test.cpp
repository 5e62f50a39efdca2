// The retain file store through its exported functions: CRC, identity,
// file format, generations, the checks against damaged files, save timing
// and the failures that must neither crash nor load a wrong file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvel1.h"
#include "retain/file_faults.h"
#include "retain/retain_harness.h"
#include "retain/retain_store.h"
#include "runtime/cycle.h"
#include "support/eventually.h"

namespace {

using korvel1::test::Bytes;
using korvel1::test::file_exists;
using korvel1::test::FileCall;
using korvel1::test::FileFaults;
using korvel1::test::generation_data;
using korvel1::test::generation_of;
using korvel1::test::read_file;
using korvel1::test::remove_retain_files;
using korvel1::test::write_file;

constexpr const char *kIdentity = "C0FFEE";
constexpr uint32_t kSize = 16;

class RetainStoreTest : public korvel1::test::RetainStore {};

// ---- CRC-32 -------------------------------------------------------------------------

TEST(RetainCrc, GivesTheCheckValueAndContinuesAcrossAnySplit) {
    const char digits[] = "123456789";
    EXPECT_EQ(GenerateCRC32Sum(digits, 9, 0), 0xCBF43926u);
    EXPECT_EQ(GenerateCRC32Sum(digits, 0, 0), 0u);
    for (uint32_t split = 0; split <= 9; ++split) {
        const uint32_t head = GenerateCRC32Sum(digits, split, 0);
        EXPECT_EQ(GenerateCRC32Sum(digits + split, 9 - split, head), 0xCBF43926u) << split;
    }
}

// ---- Identity ---------------------------------------------------------------------------

struct IdentityCase {
    const char *plc_id;
    Bytes bytes;
};

TEST_F(RetainStoreTest, IdentityBytesComeFromHexPairsAndAnOddLastCharacterIsIgnored) {
    const IdentityCase cases[] = {
        {nullptr, {}},
        {"", {}},
        {"7", {}},
        {"A5C3F", {0xA5, 0xC3}},
        {"a5c3", {0xA5, 0xC3}},
        {"00ff10", {0x00, 0xFF, 0x10}},
        {"ZZ01", {0x00, 0x01}}, // a pair that does not convert gives 0
        {"7G0", {0x07}},        // conversion stops at a non-digit
        // Each conversion begins at its pair and, as scanf does, skips blanks
        // before it counts two characters, which may reach into the next pair.
        {" 5C3", {0x5C, 0xC3}},
        {"  7A", {0x7A, 0x7A}},
        {" 5 ", {0x05}},
        {"-1AB", {0xFF, 0xAB}}, // a sign counts as one of the two characters
        {"+5x9", {0x05, 0x00}},
        {" -5F0", {0xFB, 0x5F}},
    };
    for (const IdentityCase &c : cases) {
        SCOPED_TRACE(c.plc_id != nullptr ? c.plc_id : "(null)");
        start(c.plc_id, 8);
        ASSERT_EQ(retain_info.hash_size, c.bytes.size());
        ASSERT_NE(retain_info.hash, nullptr);
        EXPECT_EQ(Bytes(retain_info.hash, retain_info.hash + retain_info.hash_size), c.bytes);
        EXPECT_EQ(retain_info.data_size, 8u);
        EXPECT_EQ(retain_info.data_offset, c.bytes.size() + 8);
        Bytes header = {8, 0, 0, 0, static_cast<uint8_t>(c.bytes.size()), 0, 0, 0};
        header.insert(header.end(), c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(retain_info.header_crc,
                  GenerateCRC32Sum(header.data(), static_cast<uint32_t>(header.size()), 0));
    }
}

// ---- File format --------------------------------------------------------------------------

// Written once by this store and checked against an independent CRC-32; the
// same bytes are produced and accepted by the Linux and the Windows build.
const Bytes kGoldenFile = {
    0x0B, 0x00, 0x00, 0x00,                         // data size 11
    0x02, 0x00, 0x00, 0x00,                         // identity length 2
    0xA5, 0xC3,                                     // identity of "A5C3F"
    0x01,                                           // BOOL TRUE
    0x34, 0x12,                                     // UINT 0x1234
    0x05, 0x00, 0x00, 0x00, 0x80, 0xB2, 0xE6, 0x0E, // TIME 5 s 250000000 ns
    0xF1, 0x75, 0x8A, 0x4C,                         // CRC-32
};

struct GoldenValues {
    IEC_BOOL flag = 1;
    IEC_UINT word = 0x1234;
    IEC_TIME time{5, 250000000};
};

TEST_F(RetainStoreTest, SavedFileIsByteForByteTheCommittedFile) {
    start("A5C3F", 11);
    EXPECT_EQ(CheckRetainBuffer(), 0);
    GoldenValues values;
    PLC_shutdown = 1;
    InValidateRetainBuffer();
    EXPECT_EQ(Retain(0, 1, &values.flag), 1);
    EXPECT_EQ(Retain(1, 2, &values.word), 1);
    EXPECT_EQ(Retain(3, 8, &values.time), 1);
    EXPECT_EQ(ValidateRetainBuffer(), 0);
    EXPECT_EQ(retain_buffer, nullptr);
    korvel1::retain::testing::wait_for_saves();
    EXPECT_EQ(read_file(rb_file), kGoldenFile);
    EXPECT_EQ(GenerateCRC32Sum(kGoldenFile.data(), static_cast<uint32_t>(kGoldenFile.size()), 0),
              0x2144DF1Cu);
}

TEST_F(RetainStoreTest, CommittedFileLoads) {
    write_file(rb_file, kGoldenFile);
    start("A5C3F", 11);
    ASSERT_EQ(CheckRetainBuffer(), 1);
    ASSERT_NE(retain_buffer, nullptr);
    IEC_BOOL flag = 0;
    IEC_UINT word = 0;
    IEC_TIME time{0, 0};
    EXPECT_EQ(Remind(0, 1, &flag), 1);
    EXPECT_EQ(Remind(1, 2, &word), 1);
    EXPECT_EQ(Remind(3, 8, &time), 1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(word, 0x1234);
    EXPECT_EQ(time.tv_sec, 5);
    EXPECT_EQ(time.tv_nsec, 250000000);
}

// ---- Generations --------------------------------------------------------------------------

TEST_F(RetainStoreTest, FirstSaveCreatesTheFileAndTheNextMovesItToTheBackup) {
    start(kIdentity, kSize);
    EXPECT_EQ(CheckRetainBuffer(), 0);
    EXPECT_EQ(retain_buffer, nullptr);
    save(generation_data(1, kSize));
    ASSERT_TRUE(file_exists(rb_file));
    EXPECT_FALSE(file_exists(rb_file_bckp));
    const Bytes first = read_file(rb_file);
    EXPECT_EQ(first.size(), 12u + 3 + kSize);

    save(generation_data(2, kSize));
    EXPECT_EQ(read_file(rb_file_bckp), first);
    EXPECT_EQ(loaded_generation(kIdentity, kSize), 2u);
}

// ---- Damaged files ----------------------------------------------------------------------------

// Backup: generation 7; current file: generation 8 (or a damaged version of it).
class DamagedCurrentFile : public RetainStoreTest {
  protected:
    void SetUp() override {
        RetainStoreTest::SetUp();
        start(kIdentity, kSize);
        save(generation_data(7, kSize));
        save(generation_data(8, kSize));
        valid_ = read_file(rb_file);
    }
    // What the next start loads with this current file in place.
    std::optional<uint32_t> loaded_with(const Bytes &current) {
        write_file(rb_file, current);
        return loaded_generation(kIdentity, kSize);
    }
    Bytes valid_;
};

TEST_F(DamagedCurrentFile, EverySingleByteChangeFailsTheCrcAndTheBackupLoads) {
    ASSERT_EQ(loaded_with(valid_), 8u);
    for (size_t position = 0; position < valid_.size(); ++position) {
        for (int change = 1; change < 256; ++change) {
            Bytes damaged = valid_;
            damaged[position] ^= static_cast<uint8_t>(change);
            write_file(rb_file, damaged);
            FILE *stream = std::fopen(rb_file, "rb");
            ASSERT_NE(stream, nullptr);
            EXPECT_EQ(CheckFileCRC(stream), 0) << position << " " << change;
            std::fclose(stream);
            ASSERT_EQ(loaded_generation(kIdentity, kSize), 7u) << position << " " << change;
        }
    }
}

TEST_F(DamagedCurrentFile, EveryTruncationLoadsTheBackup) {
    for (size_t length = 0; length < valid_.size(); ++length)
        EXPECT_EQ(loaded_with(Bytes(valid_.begin(), valid_.begin() + length)), 7u) << length;
}

TEST_F(DamagedCurrentFile, FileOfFourZeroBytesPassesTheCrcButNotTheIdentity) {
    write_file(rb_file, {0, 0, 0, 0});
    start(kIdentity, kSize);
    ASSERT_EQ(CheckRetainFile(rb_file), 0);
    FILE *stream = std::fopen(rb_file, "rb");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(CheckFileCRC(stream), 1);
    std::fclose(stream);
    EXPECT_EQ(loaded_with({0, 0, 0, 0}), 7u);
}

// Files whose CRC is right but that belong to another identity.
TEST_F(DamagedCurrentFile, ValidFilesOfAnotherIdentityLoadTheBackup) {
    struct Foreign {
        const char *identity;
        uint32_t size;
    };
    const Foreign foreign[] = {
        {"C0FFEF", kSize}, // one identity bit differs
        {"C0FF", kSize},   // shorter identity
        {nullptr, kSize},  // no identity
    };
    for (const Foreign &f : foreign) {
        SCOPED_TRACE(std::string(f.identity != nullptr ? f.identity : "(null)") + " " +
                     std::to_string(f.size));
        remove_retain_files();
        start(f.identity, f.size);
        save(generation_data(99, f.size));
        const Bytes other = read_file(rb_file);
        ASSERT_FALSE(other.empty());
        write_file(rb_file_bckp, valid_);
        EXPECT_EQ(loaded_with(other), 8u); // the backup, here generation 8
    }
}

// A file written for another set of retained variables is loaded at this
// start's offsets, but nothing is read past its own data: with fewer bytes
// the values beyond them keep their initial value, never the file's CRC.
TEST_F(RetainStoreTest, FileOfAnotherDataSizeLoadsWithinItsOwnData) {
    struct Case {
        uint32_t written, loaded;
    };
    for (const Case c : {Case{12, 16}, Case{20, 16}}) {
        SCOPED_TRACE(std::to_string(c.written) + " bytes written, " + std::to_string(c.loaded) +
                     " loaded");
        remove_retain_files();
        start(kIdentity, c.written);
        save(generation_data(99, c.written));
        start(kIdentity, c.loaded);
        ASSERT_EQ(CheckRetainBuffer(), 1);
        Bytes data(c.loaded, 0xEE);
        for (uint32_t offset = 0; offset < c.loaded; offset += 4)
            EXPECT_EQ(Remind(offset, 4, data.data() + offset), offset + 4 <= c.written ? 1 : 0);
        std::fclose(retain_buffer);
        retain_buffer = nullptr;
        const Bytes written = generation_data(99, c.written);
        for (uint32_t i = 0; i < c.loaded; ++i)
            EXPECT_EQ(data[i], i < c.written ? written[i] : 0xEE) << "byte " << i;
    }
}

TEST_F(DamagedCurrentFile, MissingCurrentFileLoadsTheBackup) {
    std::remove(rb_file);
    EXPECT_EQ(loaded_generation(kIdentity, kSize), 7u);
}

TEST_F(RetainStoreTest, EmptyIdentityAcceptsOnlyFilesWithoutIdentity) {
    start(nullptr, kSize);
    save(generation_data(3, kSize));
    EXPECT_EQ(loaded_generation("7", kSize), 3u); // one character: no identity bytes
    EXPECT_EQ(loaded_generation("07", kSize), std::nullopt);
}

// ---- Reads and writes outside the data region ---------------------------------------------

TEST_F(DamagedCurrentFile, RemindReadsOnlyFromAnAcceptedFileInsideTheDataRegion) {
    start(kIdentity, kSize);
    Bytes probe(8, 0x5A);
    EXPECT_EQ(Remind(0, 4, probe.data()), 0); // no check yet: no file open
    ASSERT_EQ(CheckRetainBuffer(), 1);
    // Reaching past the data: only the two bytes inside it, never the CRC.
    EXPECT_EQ(Remind(kSize - 2, 4, probe.data()), 0);
    EXPECT_EQ(probe, Bytes({0, 0, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A}));
    probe = Bytes(8, 0x5A);
    EXPECT_EQ(Remind(UINT32_MAX, 2, probe.data()), 0);
    EXPECT_EQ(probe, Bytes(8, 0x5A));
    EXPECT_EQ(Remind(kSize - 4, 4, probe.data()), 1);
    EXPECT_EQ(Bytes(probe.begin(), probe.begin() + 4), Bytes({8, 0, 0, 0}));
}

TEST_F(RetainStoreTest, RetainWritesOnlyDuringASaveAndInsideTheDataRegion) {
    start(kIdentity, kSize);
    uint8_t value[4] = {1, 2, 3, 4};
    EXPECT_EQ(Retain(0, 4, value), 0);
    EXPECT_EQ(ValidateRetainBuffer(), 0);
    EXPECT_FALSE(file_exists(rb_file));

    save(generation_data(5, kSize));
    PLC_shutdown = 1;
    InValidateRetainBuffer();
    EXPECT_EQ(Retain(kSize - 2, 4, value), 0);
    ValidateRetainBuffer();
    EXPECT_EQ(loaded_generation(kIdentity, kSize), 5u); // the incomplete save never loads
}

TEST_F(RetainStoreTest, ValuesOutOfOrderNeverMakeAValidFile) {
    start(kIdentity, kSize);
    save(generation_data(1, kSize));
    Bytes data(kSize);
    for (uint32_t i = 0; i < kSize; ++i)
        data[i] = static_cast<uint8_t>(i);
    PLC_shutdown = 1;
    InValidateRetainBuffer();
    for (uint32_t offset : {4u, 0u, 8u, 12u})
        Retain(offset, 4, &data[offset]);
    ValidateRetainBuffer();
    EXPECT_EQ(loaded_generation(kIdentity, kSize), 1u);
}

// ---- Nothing retained -----------------------------------------------------------------------

TEST_F(RetainStoreTest, NothingRetainedNeverOpensCreatesOrRenamesAFile) {
    const Bytes garbage = {1, 2, 3};
    write_file(rb_file, garbage);
    FileFaults::install();
    start(kIdentity, 0);
    EXPECT_EQ(CheckRetainBuffer(), 1);
    EXPECT_EQ(retain_buffer, nullptr);
    PLC_shutdown = 1;
    EXPECT_EQ(RetainSaveNeeded(), 0);
    InValidateRetainBuffer();
    EXPECT_EQ(retain_buffer, nullptr);
    EXPECT_EQ(ValidateRetainBuffer(), 0);
    for (FileCall call : {FileCall::Open, FileCall::Rename, FileCall::Remove, FileCall::Write})
        EXPECT_EQ(FileFaults::calls(call), 0u) << korvel1::test::file_call_name(call);
    EXPECT_EQ(read_file(rb_file), garbage);
    EXPECT_FALSE(file_exists(rb_file_bckp));
}

// ---- Save timing ------------------------------------------------------------------------------

IecTime fake_now{0, 0};
void fake_clock(IecTime *now) { *now = fake_now; }

TEST_F(RetainStoreTest, SaveIsDueAfterMoreThanASecondAtShutdownAndAfterTheClockStepsBack) {
    korvel1::retain::testing::set_clock(fake_clock);
    start(kIdentity, kSize);
    struct Step {
        IecTime now;
        int shutdown;
        int due;
        const char *why;
    };
    const Step steps[] = {
        {{1000, 0}, 0, 1, "first cycle after load"},
        {{1000, 500000000}, 0, 0, "half a second"},
        {{1001, 0}, 0, 0, "exactly one second"},
        {{1001, 1000000}, 0, 1, "just over one second"},
        {{1001, 2000000}, 1, 1, "shutdown, whatever the interval"},
        {{1002, 2000000}, 0, 0, "exactly one second after the shutdown save"},
        {{1002, 3000000}, 0, 1, "just over one second after it"},
        {{990, 0}, 0, 1, "clock stepped back: saved at once"},
        {{990, 600000000}, 0, 0, "then the interval counts from there"},
        {{991, 1000000}, 0, 1, "just over one second after the step"},
    };
    for (const Step &step : steps) {
        fake_now = step.now;
        PLC_shutdown = step.shutdown;
        EXPECT_EQ(RetainSaveNeeded(), step.due) << step.why;
    }

    // A second start within the same load keeps the time of the last save.
    CleanupRetain();
    InitRetain();
    fake_now = {992, 0};
    EXPECT_EQ(RetainSaveNeeded(), 0) << "restart within a second";
    fake_now = {992, 2000000};
    EXPECT_EQ(RetainSaveNeeded(), 1) << "restart after more than a second";

    // Nothing retained: never due, not even at shutdown.
    start(kIdentity, 0);
    fake_now = {5000, 0};
    PLC_shutdown = 1;
    EXPECT_EQ(RetainSaveNeeded(), 0);
}

TEST_F(RetainStoreTest, CycleWithoutADueSaveWritesNothing) {
    korvel1::retain::testing::set_clock(fake_clock);
    start(kIdentity, kSize);
    ASSERT_EQ(CheckRetainBuffer(), 0);
    fake_now = {2000, 0};
    InValidateRetainBuffer();
    ASSERT_TRUE(korvel1::retain::save_under_way());
    write_region(generation_data(1, kSize), 4);
    ValidateRetainBuffer();
    korvel1::retain::testing::wait_for_saves();

    fake_now = {2000, 400000000};
    InValidateRetainBuffer();
    EXPECT_FALSE(korvel1::retain::save_under_way());
    uint8_t value[4] = {9, 9, 9, 9};
    EXPECT_EQ(Retain(0, 4, value), 0);
    EXPECT_EQ(ValidateRetainBuffer(), 0);
    EXPECT_FALSE(file_exists(rb_file_bckp));
    EXPECT_EQ(loaded_generation(kIdentity, kSize), 1u);
}

// ---- Failures
// ------------------------------------------------------------------------------------

TEST_F(RetainStoreTest, FailedCreateIsReportedOnStderrAndThePreviousGenerationStays) {
    start(kIdentity, kSize);
    save(generation_data(1, kSize));
    save(generation_data(2, kSize));
    const Bytes second = read_file(rb_file);
    FileFaults::install();
    FileFaults::arm(FileCall::Open, 1, false);
    ::testing::internal::CaptureStderr();
    save(generation_data(3, kSize));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Failed to create retain file : retain_buffer_file\n");
    EXPECT_EQ(retain_buffer, nullptr);
    EXPECT_FALSE(file_exists(rb_file));
    EXPECT_EQ(read_file(rb_file_bckp), second);

    // The next save of the same run writes a new current file and keeps the
    // backup: there is no current file to move over it.
    save(generation_data(4, kSize));
    EXPECT_EQ(read_file(rb_file_bckp), second);
    EXPECT_EQ(loaded_generation(kIdentity, kSize), 4u);
}

TEST_F(RetainStoreTest, ReadErrorDuringTheCrcCheckFailsTheCheck) {
    constexpr uint32_t kLarge = 600; // the check reads this file in several pieces
    start(kIdentity, kLarge);
    save(generation_data(1, kLarge));
    save(generation_data(2, kLarge));
    FileFaults::install();
    for (uint32_t nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE(nth);
        FILE *stream = std::fopen(rb_file, "rb");
        ASSERT_NE(stream, nullptr);
        FileFaults::arm(FileCall::Read, nth, false);
        EXPECT_EQ(CheckFileCRC(stream), 0);
        FileFaults::disarm();
        std::fclose(stream);
        stream = std::fopen(rb_file, "rb");
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(CheckFileCRC(stream), 1) << "the same file read without an error";
        std::fclose(stream);

        start(kIdentity, kLarge);
        FileFaults::arm(FileCall::Read, nth, false);
        ASSERT_EQ(CheckRetainBuffer(), 1);
        FileFaults::disarm();
        Bytes data(kLarge);
        for (uint32_t offset = 0; offset < kLarge; offset += 4)
            ASSERT_EQ(Remind(offset, 4, &data[offset]), 1);
        EXPECT_EQ(generation_of(data), 1u) << "the backup, not the unreadable current file";
    }
}

TEST_F(RetainStoreTest, FailedIdentityAllocationNeitherLoadsNorWritesAnyFile) {
    start(nullptr, kSize);
    save(generation_data(5, kSize)); // a valid file without identity...
    std::rename(rb_file, rb_file_bckp);
    start("A5C3", kSize);
    save(generation_data(6, kSize)); // ...and one of identity A5 C3
    std::rename(rb_file, "keep");
    std::rename(rb_file_bckp, rb_file);
    std::rename("keep", rb_file_bckp);
    const Bytes current = read_file(rb_file);
    const Bytes backup = read_file(rb_file_bckp);

    FileFaults::install();
    FileFaults::arm(FileCall::Allocate, 1, true);
    start("A5C3", kSize);
    EXPECT_EQ(retain_info.hash, nullptr);
    EXPECT_EQ(CheckRetainBuffer(), 0);
    EXPECT_EQ(CheckRetainFile(rb_file), 0);
    EXPECT_EQ(retain_buffer, nullptr);
    PLC_shutdown = 1;
    InValidateRetainBuffer();
    EXPECT_EQ(retain_buffer, nullptr);
    EXPECT_EQ(ValidateRetainBuffer(), 0);
    CleanupRetain();
    EXPECT_EQ(read_file(rb_file), current);
    EXPECT_EQ(read_file(rb_file_bckp), backup);

    FileFaults::disarm();
    EXPECT_EQ(loaded_generation("A5C3", kSize), 6u);
}

TEST_F(RetainStoreTest, CleanupTwiceIsHarmlessAndTheNextStartWorks) {
    start(kIdentity, kSize);
    save(generation_data(1, kSize));
    ASSERT_EQ(CheckRetainBuffer(), 1);
    CleanupRetain();
    EXPECT_EQ(retain_info.hash, nullptr);
    EXPECT_EQ(retain_buffer, nullptr);
    CleanupRetain();
    EXPECT_EQ(CheckRetainFile(rb_file), 0) << "no identity after cleanup";
    EXPECT_EQ(loaded_generation(kIdentity, kSize), 1u);
}

// ---- With the application's retained variables -----------------------------------------

R_TRIG &edge_detector(int k) {
    static R_TRIG *const detectors[] = {&RES0__INSTANCE0.R_TRIG0, &RES0__INSTANCE0.R_TRIG1,
                                        &RES0__INSTANCE0.R_TRIG2, &RES0__INSTANCE0.R_TRIG3,
                                        &RES0__INSTANCE0.R_TRIG4, &RES0__INSTANCE0.R_TRIG5,
                                        &RES0__INSTANCE0.R_TRIG6, &RES0__INSTANCE0.R_TRIG7};
    return *detectors[k];
}

std::string newest_log_message(uint8_t level) {
    const uint32_t count = GetLogCount(level);
    if (count == 0) return "";
    char text[128] = {};
    uint32_t tick = 0, sec = 0, nsec = 0;
    const uint32_t size = GetLogMessage(level, count - 1, text, sizeof text, &tick, &sec, &nsec);
    return std::string(text, size < sizeof text ? size : sizeof text);
}

// ---- Saves that cannot move the current file to the backup --------------------------

// A directory in the backup's place can be neither replaced nor removed (on
// Windows, neither can a backup that another process holds open).
TEST_F(RetainStoreTest, MoveToTheBackupThatKeepsFailingStillSavesEverySaveAndReportsOnce) {
    std::filesystem::create_directory(rb_file_bckp);
    write_file(std::string(rb_file_bckp) + "/keep", {1});
    start(kIdentity, kSize);
    ASSERT_EQ(CheckRetainBuffer(), 0);
    ::testing::internal::CaptureStderr();
    for (uint32_t generation = 1; generation <= 4; ++generation) {
        SCOPED_TRACE(generation);
        save(generation_data(generation, kSize));
        const Bytes file = read_file(rb_file);
        ASSERT_EQ(file.size(), 12 + 3 + kSize);
        EXPECT_EQ(Bytes(file.begin() + 11, file.end() - 4), generation_data(generation, kSize))
            << "the save was lost";
    }
    korvel1_retain_save_status status{};
    status.size = sizeof status;
    ASSERT_EQ(korvel1_get_retain_save_status(&status), 0);
    EXPECT_EQ(status.saves_completed, 4u);
    // The first save had no complete current file to move; the others did.
    EXPECT_EQ(status.saves_without_backup, 3u);
    EXPECT_FALSE(file_exists("retain_buffer_file.new")) << "left beside the current file";
    EXPECT_EQ(loaded_generation(kIdentity, kSize), 4u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Failed to move retain file to backup : retain_buffer_file.bak\n");
    EXPECT_TRUE(std::filesystem::is_directory(rb_file_bckp));
}

// Without a backup the current file is the only complete generation: a save
// that dies at any point of its writing must leave it whole.
TEST_F(RetainStoreTest, ASaveWithoutABackupThatDiesMidwayLeavesTheCurrentFileWhole) {
    std::filesystem::create_directory(rb_file_bckp);
    ::testing::internal::CaptureStderr();
    for (FileCall call : {FileCall::Open, FileCall::Write, FileCall::Sync, FileCall::Close,
                          FileCall::Rename, FileCall::SyncDirectory}) {
        for (uint32_t nth = 1; nth <= 3; ++nth) {
            SCOPED_TRACE(std::string(korvel1::test::file_call_name(call)) + " #" +
                         std::to_string(nth));
            std::filesystem::remove(rb_file);
            start(kIdentity, kSize);
            save(generation_data(1, kSize));
            save(generation_data(2, kSize));
            FileFaults::install();
            FileFaults::arm_death(call, nth);
            save(generation_data(3, kSize));
            FileFaults::uninstall();
            const std::optional<uint32_t> generation = loaded_generation(kIdentity, kSize);
            ASSERT_TRUE(generation.has_value()) << "no complete generation left";
            EXPECT_TRUE(*generation == 2 || *generation == 3) << *generation;
        }
    }
    ::testing::internal::GetCapturedStderr();
}

TEST_F(RetainStoreTest, AnEmptyDirectoryInTheBackupsPlaceIsNeverRemoved) {
    std::filesystem::create_directory(rb_file_bckp);
    start(kIdentity, kSize);
    ::testing::internal::CaptureStderr();
    save(generation_data(1, kSize));
    save(generation_data(2, kSize));
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::filesystem::is_directory(rb_file_bckp));
    EXPECT_EQ(loaded_generation(kIdentity, kSize), 2u);
}

// ---- Files of another identity -------------------------------------------------------

std::string newest_log_message(uint8_t level);

constexpr char kSetAsideMessage[] = "RETAIN file of another PLC_ID kept as ";

// A run with a missing or mistyped identity must not destroy the generations
// of the PLC that owns the directory: the newest of them goes aside, once,
// and a start with their identity finds it again.
TEST_F(RetainStoreTest, ARunOfAnotherIdentityKeepsTheOwnersNewestGenerationForItsNextStart) {
    struct Case {
        const char *name;
        bool owner_current_intact; // else torn, and the owner's backup is its newest
        const char *other_identity;
    };
    const Case cases[] = {
        {"mistyped identity", true, "4B32"},
        {"no identity", true, nullptr},
        {"owner's current file torn", false, "4B32"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        remove_retain_files();
        start("4B31", kSize);
        save(generation_data(1, kSize));
        save(generation_data(2, kSize));
        uint32_t newest = 2;
        if (!c.owner_current_intact) {
            save_cut_off(generation_data(3, kSize)); // current torn, backup holds 2
        }
        start(c.other_identity, kSize);
        const uint32_t logged = GetLogCount(1);
        EXPECT_EQ(CheckRetainBuffer(), 0);
        for (uint32_t generation = 10; generation < 14; ++generation)
            save(generation_data(generation, kSize));
        EXPECT_EQ(GetLogCount(1), logged + 1) << "said once";
        const std::string said = kSetAsideMessage + korvel1::test::aside_file("4B31");
        EXPECT_EQ(newest_log_message(1), std::string(said.c_str(), said.size() + 1));
        EXPECT_EQ(loaded_generation(c.other_identity, kSize), 13u) << "the other run's own saves";
        EXPECT_EQ(loaded_generation("4B31", kSize), newest) << "the owner's generation was lost";
    }
}

// The owner's accepted current file would move over a backup of another
// identity at the first save: that one goes aside instead.
TEST_F(RetainStoreTest, TheFirstMoveToTheBackupNeverReplacesAnotherIdentitysFile) {
    start("4B32", kSize);
    save(generation_data(7, kSize));
    std::filesystem::rename(rb_file, rb_file_bckp);
    start("4B31", kSize);
    save(generation_data(1, kSize));
    ASSERT_EQ(loaded_generation("4B31", kSize), 1u);
    start("4B31", kSize);
    ASSERT_EQ(CheckRetainBuffer(), 1);
    const uint32_t logged = GetLogCount(1);
    save(generation_data(2, kSize));
    save(generation_data(3, kSize));
    EXPECT_EQ(GetLogCount(1), logged + 1);
    EXPECT_EQ(loaded_generation("4B31", kSize), 3u);
    EXPECT_EQ(loaded_generation("4B32", kSize), 7u) << "the other identity's file was replaced";
}

// The owner's start loads its values from the aside file, and its first save
// puts the other identity's newest file there in turn: however early that
// save is cut off, the owner's generation stays on disk.
TEST_F(RetainStoreTest, AStartOnTheAsideGenerationKeepsItThroughACutOffFirstSave) {
    struct Case {
        const char *name;
        bool other_current_torn; // the other run's newest is then its backup
    };
    const Case cases[] = {
        {"other identity's current file set aside", false},
        {"other identity's backup set aside", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        remove_retain_files();
        start("4B31", kSize);
        save(generation_data(1, kSize));
        save(generation_data(2, kSize));
        start("4B32", kSize);
        ASSERT_EQ(CheckRetainBuffer(), 0);
        save(generation_data(10, kSize));
        if (c.other_current_torn)
            save_cut_off(generation_data(11, kSize));
        else
            save(generation_data(11, kSize));
        const uint32_t other_newest = c.other_current_torn ? 10 : 11;
        ASSERT_EQ(loaded_generation("4B31", kSize), 2u) << "loaded from the aside file";

        start("4B31", kSize);
        ASSERT_EQ(CheckRetainBuffer(), 1);
        save_cut_off(generation_data(3, kSize));
        EXPECT_EQ(loaded_generation("4B31", kSize), 2u) << "the owner's generation was lost";
        EXPECT_EQ(loaded_generation("4B32", kSize), other_newest);
    }
}

// ---- Save outcomes for the host ------------------------------------------------------

TEST_F(RetainStoreTest, SaveStatusCountsCompletedAndFailedSavesOfThisStart) {
    korvel1_retain_save_status status{};
    EXPECT_EQ(korvel1_get_retain_save_status(nullptr), -1);
    // A host built before the last two fields passes the size of the first four.
    constexpr uint32_t kFirstFour = offsetof(korvel1_retain_save_status, saves_without_backup);
    status.size = kFirstFour - 1;
    EXPECT_EQ(korvel1_get_retain_save_status(&status), -1);
    status.size = kFirstFour;
    status.saves_without_backup = 77;
    EXPECT_EQ(korvel1_get_retain_save_status(&status), 0);
    EXPECT_EQ(status.saves_without_backup, 77u) << "written past the caller's size";
    status.size = sizeof status;

    start(kIdentity, kSize);
    save(generation_data(1, kSize));
    save(generation_data(2, kSize));
    ASSERT_EQ(korvel1_get_retain_save_status(&status), 0);
    EXPECT_EQ(status.saves_completed, 2u);
    EXPECT_EQ(status.saves_failed, 0u);
    EXPECT_EQ(status.last_save_failed, 0u);

    FileFaults::install();
    ::testing::internal::CaptureStderr();
    for (FileCall call : {FileCall::Open, FileCall::Write, FileCall::Close}) {
        FileFaults::arm(call, 1, false);
        save(generation_data(3, kSize));
        ASSERT_EQ(korvel1_get_retain_save_status(&status), 0);
        EXPECT_EQ(status.last_save_failed, 1u) << korvel1::test::file_call_name(call);
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status.saves_failed, 3u);
    save(generation_data(4, kSize));
    ASSERT_EQ(korvel1_get_retain_save_status(&status), 0);
    EXPECT_EQ(status.saves_completed, 3u);
    EXPECT_EQ(status.last_save_failed, 0u);

    start(kIdentity, kSize); // a new start counts afresh
    ASSERT_EQ(korvel1_get_retain_save_status(&status), 0);
    EXPECT_EQ(status.saves_completed + status.saves_failed, 0u);
}

// The store sits below the variable table and is handed GetRetainSize when
// the library loads: a host calling InitRetain alone gets the program's size.
TEST_F(RetainStoreTest, InitRetainAloneTakesTheProgramsRetainedSize) {
    korvel1::retain::testing::set_retained_size(nullptr);
    config_init__();
    InitRetain();
    EXPECT_EQ(retain_info.data_size, 8u);
    EXPECT_EQ(retain_info.data_size, GetRetainSize());
    CleanupRetain();
}

// The start and the final cycle of the debugger, with the program's eight
// retained edge memories, on two damaged files.
TEST_F(RetainStoreTest, BothFilesBadAtStartLogDefaultsAndTheFinalCycleWritesAFreshFile) {
    korvel1::retain::testing::set_retained_size(nullptr); // the program's own size
    write_file(rb_file, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
    write_file(rb_file_bckp, {0, 0, 0, 0});
    char identity[] = "A5C3F";
    PLC_ID = identity;
    config_init__();
    const uint32_t logged = GetLogCount(1);
    __init_debug();
    EXPECT_EQ(retain_info.data_size, 8u);
    EXPECT_EQ(GetLogCount(1), logged + 1);
    const char expected[] = "RETAIN memory invalid - defaults used";
    EXPECT_EQ(newest_log_message(1), std::string(expected, sizeof expected));
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(edge_detector(k).M.value, 0) << "initial value " << k;

    for (int k = 0; k < 8; ++k)
        edge_detector(k).M.value = static_cast<uint8_t>(k % 3 == 0);
    PLC_shutdown = 1;
    __publish_debug();
    PLC_shutdown = 0;
    __cleanup_debug();
    Bytes expected_file = {8, 0, 0, 0, 2, 0, 0, 0, 0xA5, 0xC3, 1, 0, 0, 1, 0, 0, 1, 0};
    const uint32_t crc = GenerateCRC32Sum(expected_file.data(), 18, 0);
    for (int i = 0; i < 4; ++i)
        expected_file.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    EXPECT_EQ(read_file(rb_file), expected_file);
    config_init__();
}

// ---- The load stream, through startPLC and stopPLC ------------------------------

// What the PLC thread saw at the end of its cycles: whether any retain
// stream was still open.
std::atomic<int> cycles_seen{0};
std::atomic<int> cycles_with_a_stream{0};

void watch_retain_stream() {
    if (retain_buffer != nullptr) cycles_with_a_stream.fetch_add(1, std::memory_order_relaxed);
    cycles_seen.fetch_add(1, std::memory_order_release);
}

// The accepted file stays open for the restore only until the first cycle:
// an open stream would keep it locked on Windows (the next save could
// neither move nor replace it) and leak a descriptor per restart.
TEST_F(RetainStoreTest, TheLoadStreamIsClosedInTheFirstCycleOfEveryRun) {
    korvel1::retain::testing::set_retained_size(nullptr); // the program's eight edge memories
    char identity[] = "A5C3";
    start(identity, 8);
    save(generation_data(1, 8));
    CleanupRetain();
    PLC_ID = identity;
    const uint64_t saved_ticktime = common_ticktime__;
    common_ticktime__ = 1000000;
    korvel1::testing::set_cycle_observer(watch_retain_stream);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        cycles_seen.store(0);
        cycles_with_a_stream.store(0);
        ASSERT_EQ(startPLC(0, nullptr), 0);
        korvel1::test::eventually([] { return cycles_seen.load(std::memory_order_acquire) >= 3; },
                                  std::chrono::seconds(30));
        stopPLC();
        ASSERT_GE(cycles_seen.load(), 3) << "the PLC did not cycle";
        EXPECT_EQ(cycles_with_a_stream.load(), 0) << "a retain stream outlived the first cycle";
        EXPECT_EQ(retain_buffer, nullptr) << "a retain stream outlived the run";
        // Nothing holds the files: both can be moved away and back.
        for (const char *file : {rb_file, rb_file_bckp}) {
            ASSERT_EQ(std::rename(file, "moved_away"), 0) << file;
            ASSERT_EQ(std::rename("moved_away", file), 0) << file;
        }
        ASSERT_EQ(CheckRetainFile(rb_file), 0) << "no identity after the stop";
    }
    korvel1::testing::set_cycle_observer(nullptr);
    common_ticktime__ = saved_ticktime;
    EXPECT_TRUE(loaded_generation(identity, 8).has_value());
}

// ---- One aside file per identity ----------------------------------------------------

// Runs of three identities, two of them started afresh on another's files:
// each identity's newest generation stays, one file each.
TEST_F(RetainStoreTest, EveryIdentitysNewestGenerationOutlivesTheRunsOfOthers) {
    struct Run {
        const char *identity;
        std::optional<uint32_t> loads; // what its start finds
        uint32_t first, last;          // the generations it saves
    };
    const Run runs[] = {
        {"A1", std::nullopt, 1, 2},
        {"B2", std::nullopt, 10, 11}, // B2 sets A1 aside
        {"A1", 2u, 3, 4},             // B2 goes aside
        {"C3", std::nullopt, 20, 21}, // A1 goes aside again
        {"B2", 11u, 12, 13},          // C3 goes aside
    };
    for (const Run &run : runs) {
        SCOPED_TRACE(std::string(run.identity) + " saving " + std::to_string(run.first));
        const std::optional<Bytes> loaded = load(run.identity, kSize);
        EXPECT_EQ(loaded ? generation_of(*loaded) : std::nullopt, run.loads);
        for (uint32_t generation = run.first; generation <= run.last; ++generation)
            save(generation_data(generation, kSize));
    }
    EXPECT_EQ(loaded_generation("A1", kSize), 4u);
    EXPECT_EQ(loaded_generation("B2", kSize), 13u);
    EXPECT_EQ(loaded_generation("C3", kSize), 21u);
    std::vector<std::string> files = korvel1::test::retain_files_present();
    std::sort(files.begin(), files.end());
    std::vector<std::string> expected = {rb_file, rb_file_bckp, korvel1::test::aside_file("A1"),
                                         korvel1::test::aside_file("B2"),
                                         korvel1::test::aside_file("C3")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);
}

// ---- A slow disk ------------------------------------------------------------------

// Writes wait at a gate that the test opens: a disk that takes as long as
// the test likes.
struct SlowDisk {
    static inline std::atomic<bool> open{false};
    static inline std::atomic<int> waiting{0};
    static size_t write(const void *data, size_t size, size_t count, FILE *stream) {
        waiting.fetch_add(1);
        while (!open.load())
            std::this_thread::yield();
        waiting.fetch_sub(1);
        return korvel1::retain::standard_file_ops().write(data, size, count, stream);
    }
    static const korvel1::retain::FileOps &table() {
        static const korvel1::retain::FileOps ops = [] {
            korvel1::retain::FileOps slow = korvel1::retain::standard_file_ops();
            slow.write = write;
            return slow;
        }();
        return ops;
    }
};

// While the disk holds a save up, the cycles' saves neither wait nor pile
// up: each replaces the one still waiting, and the newest reaches the disk.
TEST_F(RetainStoreTest, SavesDueWhileTheDiskIsBusyNeverWaitAndTheNewestIsWritten) {
    start(kIdentity, kSize);
    SlowDisk::open = false;
    korvel1::retain::testing::set_file_ops(&SlowDisk::table());
    const auto cycle_save = [](uint32_t generation) {
        PLC_shutdown = 1;
        InValidateRetainBuffer();
        write_region(generation_data(generation, kSize), 4);
        ValidateRetainBuffer();
        PLC_shutdown = 0;
    };
    cycle_save(1);
    korvel1::test::eventually([] { return SlowDisk::waiting.load() != 0; },
                              std::chrono::seconds(30));
    ASSERT_EQ(SlowDisk::waiting.load(), 1) << "the saver never got to the disk";

    // The cycles of a PLC whose disk stalls: were any to wait, this would
    // not end before the gate opens.
    auto cycles = std::async(std::launch::async, [&] {
        for (uint32_t generation = 2; generation <= 10; ++generation)
            cycle_save(generation);
    });
    const bool returned = cycles.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    SlowDisk::open = true;
    cycles.wait();
    ASSERT_TRUE(returned) << "a cycle waited for the disk";
    korvel1::retain::testing::wait_for_saves();

    korvel1_retain_save_status status{};
    status.size = sizeof status;
    ASSERT_EQ(korvel1_get_retain_save_status(&status), 0);
    EXPECT_EQ(status.saves_superseded, 8u) << "2 to 9, each replaced while waiting";
    EXPECT_EQ(status.saves_completed, 2u) << "the first and the newest";
    EXPECT_EQ(status.saves_failed, 0u);
    korvel1::retain::testing::set_file_ops(nullptr);
    EXPECT_EQ(loaded_generation(kIdentity, kSize), 10u);
    const Bytes backup = read_file(rb_file_bckp);
    ASSERT_EQ(backup.size(), 12 + 3 + kSize);
    EXPECT_EQ(generation_of(Bytes(backup.begin() + 11, backup.end() - 4)), 1u);
}

} // namespace
