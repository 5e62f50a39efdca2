// One-cycle writes: which writes go in, when they end, and how the tick
// tells whether the value stood for exactly one cycle.
#include <gtest/gtest.h>

#include "values/catalogue.h"
#include "values/write_once.h"

namespace {

using namespace korvel1::host;

TEST(WriteOnce, AWriteIsArmedAtOneFillAndEndsAtTheNext) {
    WriteOnce writes;
    EXPECT_FALSE(writes.due());
    writes.add({9, boolean_value(true), Holder::console()});
    writes.add({9, boolean_value(false), Holder::console()}); // the later one of a variable counts
    writes.add({7, boolean_value(true), Holder::scenario()});
    const std::vector<OneCycleWrite> fresh = writes.take_new();
    ASSERT_EQ(fresh.size(), 2u);
    // Variable 7 was added last, yet 9 stands at position 1, so the list is not in the order of
    // adding. Its value is the FALSE that replaced TRUE.
    EXPECT_EQ(fresh[1].index, 9u);
    EXPECT_EQ(fresh[1].value, boolean_value(false));
    EXPECT_FALSE(writes.due()) << "not before it is registered";
    EXPECT_EQ(writes.variables(), (std::vector<uint32_t>{7, 9}));

    // The tick at the fill and the tick after registering: equal ticks mean that no cycle began in
    // between. Finishing at 101 then gives 101 - 100 = 1 cycle.
    writes.armed(100, 100);
    EXPECT_TRUE(writes.due());
    EXPECT_TRUE(writes.take_new().empty());
    const WriteOutcome outcome = writes.finish(101);
    EXPECT_EQ(outcome.writes.size(), 2u);
    EXPECT_TRUE(outcome.exact());
    EXPECT_FALSE(writes.due());
    EXPECT_TRUE(writes.variables().empty());
}

TEST(WriteOnce, TheTickTellsHowManyCyclesTheValueStood) {
    const struct {
        const char *what;
        // The expected cycles are the third tick less the second, and partial means that the first
        // two differ. The difference is unsigned, so across the wrap 0 - 0xFFFFFFFF is still 1.
        // One cycle alone is not enough for exact, as the second case shows.
        uint32_t fill_tick, tick_after_register, tick_after_release;
        uint32_t cycles;
        bool partial, exact;
    } cases[] = {
        {"on time", 100, 100, 101, 1, false, true},
        {"a cycle began before the write went in", 100, 101, 102, 1, true, false},
        {"released a cycle late", 100, 100, 102, 2, false, false},
        {"released before any cycle ran", 100, 100, 100, 0, false, false},
        {"across the wrap of the tick", 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 1, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteOnce writes;
        writes.add({9, boolean_value(true), Holder::console()});
        writes.take_new();
        writes.armed(c.fill_tick, c.tick_after_register);
        const WriteOutcome outcome = writes.finish(c.tick_after_release);
        EXPECT_EQ(outcome.cycles, c.cycles);
        EXPECT_EQ(outcome.partial_cycle, c.partial);
        EXPECT_EQ(outcome.exact(), c.exact);
    }
}

TEST(WriteOnce, AStopForgetsWhatWasArmed) {
    WriteOnce writes;
    writes.add({9, boolean_value(true), Holder::console()});
    writes.take_new();
    writes.armed(5, 5);
    writes.add({7, boolean_value(true), Holder::console()});
    // Here 9 is armed and 7 is still new, so clear() has to drop both: due() checks the first,
    // take_new() the second.
    writes.clear();
    EXPECT_FALSE(writes.due());
    EXPECT_TRUE(writes.take_new().empty());
}

} // namespace
