// Forces and set values together: a force wins while it lasts, a set value
// stays like a wired input, and the library is told exactly what to write.
#include <gtest/gtest.h>

#include "values/catalogue.h"
#include "values/value_holds.h"

namespace {

using korvel1::host::boolean_value;
using korvel1::host::HoldEffect;
using korvel1::host::Holder;
using korvel1::host::RawValue;
using korvel1::host::ValueHolds;

using Writes = std::vector<std::pair<uint32_t, RawValue>>;

// Two layers are kept for each variable index, forces on top and set values beneath, and
// effective() shows the upper one present. Every change adds to a HoldEffect owned by the caller:
// writes lists the values to write, in order, and release_needed tells that some variable is no
// longer held by either layer. Effects accumulate over calls, so the tests clear them wherever
// they want to see one change alone. Later tests add when a hold began and which value a force
// replaced, which a release with restore puts back.
TEST(ValueHolds, AForceWinsOverASetValueWhileItLastsAndTheSetValueReturns) {
    ValueHolds holds;
    HoldEffect effect;
    holds.set(13, boolean_value(true), Holder::modbus(), effect);
    EXPECT_EQ(effect.writes, (Writes{{13, boolean_value(true)}}));

    // Without this reset the write made by set() would still be in the list and the next
    // comparison would see two entries.
    effect = {};
    holds.force(13, boolean_value(false), Holder::console(), effect);
    EXPECT_EQ(effect.writes, (Writes{{13, boolean_value(false)}}));
    EXPECT_EQ(holds.effective().at(13), boolean_value(false));

    // A new Modbus value under the force waits for its release.
    effect = {};
    holds.set(13, boolean_value(false), Holder::modbus(), effect);
    // Two differing values arrive under the force so that it is clear which one survives: the
    // last, TRUE, is written at the release below.
    holds.set(13, boolean_value(true), Holder::modbus(), effect);
    EXPECT_TRUE(effect.writes.empty());
    EXPECT_EQ(holds.effective().at(13), boolean_value(false));

    effect = {};
    EXPECT_TRUE(holds.release(13, effect));
    EXPECT_EQ(effect.writes, (Writes{{13, boolean_value(true)}}));
    EXPECT_FALSE(effect.release_needed) << "the set value keeps the input held";
    EXPECT_EQ(holds.effective().at(13), boolean_value(true));
    EXPECT_EQ(holds.sets().at(13).by, Holder::modbus());
}

TEST(ValueHolds, ReleasesEndForcesOnlyAndSayWhenTheLibraryMustReleaseAll) {
    ValueHolds holds;
    HoldEffect effect;
    holds.set(8, boolean_value(true), Holder::modbus(), effect);
    holds.force(8, boolean_value(false), Holder::scenario(), effect);
    holds.force(9, boolean_value(true), Holder::command_line(), effect);
    // Taking hold of a variable never asks for a release here, not even when a force covers a set
    // value.
    EXPECT_FALSE(effect.release_needed);

    effect = {};
    EXPECT_FALSE(holds.release(10, effect)) << "never forced";
    // The && runs the second release only after the first has returned true. By then index 8 has
    // no force left, so the second must return false.
    EXPECT_FALSE(holds.release(8, effect) && holds.release(8, effect))
        << "a force is released once";
    holds.release_all(effect);
    EXPECT_TRUE(effect.release_needed) << "IN09 is held by nothing any more";
    // This write comes from the release of index 8 above, since the effect was not cleared in
    // between. By the time of release_all only index 9 is still forced, and with no set value
    // beneath it there is nothing to write back.
    EXPECT_EQ(effect.writes, (Writes{{8, boolean_value(true)}}));
    EXPECT_TRUE(holds.forces().empty());
    EXPECT_EQ(holds.effective(), (std::map<uint32_t, RawValue>{{8, boolean_value(true)}}));
}

TEST(ValueHolds, ForceThenReleaseInOneBatchWritesTheForcedValueFirst) {
    // A pulse's end: the value is written, then the variable released.
    ValueHolds holds;
    HoldEffect effect;
    // Both calls share one effect on purpose. If the release dropped the pending write, the pulse
    // would end without its final FALSE reaching the variable.
    holds.force(12, boolean_value(false), Holder::scenario(), effect);
    holds.release(12, effect);
    EXPECT_EQ(effect.writes, (Writes{{12, boolean_value(false)}}));
    EXPECT_TRUE(effect.release_needed);
    EXPECT_TRUE(holds.effective().empty());
}

} // namespace

