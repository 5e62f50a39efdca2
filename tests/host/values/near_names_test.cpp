// "Did you mean": which known words count as near a mistyped one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "values/near_names.h"

namespace {

using namespace korvel1::host;

TEST(NearNames, OnlyTheNearestFewAreSuggested) {
    const std::vector<std::string_view> words{"--duration", "--trace", "--tick-ms",
                                              "--force",    "--plain", "--plc-id",
                                              "--vcd",      "--csv",   "--scenario"};
    const struct {
        const char *typed;
        std::vector<std::string> expected;
    } cases[] = {
        {"--durration", {"--duration"}}, // one letter too many
        {"--duartion", {"--duration"}},  // two neighbours swapped
        {"--DURATION", {"--duration"}},  // case alone
        {"--dur", {"--duration"}},       // a known beginning
        {"--sceanrio", {"--scenario"}},
        {"--vdc", {"--vcd"}},
        {"--cvd", {"--vcd"}},
        {"--pl", {"--plain", "--plc-id"}}, // equally near: both, in table order
        {"--frobnicate", {}},              // nothing near
        {"--xyzd", {}},                    // three edits from "--vcd": too far for six
        {"--vxzd", {"--vcd"}},             // two: near enough
        {"--", {}},
        {"", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(near_names(c.typed, words), c.expected);
    }
}

TEST(NearNames, ManyEquallyNearGiveNoGuess) {
    const std::vector<std::string_view> steps{"STEP1", "STEP2", "STEP3", "STEP4", "STEP5"};
    EXPECT_TRUE(near_names("STEP9", steps).empty());
    EXPECT_EQ(near_names("STEP9", steps, 5).size(), 5u);
    EXPECT_EQ(did_you_mean("STEP9", steps), "");
    EXPECT_EQ(did_you_mean("STEP", {"STEP1", "STOP"}), "did you mean 'STEP1' or 'STOP'?");
    EXPECT_EQ(did_you_mean("forse", {"force", "release", "trace"}), "did you mean 'force'?");
    EXPECT_EQ(did_you_mean("foo", {"force", "log", "stop"}), "") << "two edits of three letters";
}

} // namespace
