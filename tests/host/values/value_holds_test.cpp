// Forces and set values together: a force wins while it lasts, a set value
// stays like a wired input, and the library is told exactly what to write.
#include <gtest/gtest.h>

#include "values/catalogue.h"
#include "values/value_holds.h"

namespace {

using korvel1::host::HoldEffect;
using korvel1::host::RawValue;
using korvel1::host::Setter;
using korvel1::host::ValueHolds;

RawValue boolean(bool on) {
    RawValue v{korvel1::host::kBoolCode, {}};
    v.bytes[0] = on ? 1 : 0;
    return v;
}

using Writes = std::vector<std::pair<uint32_t, RawValue>>;

TEST(ValueHolds, AForceWinsOverASetValueWhileItLastsAndTheSetValueReturns) {
    ValueHolds holds;
    HoldEffect effect;
    holds.set(13, boolean(true), Setter::Modbus, effect);
    EXPECT_EQ(effect.writes, (Writes{{13, boolean(true)}}));

    effect = {};
    holds.force(13, boolean(false), Setter::Console, effect);
    EXPECT_EQ(effect.writes, (Writes{{13, boolean(false)}}));
    EXPECT_EQ(holds.effective().at(13), boolean(false));

    // A new Modbus value under the force waits for its release.
    effect = {};
    holds.set(13, boolean(false), Setter::Modbus, effect);
    holds.set(13, boolean(true), Setter::Modbus, effect);
    EXPECT_TRUE(effect.writes.empty());
    EXPECT_EQ(holds.effective().at(13), boolean(false));

    effect = {};
    EXPECT_TRUE(holds.release(13, effect));
    EXPECT_EQ(effect.writes, (Writes{{13, boolean(true)}}));
    EXPECT_FALSE(effect.release_needed) << "the set value keeps the input held";
    EXPECT_EQ(holds.effective().at(13), boolean(true));
    EXPECT_EQ(holds.sets().at(13).by, Setter::Modbus);
}

TEST(ValueHolds, ReleasesEndForcesOnlyAndSayWhenTheLibraryMustReleaseAll) {
    ValueHolds holds;
    HoldEffect effect;
    holds.set(8, boolean(true), Setter::Modbus, effect);
    holds.force(8, boolean(false), Setter::Scenario, effect);
    holds.force(9, boolean(true), Setter::CommandLine, effect);
    EXPECT_FALSE(effect.release_needed);

    effect = {};
    EXPECT_FALSE(holds.release(10, effect)) << "never forced";
    EXPECT_FALSE(holds.release(8, effect) && holds.release(8, effect))
        << "a force is released once";
    holds.release_all(effect);
    EXPECT_TRUE(effect.release_needed) << "IN09 is held by nothing any more";
    EXPECT_EQ(effect.writes, (Writes{{8, boolean(true)}}));
    EXPECT_TRUE(holds.forces().empty());
    EXPECT_EQ(holds.effective(), (std::map<uint32_t, RawValue>{{8, boolean(true)}}));
}

TEST(ValueHolds, ForceThenReleaseInOneBatchWritesTheForcedValueFirst) {
    // A pulse's end: the value is written, then the variable released.
    ValueHolds holds;
    HoldEffect effect;
    holds.force(12, boolean(false), Setter::Scenario, effect);
    holds.release(12, effect);
    EXPECT_EQ(effect.writes, (Writes{{12, boolean(false)}}));
    EXPECT_TRUE(effect.release_needed);
    EXPECT_TRUE(holds.effective().empty());
}

} // namespace
