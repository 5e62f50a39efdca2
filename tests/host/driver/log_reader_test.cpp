// The host's log reader against the real library: every message accounted
// for, and a flood far beyond what a ring holds read back without a search
// for every message that is long gone.
#include <gtest/gtest.h>

#include <string>

#include "driver/library_loader.h"
#include "driver/log_reader.h"
#include "support/test_paths.h"

using korvel1::host::LibraryApi;
using korvel1::host::LoadedLibrary;
using korvel1::host::LogLine;
using korvel1::host::LogReader;

TEST(LogReader, AFloodIsReadBackAsItsNewestMessagesAndOneCountOfTheLost) {
    LoadedLibrary library;
    std::string error;
    ASSERT_TRUE(library.load(korvel1::test::library_path(), error)) << error;
    // The reader sees the library through a copy of its table whose
    // GetLogMessage counts the calls.
    static const LibraryApi *real = nullptr;
    static uint64_t searches = 0;
    real = &library.api();
    LibraryApi api = library.api();
    api.GetLogMessage = [](uint8_t level, uint32_t number, char *buf, uint32_t max_size,
                           uint32_t *tick, uint32_t *sec, uint32_t *nsec) {
        ++searches;
        return real->GetLogMessage(level, number, buf, max_size, tick, sec, nsec);
    };
    LogReader reader(api);
    EXPECT_TRUE(reader.poll().empty());

    constexpr uint32_t kMessages = 200000;
    for (uint32_t i = 0; i < kMessages; ++i)
        ASSERT_EQ(api.LogMessage(3, "x", 1), 1);

    searches = 0;
    const std::vector<LogLine> lines = reader.poll();
    uint64_t lost = 0, found = 0;
    for (const LogLine &line : lines) {
        if (line.lost > 0)
            lost += line.lost;
        else
            ++found;
    }
    EXPECT_EQ(lost + found, kMessages) << "every message is read or counted as lost";
    EXPECT_GT(found, 700u) << "the newest messages that still fit are read";
    // Only the numbers a ring can still hold are searched for.
    EXPECT_LE(searches, 16383u / 20 + 1);
}
