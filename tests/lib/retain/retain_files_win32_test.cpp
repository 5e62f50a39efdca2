// The retain store against a backup that another program holds open without
// sharing it, as a virus scanner or a backup tool does on Windows: the file
// can then be neither replaced nor removed, and the saves must go on.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "korvel1.h"
#include "retain/retain_harness.h"

namespace {

using korvel1::test::Bytes;
using korvel1::test::generation_data;
using korvel1::test::read_file;

constexpr const char *kIdentity = "C0FFEE";
constexpr uint32_t kSize = 16;

class RetainFilesTest : public korvel1::test::RetainStore {};

TEST_F(RetainFilesTest, ABackupHeldOpenElsewhereCostsNoSaveAndIsReportedOnce) {
    start(kIdentity, kSize);
    save(generation_data(1, kSize));
    save(generation_data(2, kSize)); // generation 1 is now the backup
    HANDLE held = CreateFileA(rb_file_bckp, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ::testing::internal::CaptureStderr();
    for (uint32_t generation = 3; generation <= 5; ++generation) {
        SCOPED_TRACE(generation);
        save(generation_data(generation, kSize));
        const Bytes file = read_file(rb_file);
        ASSERT_EQ(file.size(), 12 + 3 + kSize);
        EXPECT_EQ(Bytes(file.begin() + 11, file.end() - 4), generation_data(generation, kSize))
            << "the save was lost";
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Failed to move retain file to backup : retain_buffer_file.bak\n");
    CloseHandle(held);
    EXPECT_EQ(loaded_generation(kIdentity, kSize), 5u);
}

} // namespace
