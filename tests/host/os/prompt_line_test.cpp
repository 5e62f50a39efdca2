// The prompt line's hand-over of typed lines from its input thread: lines
// arrive in order, none is lost when input ends, and the end is told only
// after the last line was taken.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "os/prompt_line.h"

namespace korvel1::host {
namespace {

TEST(TypedLines, HandsOverEveryLineInOrderAndTellsTheEndAfterTheLast) {
    TypedLines lines;
    std::string line;
    bool have = true;
    EXPECT_TRUE(lines.next(line, have));
    EXPECT_FALSE(have);

    std::thread input([&] {
        for (int n = 0; n < 1000; ++n)
            lines.deliver("force IN0" + std::to_string(n % 10));
        lines.end_of_input();
    });
    std::vector<std::string> taken;
    while (lines.next(line, have))
        if (have) taken.push_back(line);
    input.join();

    ASSERT_EQ(taken.size(), 1000u);
    for (size_t n = 0; n < taken.size(); ++n)
        EXPECT_EQ(taken[n], "force IN0" + std::to_string(n % 10));
    EXPECT_FALSE(lines.next(line, have));
    EXPECT_FALSE(have);
}

} // namespace
} // namespace korvel1::host
