// The web monitor's link to a run, over a fake library: the routes see the
// driver's frames, figures and holds, and their changes go to its model of
// holds as they are.
#include <gtest/gtest.h>

#include <set>

#include "driver/plc_driver.h"
#include "host/fake_library.h"
#include "values/catalogue.h"
#include "web/web_link.h"

namespace {

using namespace korvel1::host;
using korvel1::test::FakeLibrary;

// Inserting a repeated index into the set fails, so the final size counts distinct indices and can
// be compared with the catalogue's.
TEST(WebLink, TracesEveryVariableOnce) {
    std::set<uint32_t> traced;
    for (const Change &change : WebLink::traces()) {
        EXPECT_EQ(change.kind, ChangeKind::Trace);
        EXPECT_TRUE(traced.insert(change.index).second) << "twice: " << change.index;
    }
    EXPECT_EQ(traced.size(), catalogue().size());
}

TEST(WebLink, ShowsTheDriversRunAndHandsItsChangesToTheModelOfHolds) {
    FakeLibrary library;
    PlcDriver driver(library.api());
    CycleFigures figures;
    figures.measured = true;
    figures.run = 42;
    // The callback refers to the local figures, which must therefore outlive the link; the 42
    // checked below arrives through it.
    WebLink link(driver, [&figures] { return figures; });
    driver.request(WebLink::traces());
    std::string error;
    ASSERT_TRUE(driver.start(error)) << error;
    // Until the first cycle there is no frame, so a caller has to check for null before
    // dereferencing.
    EXPECT_EQ(link.latest(), nullptr);
    EXPECT_EQ(link.fills(), 0u);

    const uint32_t in12 = *find_variable("IN12");
    // The pulse has to outlast the two cycles below, because the test ends it by a release and not
    // by its expiry.
    link.request({Change::pulse(in12, 60000, Holder::web())});
    ASSERT_TRUE(library.cycle());
    ASSERT_TRUE(library.cycle());
    EXPECT_EQ(link.fills(), 2u);
    // This compares pointers: the link passes on the driver's own frame, not a copy with equal
    // contents.
    EXPECT_EQ(link.latest(), driver.latest());
    EXPECT_EQ(link.latest()->indices().size(), catalogue().size());
    EXPECT_EQ(*link.latest()->find(in12), boolean_value(true));
    EXPECT_EQ(library.forced(in12), boolean_value(true));
    const ValueHolds holds = link.holds();
    ASSERT_EQ(holds.forces().count(in12), 1u) << "a pulse holds as a force while it runs";
    EXPECT_EQ(holds.forces().at(in12).by.name(), "web");
    EXPECT_EQ(link.cycle_figures().run, 42u);
    EXPECT_TRUE(link.cycle_figures().measured);
    EXPECT_GE(link.elapsed_ns(), 0);

    // The release is only a request until a cycle applies it, hence the cycle before the checks.
    link.request({Change::release(in12, true)});
    ASSERT_TRUE(library.cycle());
    EXPECT_TRUE(link.holds().forces().empty());
    EXPECT_EQ(library.value(in12), boolean_value(false))
        << "restored to the value before the pulse";
}

} // namespace
