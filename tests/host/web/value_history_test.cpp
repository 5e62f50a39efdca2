// The history of changes: each variable's value at a window's start and its
// changes after it; when full, the oldest change goes first and its value
// becomes the start of what is kept, so no window starts from nothing.
#include <gtest/gtest.h>

#include "values/catalogue.h"
#include "web/value_history.h"

namespace {

using korvel1::host::Frame;
using korvel1::host::FrameLayout;
using korvel1::host::RawValue;
using korvel1::host::ValueHistory;

// Variables 8 and 9 as BOOLs, at time_ms.
Frame fill(const std::shared_ptr<FrameLayout> &layout, int64_t time_ms, bool a, bool b) {
    Frame frame;
    frame.layout = layout;
    frame.time_ns = time_ms * 1000000;
    RawValue on{korvel1::host::kBoolCode, {}}, off{korvel1::host::kBoolCode, {}};
    on.bytes[0] = 1;
    frame.values = {a ? on : off, b ? on : off};
    return frame;
}

TEST(ValueHistory, AWindowStartsFromTheValueThenAndListsTheChangesAfter) {
    auto layout = std::make_shared<FrameLayout>();
    layout->indices = {8, 9};
    ValueHistory history;
    history.add(fill(layout, 0, false, true));
    history.add(fill(layout, 20, true, true));   // 8 rises
    history.add(fill(layout, 40, true, true));   // nothing changes: nothing kept
    history.add(fill(layout, 60, false, false)); // both fall
    auto series = history.series({8, 9}, 30 * 1000000);
    EXPECT_TRUE(series[8].known);
    EXPECT_EQ(series[8].start, 1) << "8 was TRUE at 30 ms";
    EXPECT_EQ(series[8].changes, (std::vector<std::pair<int64_t, int64_t>>{{60000000, 0}}));
    EXPECT_EQ(series[9].start, 1);
    EXPECT_EQ(series[9].changes.size(), 1u);
    series = history.series({8}, 0);
    EXPECT_EQ(series[8].start, 0);
    EXPECT_EQ(series[8].changes.size(), 2u);
    EXPECT_FALSE(history.series({10}, 0)[10].known) << "never traced";
    EXPECT_EQ(history.span(), std::make_pair(int64_t{0}, int64_t{60000000}));
}

TEST(ValueHistory, WhenFullTheOldestChangeGoesFirstAndStartsWhatIsKept) {
    auto layout = std::make_shared<FrameLayout>();
    layout->indices = {8, 9};
    ValueHistory history(2); // room for two changes
    history.add(fill(layout, 0, false, false));
    history.add(fill(layout, 10, true, false)); // change 1
    history.add(fill(layout, 20, true, true));  // change 2
    history.add(fill(layout, 30, false, true)); // change 3: change 1 goes
    EXPECT_EQ(history.span().first, 10000000) << "kept from the dropped change's time";
    auto series = history.series({8, 9}, 0);
    EXPECT_TRUE(series[8].known);
    EXPECT_EQ(series[8].start, 1) << "the dropped change is the start value";
    EXPECT_EQ(series[8].changes, (std::vector<std::pair<int64_t, int64_t>>{{30000000, 0}}));
    EXPECT_EQ(series[9].start, 0);
    EXPECT_EQ(series[9].changes, (std::vector<std::pair<int64_t, int64_t>>{{20000000, 1}}));
}

} // namespace
