// The "every N ms" jobs of a polling loop, on a clock the test sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/periodic.h"

namespace {

using korvel1::host::Periodic;

constexpr int64_t kMs = 1000000;

TEST(Periodic, EachJobRunsAtTheFirstPollOnceItIsDueAndNotAgainForItsPeriod) {
    Periodic periodic;
    std::vector<std::string> runs;
    periodic.every(100, [&](int64_t now) { runs.push_back("a@" + std::to_string(now / kMs)); });
    periodic.every(
        1000, [&](int64_t now) { runs.push_back("b@" + std::to_string(now / kMs)); }, 1000);
    periodic.every(
        0, [&](int64_t now) { runs.push_back("c@" + std::to_string(now / kMs)); }, 500);
    // The polls of a loaded loop: uneven, one of them very late.
    for (const int64_t ms : {0, 20, 99, 100, 150, 205, 290, 500, 520, 1400, 1450, 1500, 2399, 2400})
        periodic.poll(ms * kMs);
    const std::vector<std::string> expected{
        "a@0",    "a@100",  "a@205",             // due at once, then 100 ms after each run
        "a@500",  "c@500",  "c@520",             // c from 500 on, at every poll
        "a@1400", "b@1400", "c@1400",            // late: each runs once, in the order added
        "c@1450", "a@1500", "c@1500",            // a 100 ms after its late run
        "a@2399", "c@2399", "b@2400", "c@2400"}; // b a period after its late run
    EXPECT_EQ(runs, expected);
}

TEST(Periodic, APollBeforeTheFirstTimeRunsNothing) {
    Periodic periodic;
    int runs = 0;
    periodic.every(
        1000, [&](int64_t) { ++runs; }, 5000);
    for (int64_t ms = 0; ms < 5000; ms += 250)
        periodic.poll(ms * kMs);
    EXPECT_EQ(runs, 0);
    periodic.poll(5000 * kMs);
    periodic.poll(5999 * kMs);
    EXPECT_EQ(runs, 1);
    periodic.poll(6000 * kMs);
    EXPECT_EQ(runs, 2);
}

} // namespace
