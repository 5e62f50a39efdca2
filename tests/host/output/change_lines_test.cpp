// The marks of the live table: who holds a value, one letter each, so that
// two front ends never share a mark.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "collection/frame.h"
#include "output/display.h"
#include "values/holder.h"

namespace korvel1::host {
namespace {

TEST(HoldMark, EachHolderHasAMarkOfItsOwnAndAForceComesFirst) {
    auto layout = std::make_shared<FrameLayout>();
    layout->indices = {1, 2, 3, 4, 5};
    layout->set_by = {{1, Holder::modbus()}, {2, Holder::mqtt()}, {3, Holder::web()}};
    layout->forced_by = {{3, Holder::console()}, {4, Holder::scenario()}};
    Frame frame;
    frame.layout = layout;

    EXPECT_EQ(hold_mark(frame, 1), "M ");
    EXPECT_EQ(hold_mark(frame, 2), "Q ");
    EXPECT_EQ(hold_mark(frame, 3), "FW");
    EXPECT_EQ(hold_mark(frame, 4), "F ");
    EXPECT_EQ(hold_mark(frame, 5), "  ");
    EXPECT_EQ(hold_mark(Frame{}, 1), "  ");

    // The front ends that can set values each show a different letter.
    std::set<char> marks;
    for (const Holder &h : {Holder::modbus(), Holder::mqtt(), Holder::web(), Holder("opcua")})
        EXPECT_TRUE(marks.insert(h.mark()).second) << h.name();
}

} // namespace
} // namespace korvel1::host
