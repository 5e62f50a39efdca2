// The driver against a fake library, cycle by cycle: what it hands the
// library at the start, when requested changes reach it, what each fill
// becomes, and how it takes a failed start, a fill of another layout and a
// restart.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "driver/plc_driver.h"
#include "host/fake_library.h"
#include "values/catalogue.h"

namespace {

using namespace korvel1::host;
using korvel1::test::FakeLibrary;

// Both lookups are dereferenced unchecked while the program starts up, so the two names have to be
// in the catalogue.
const uint32_t kIn09 = *find_variable("IN09");
const uint32_t kOut07 = *find_variable("OUT07");

// Nothing moves here until a test calls library.cycle(), which plays one PLC cycle on the fake;
// requests, frames and counters advance with the fill it makes. start() is left to the tests
// because some queue requests or arrange a failure first.
class PlcDriverTest : public ::testing::Test {
  protected:
    // A failed ASSERT leaves this helper, not the test that called it.
    void start() {
        std::string error;
        ASSERT_TRUE(driver.start(error)) << error;
    }
    // The value of a variable in the latest frame; empty when it has none.
    std::optional<RawValue> shown(uint32_t index) const {
        // The frame is held in a local while the value is copied out, so the pointer from find()
        // is read before the frame can go away.
        const FramePtr frame = driver.latest();
        const RawValue *value = frame ? frame->find(index) : nullptr;
        return value ? std::optional<RawValue>(*value) : std::nullopt;
    }