namespace {

using korvel1::host::HoldStamp;

TEST(ValueHolds, AForceRemembersWhenItBeganAndTheValueItReplaced) {
    ValueHolds holds;
    HoldEffect effect;
    holds.force(9, boolean_value(true), Holder::command_line(), effect, {3, 60000000},
                boolean_value(false));
    // A new value and a new holder: the force still began at tick 3, over FALSE.
    holds.force(9, boolean_value(false), Holder::console(), effect, {40, 800000000},
                boolean_value(true));
    // Holder and value follow the latest force, while since and before stay with the first. Taking
    // before from the second call would give TRUE, and a restore would then bring back the wrong
    // value.
    const auto &hold = holds.forces().at(9);
    EXPECT_EQ(hold.by, Holder::console());
    EXPECT_EQ(hold.value, boolean_value(false));
    EXPECT_EQ(hold.since, (HoldStamp{3, 60000000}));
    EXPECT_EQ(hold.before, boolean_value(false));

    holds.set(10, boolean_value(true), Holder::modbus(), effect, {5, 1});
    holds.set(10, boolean_value(false), Holder::modbus(), effect, {7, 2});
    EXPECT_EQ(holds.sets().at(10).since, (HoldStamp{5, 1})) << "set since its first write";
    // The caller passes TRUE as the value before, but the set layer holds FALSE for index 10, and
    // that is what gets remembered.
    holds.force(10, boolean_value(false), Holder::console(), effect, {8, 3}, boolean_value(true));
    EXPECT_EQ(holds.forces().at(10).before, boolean_value(false))
        << "under a set value, the set value is what the force replaced";
}

// In the restoring case the list keeps the forced TRUE and then the old FALSE, so the order of
// writes decides the final value. The library's release is needed in all three cases, because a
// restored value is written once and not held.
TEST(ValueHolds, ReleaseWithRestoreWritesTheOldValueWherePlainReleaseKeepsTheForcedOne) {
    const struct {
        const char *what;
        bool restore;
        bool known_before;
        Writes writes;
    } cases[] = {
        {"plain release keeps the forced value", false, true, {{9, boolean_value(true)}}},
        {"restore puts back the value before",
         true,
         true,
         {{9, boolean_value(true)}, {9, boolean_value(false)}}},
        {"restore without a known value is a plain release",
         true,
         false,
         {{9, boolean_value(true)}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ValueHolds holds;
        HoldEffect effect;
        // The empty braces give a default stamp, which plays no part here. An absent value before
        // means that it was not known when the force began.
        holds.force(9, boolean_value(true), Holder::console(), effect, {},
                    c.known_before ? std::optional<RawValue>(boolean_value(false)) : std::nullopt);
        EXPECT_TRUE(holds.release(9, effect, c.restore));
        EXPECT_EQ(effect.writes, c.writes);
        EXPECT_TRUE(effect.release_needed);
        EXPECT_TRUE(holds.effective().empty());
    }

    // Release all with restore: each variable its own old value.
    ValueHolds holds;
    HoldEffect effect;
    holds.force(8, boolean_value(false), Holder::console(), effect, {}, boolean_value(true));
    holds.force(9, boolean_value(true), Holder::scenario(), effect, {}, boolean_value(false));
    // The two forces have added their own writes, so they are cleared to leave only what the
    // release restores. The old values differ, TRUE for 8 and FALSE for 9, so mixing them up would
    // show.
    effect = {};
    holds.release_all(effect, true);
    EXPECT_EQ(effect.writes, (Writes{{8, boolean_value(true)}, {9, boolean_value(false)}}));

    // Under a set value the set value comes back, restore or not.
    effect = {};
    holds.set(13, boolean_value(true), Holder::modbus(), effect);
    // The value passed as before is FALSE, unlike the set TRUE, so the single TRUE written at the
    // release can only come from the set layer. As that layer still holds index 13, no library
    // release is asked for.
    holds.force(13, boolean_value(false), Holder::console(), effect, {}, boolean_value(false));
    effect = {};
    holds.release(13, effect, true);
    EXPECT_EQ(effect.writes, (Writes{{13, boolean_value(true)}}));
    EXPECT_FALSE(effect.release_needed);
}

} // namespace
