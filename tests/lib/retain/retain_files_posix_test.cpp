// The retain store against names that are not regular files, which only a
// POSIX system lets a test make without privileges: a FIFO, a link to a
// device, a link to some other file. Neither a start nor a save may block
// on them or write through them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "korvel1.h"
#include "retain/retain_harness.h"

namespace {

using korvel1::test::Bytes;
using korvel1::test::generation_data;
using korvel1::test::read_file;
using korvel1::test::write_file;

constexpr const char *kIdentity = "C0FFEE";
constexpr uint32_t kSize = 16;

class RetainFilesTest : public korvel1::test::RetainStore {};

// The check at start, bounded: a store that blocks fails the test instead of
// hanging it (the blocked thread is then left behind with the process).
int check_within_seconds(int seconds) {
    auto check = std::async(std::launch::async, [] { return CheckRetainBuffer(); });
    if (check.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << "CheckRetainBuffer blocked";
        std::quick_exit(1);
    }
    return check.get();
}

TEST_F(RetainFilesTest, AFifoOrADeviceInTheFilesPlaceNeitherBlocksNorLoads) {
    struct Case {
        const char *name;
        void (*make)();
    };
    const Case cases[] = {
        {"fifo", [] { ASSERT_EQ(mkfifo(rb_file, 0600), 0); }},
        {"link to a device", [] { std::filesystem::create_symlink("/dev/zero", rb_file); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        korvel1::test::remove_retain_files();
        c.make();
        start(kIdentity, kSize);
        EXPECT_EQ(check_within_seconds(10), 0);
        ::testing::internal::CaptureStderr();
        save(generation_data(1, kSize));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Failed to create retain file : retain_buffer_file\n");
        EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(rb_file)));
    }
}

TEST_F(RetainFilesTest, ASaveNeverWritesThroughALink) {
    const Bytes victim = {'k', 'e', 'e', 'p'};
    write_file("victim", victim);
    std::filesystem::create_symlink("victim", rb_file);
    start(kIdentity, kSize);
    EXPECT_EQ(CheckRetainBuffer(), 0);
    ::testing::internal::CaptureStderr();
    save(generation_data(1, kSize));
    save(generation_data(2, kSize));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file("victim"), victim);
    EXPECT_TRUE(std::filesystem::is_symlink(rb_file));
}

} // namespace