    // Declared before the driver, which is built from its api(). Members are destroyed in reverse
    // order, so the driver goes while the library still exists.
    FakeLibrary library;
    PlcDriver driver{library.api()};
};

// What was asked before start() has to be in the library when start() returns, with no cycle run
// yet.
TEST_F(PlcDriverTest, StartsWithTheIdentityTickAndTracesAskedAndEveryFillBecomesAFrame) {
    driver.set_identity("4B31");
    driver.set_tick_ms(5);
    driver.request({Change::trace(kOut07)});
    const auto clock_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    // The readings before the start and after the first cycle bracket the time the driver records,
    // so the check needs no tolerance.
    const int64_t before_start = clock_ns();
    start();
    EXPECT_EQ(driver.first_fill_clock_ns(), -1);
    EXPECT_EQ(library.identity(), "4B31");
    // 5 ms is 5 * 1,000,000 = 5,000,000 ns.
    EXPECT_EQ(library.ticktime_ns, 5000000u);
    EXPECT_EQ(driver.tick_period_ns(), 5000000u);
    EXPECT_TRUE(library.traced(kOut07)) << "registered before the first fill";
    EXPECT_EQ(driver.latest(), nullptr);

    ASSERT_TRUE(library.cycle());
    const int64_t after_first_fill = clock_ns();
    EXPECT_EQ(driver.fills(), 1u);
    EXPECT_EQ(shown(kOut07), boolean_value(false));
    const int64_t first_fill = driver.first_fill_clock_ns();
    EXPECT_GE(first_fill, before_start);
    EXPECT_LE(first_fill, after_first_fill);
    library.set_value(kOut07, boolean_value(true));
    ASSERT_TRUE(library.cycle());
    EXPECT_EQ(driver.first_fill_clock_ns(), first_fill) << "the first fill's, not the latest";
    const FramePtr frame = driver.latest();
    ASSERT_NE(frame, nullptr);
    // Two cycles have run, one fill each, so the latest frame is number 2.
    EXPECT_EQ(frame->sequence, 2u);
    EXPECT_EQ(frame->tick, library.tick());
    EXPECT_EQ(shown(kOut07), boolean_value(true));
    EXPECT_EQ(driver.mismatched_fills(), 0u);
}

TEST_F(PlcDriverTest, AChangeReachesTheLibraryAtTheNextFillAndTheFillAfterShowsIt) {
    start();
    ASSERT_TRUE(library.cycle());
    // The number returned names this request; wait_applied() takes it to tell whether the change
    // has reached the library.
    const uint64_t generation =
        driver.request({Change::force(kIn09, boolean_value(true), Holder::console())});
    // No cycle runs during this wait, so it can only time out.
    EXPECT_FALSE(driver.wait_applied(generation, 0, 20)) << "applied without a fill";
    EXPECT_EQ(driver.forced_when_applied().count(kIn09), 1u) << "counted while queued";
    EXPECT_FALSE(library.forced(kIn09));

    ASSERT_TRUE(library.cycle());
    EXPECT_TRUE(driver.wait_applied(generation, 0, 1000));
    EXPECT_EQ(library.forced(kIn09), boolean_value(true));
    // The queue is applied after the fill is taken in, so this cycle's frame still has the layout
    // without IN09. The forced value shows one cycle later.
    EXPECT_EQ(shown(kIn09), std::nullopt) << "this fill was made before the force";
    ASSERT_TRUE(library.cycle());
    EXPECT_EQ(shown(kIn09), boolean_value(true));
    const FramePtr frame = driver.latest();
    ASSERT_TRUE(frame->is_forced(kIn09));
    EXPECT_EQ(frame->layout->forced_by.at(kIn09).name(), "console");
    EXPECT_EQ(driver.forced().at(kIn09), boolean_value(true));
}

TEST_F(PlcDriverTest, AReleaseLeavesTheValueAndKeepsWhatIsTraced) {
    driver.request({Change::trace(kOut07)});
    start();
    driver.request({Change::force(kIn09, boolean_value(true), Holder::web())});
    ASSERT_TRUE(library.cycle());
    ASSERT_TRUE(library.cycle());
    // Noted here because the start and the force may have caused resets of their own; only the
    // increase counts.
    const int resets = library.resets();
    driver.request({Change::release(kIn09)});
    ASSERT_TRUE(library.cycle());
    EXPECT_GT(library.resets(), resets) << "the library releases all at once";
    EXPECT_FALSE(library.forced(kIn09));
    EXPECT_TRUE(library.traced(kOut07)) << "registered again after the reset";
    EXPECT_TRUE(driver.forced().empty());
    ASSERT_TRUE(library.cycle());
    EXPECT_EQ(library.value(kIn09), boolean_value(true))
        << "a release leaves the value where it is";
    EXPECT_FALSE(driver.latest()->is_forced(kIn09));
}

// A write is a force the driver takes back itself: the first fill registers it, the next cycle
// runs with the value, and that cycle's fill releases it. The value stays, the hold does not.
TEST_F(PlcDriverTest, AWriteHoldsForOneCycleOnly) {
    start();
    driver.request({Change::write(kIn09, boolean_value(true), Holder::console())});
    ASSERT_TRUE(library.cycle());
    EXPECT_EQ(library.forced(kIn09), boolean_value(true)) << "registered for the next cycle";
    ASSERT_TRUE(library.cycle()); // the cycle with the value
    EXPECT_EQ(library.value(kIn09), boolean_value(true));
    EXPECT_FALSE(library.forced(kIn09)) << "released after its cycle";
    EXPECT_TRUE(driver.forced().empty());
}

// Three bytes do not match the length of the layout with OUT07 traced, so the fill cannot be
// decoded. It raises the mismatch count alone, and latest() keeps returning the very same frame.
TEST_F(PlcDriverTest, AFillOfAnotherLengthIsCountedAndDropped) {
    driver.request({Change::trace(kOut07)});
    start();
    ASSERT_TRUE(library.cycle());
    const FramePtr before = driver.latest();
    ASSERT_TRUE(library.fill_with({1, 2, 3}));
    EXPECT_EQ(driver.mismatched_fills(), 1u);
    EXPECT_EQ(driver.fills(), 1u);
    EXPECT_EQ(driver.latest(), before);
    ASSERT_TRUE(library.cycle());
    EXPECT_EQ(driver.fills(), 2u) << "the next fill of the layout counts again";
}

TEST_F(PlcDriverTest, AFailedStartSaysSoAndLetsTheLibraryCloseWhatItMade) {
    // A nonzero answer makes the fake's startPLC fail. The driver then calls stopPLC once itself,
    // which is why the later stop() must not add a second call.
    library.start_answer = 1;
    std::string error;
    EXPECT_FALSE(driver.start(error));
    EXPECT_EQ(error, "the PLC did not start (startPLC failed; see the message above)");
    EXPECT_FALSE(driver.running());
    EXPECT_EQ(library.stops(), 1);
    driver.stop();
    EXPECT_EQ(library.stops(), 1) << "a stop without a start leaves the library alone";
}

TEST_F(PlcDriverTest, ARestartHoldsAndTracesAgainAndTheFramesGoOn) {
    driver.request(
        {Change::trace(kOut07), Change::force(kIn09, boolean_value(true), Holder::console())});
    start();
    ASSERT_TRUE(library.cycle());
    driver.stop();
    // The second stop finds nothing running, so the library still counts one.
    driver.stop();
    EXPECT_EQ(library.stops(), 1);
    start(); // the library's start puts every variable back to its initial value
    EXPECT_EQ(library.starts(), 2);
    EXPECT_EQ(library.forced(kIn09), boolean_value(true));
    EXPECT_TRUE(library.traced(kOut07));
    ASSERT_TRUE(library.cycle());
    EXPECT_EQ(library.value(kIn09), boolean_value(true));
    // The sequence goes on over the restart, one fill before it and one after, giving 2, while
    // fills_since_start() begins again and gives 1.
    EXPECT_EQ(driver.latest()->sequence, 2u);
    EXPECT_EQ(driver.fills_since_start(), 1u);
}

} // namespace
