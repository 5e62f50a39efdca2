// The trace files take the cycles' real times from the frames, not the tick
// times the nominal period: right under alignment and with lost cycles.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "collection/frame.h"
#include "host/host_process.h"
#include "host/output/vcd_reader.h"
#include "output/trace_recorder.h"
#include "values/catalogue.h"

namespace {

using namespace korvel1::host;
using korvel1::test::read_file;
using korvel1::test::read_vcd;

Frame frame_at(uint32_t tick, int64_t time_ns, bool step1,
               const std::shared_ptr<FrameLayout> &layout) {
    Frame f;
    f.tick = tick;
    f.time_ns = time_ns;
    f.layout = layout;
    f.values = {parse_value(kBoolCode, step1 ? "TRUE" : "FALSE").value};
    return f;
}

TEST(TraceRecorder, TimesAreTheFramesOwnEvenWhenTicksJumpOrStretch) {
    const uint32_t step1 = *find_variable("STEP1");
    auto layout = std::make_shared<FrameLayout>();
    layout->indices = {step1};
    TraceRecorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.open("t.vcd", "t.csv", {step1}, error)) << error;
    // Ticks 1, 2, then 5 after three cycles were lost; an aligned period of
    // 30 ms where the nominal one is 20 ms.
    recorder.on_frame(frame_at(1, 20100000, false, layout));
    recorder.on_frame(frame_at(2, 50200000, true, layout));
    recorder.on_frame(frame_at(5, 140900000, false, layout));
    recorder.on_end();

    const auto vcd = read_vcd(read_file("t.vcd"));
    ASSERT_TRUE(vcd.ok) << vcd.error;
    const auto *signal = vcd.find("KORVEL1.STEP1");
    ASSERT_NE(signal, nullptr);
    using Changes = std::vector<std::pair<uint64_t, std::string>>;
    EXPECT_EQ(signal->changes, (Changes{{20100, "0"}, {50200, "1"}, {140900, "0"}}));
    EXPECT_EQ(read_file("t.csv"), "tick,time_ms,STEP1\n1,20.100,0\n2,50.200,1\n5,140.900,0\n");
}

} // namespace
