// The terminal's parts of each platform: the size fallback when stdout is
// no terminal, and the time of day in local time as the log lines show it.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "os/terminal.h"

namespace {

using namespace korvel1::host;

TEST(Terminal, WithoutATerminalTheSizeIs24By80) {
    if (stdout_is_terminal()) GTEST_SKIP() << "stdout is a terminal here";
    int rows = 0, columns = 0;
    terminal_size(rows, columns);
    EXPECT_EQ(rows, 24);
    EXPECT_EQ(columns, 80);
}

TEST(Terminal, TimeOfDayIsHoursMinutesSecondsAndMilliseconds) {
    // 2026-12-22 08:00:00 UTC; any zone's local time of it is a valid clock text.
    const int64_t seconds = 1797926400;
    const std::string text = local_time_of_day(seconds, 1234);
    ASSERT_EQ(text.size(), 12u) << text;
    for (size_t i : {0u, 1u, 3u, 4u, 6u, 7u, 9u, 10u, 11u})
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i]))) << text;
    EXPECT_EQ(text.substr(2, 1) + text.substr(5, 1) + text.substr(8, 1), "::.") << text;
    EXPECT_EQ(text.substr(9), "234") << "milliseconds beyond a second are dropped";
    std::tm parts{};
    ASSERT_TRUE(local_time(seconds, parts));
    EXPECT_EQ(parts.tm_year + 1900, 2026);
    EXPECT_EQ(std::stoi(text.substr(3, 2)), parts.tm_min);
    EXPECT_EQ(std::stoi(text.substr(6, 2)), parts.tm_sec);
}

} // namespace
