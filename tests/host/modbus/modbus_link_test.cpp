// The Modbus server's link to a run, over a fake library: the process image
// made of each fill, and the inputs clients wrote going to the driver as
// values set over Modbus between two cycles.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "driver/plc_driver.h"
#include "host/fake_library.h"
#include "modbus/modbus_link.h"
#include "values/catalogue.h"

namespace {

using namespace korvel1::host;
using korvel1::test::FakeLibrary;

RawValue boolean(bool on) {
    RawValue value{kBoolCode, {}};
    value.bytes[0] = on ? 1 : 0;
    return value;
}

RawValue word(uint16_t number) {
    RawValue value{kWordCode, {}};
    value.bytes[0] = static_cast<uint8_t>(number & 0xFF);
    value.bytes[1] = static_cast<uint8_t>(number >> 8);
    return value;
}

// A frame carrying every variable of the map, each at a value of its own.
Frame frame_of_the_map(uint32_t tick) {
    std::set<uint32_t> indices; // a frame's are ascending
    for (const Change &trace : ModbusLink::traces())
        indices.insert(trace.index);
    auto layout = std::make_shared<FrameLayout>();
    Frame frame;
    frame.tick = tick;
    frame.sequence = 7;
    for (const uint32_t index : indices) {
        layout->indices.push_back(index);
        frame.values.push_back(catalogue()[index].type_code == kWordCode
                                   ? word(static_cast<uint16_t>(0x0100 * index + 1))
                                   : boolean(index % 3 == 0));
    }
    frame.layout = layout;
    return frame;
}

WrittenInputs writes(std::initializer_list<InputWrite> items) {
    WrittenInputs written;
    for (const InputWrite &item : items)
        written.items[written.count++] = item;
    return written;
}

TEST(ModbusImage, IsMadeOfOneFrameWithTheTickInTwoRegisters) {
    ProcessImage image;
    ASSERT_TRUE(image_from_frame(frame_of_the_map(0x12345), image));
    EXPECT_EQ(image.sequence, 7u);
    EXPECT_EQ(image.tick, 0x12345u);
    for (size_t n = 0; n < kCoilVariables.size(); ++n)
        EXPECT_EQ(image.coils[n], kCoilVariables[n] % 3 == 0 ? 1 : 0) << "coil " << n;
    for (size_t n = 0; n < kDiscreteInputVariables.size(); ++n)
        EXPECT_EQ(image.discrete_inputs[n], kDiscreteInputVariables[n] % 3 == 0 ? 1 : 0)
            << "discrete input " << n;
    EXPECT_EQ(image.holding_registers[1], 0x0100 * 25 + 1) << "INW1";
    EXPECT_EQ(image.input_registers[0], 0x0100 * 26 + 1) << "OUTW0";
    EXPECT_EQ(image.input_registers[kTickLowRegister], 0x2345);
    EXPECT_EQ(image.input_registers[kTickHighRegister], 0x0001);
}

TEST(ModbusImage, AFrameWithoutAVariableOfTheMapLeavesTheImageAlone) {
    Frame frame = frame_of_the_map(5);
    auto layout = std::make_shared<FrameLayout>(*frame.layout);
    layout->indices.pop_back();
    frame.values.pop_back();
    frame.layout = layout;
    ProcessImage image;
    image.tick = 99;
    EXPECT_FALSE(image_from_frame(frame, image));
    EXPECT_EQ(image.tick, 99u);
}

class ModbusLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        driver.add_observer(&link);
        driver.request(ModbusLink::traces());
        std::string error;
        ASSERT_TRUE(driver.start(error)) << error;
    }

    FakeLibrary library;
    PlcDriver driver{library.api()};
    ModbusLink link{driver};
};

TEST_F(ModbusLinkTest, ServesTheLatestFillAndNothingBeforeTheFirst) {
    EXPECT_EQ(link.image().sequence, 0u);
    library.set_value(*find_variable("OUTW1"), word(2024));
    ASSERT_TRUE(library.cycle());
    const ProcessImage image = link.image();
    EXPECT_EQ(image.sequence, 1u);
    EXPECT_EQ(image.tick, library.tick());
    EXPECT_EQ(image.input_registers[1], 2024);
}

TEST_F(ModbusLinkTest, WritesOfOneCycleCountWithTheirLastValueAsValuesSetOverModbus) {
    const uint32_t in08 = *find_variable("IN08");
    const uint32_t inw1 = *find_variable("INW1");
    ASSERT_TRUE(library.cycle());
    link.write(writes({{in08, 1}, {inw1, 300}}));
    link.write(writes({{in08, 0}, {in08, 1}, {inw1, 321}, {9999, 1}}));
    EXPECT_FALSE(library.forced(in08)) << "nothing reaches the PLC between fills";
    ASSERT_TRUE(library.cycle()); // the fill at which they go to the driver
    EXPECT_EQ(library.forced(in08), boolean(true));
    EXPECT_EQ(library.forced(inw1), word(321));
    const ValueHolds holds = driver.holds();
    ASSERT_EQ(holds.sets().count(in08), 1u);
    EXPECT_EQ(holds.sets().at(in08).by.name(), "Modbus");
    EXPECT_EQ(holds.sets().at(inw1).value, word(321));
    EXPECT_TRUE(holds.forces().empty()) << "a peer's value is no force";
    ASSERT_TRUE(library.cycle());
    EXPECT_EQ(link.image().coils[8], 1);
    EXPECT_EQ(link.image().holding_registers[1], 321);
}

} // namespace
