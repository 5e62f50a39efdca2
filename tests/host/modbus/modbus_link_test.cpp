// The Modbus server's link to a run, over a fake library: the process image
// made of each fill, and the inputs clients wrote going to the driver as
// values set over Modbus between two cycles.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "driver/plc_driver.h"
#include "host/fake_library.h"
#include "modbus/modbus_link.h"
#include "modbus/modbus_map.h"
#include "values/catalogue.h"

namespace {

using namespace korvel1::host;
using korvel1::test::FakeLibrary;

// The low byte goes into bytes[0]: 300 is 0x012C, stored as 0x2C, 0x01. The bytes not set stay
// zero, so that two words of the same number compare equal in the tests below.
RawValue word(uint16_t number) {
    RawValue value{kWordCode, {}};
    value.bytes[0] = static_cast<uint8_t>(number & 0xFF);
    value.bytes[1] = static_cast<uint8_t>(number >> 8);
    return value;
}

const std::shared_ptr<const ModbusMap> kMap = ModbusMap::builtin();

// A frame carrying every variable of the map, each at a value of its own.
Frame frame_of_the_map(uint32_t tick) {
    // The set also drops repeats, so a variable that more than one trace names comes once in the
    // frame.
    std::set<uint32_t> indices; // a frame's are ascending
    for (const Change &trace : ModbusLink::traces(*kMap))
        indices.insert(trace.index);
    auto layout = std::make_shared<FrameLayout>();
    Frame frame;
    frame.tick = tick;
    frame.sequence = 7;
    // Indices and values run in parallel: the value at position n belongs to the index at position
    // n, so both must grow together.
    for (const uint32_t index : indices) {
        layout->indices.push_back(index);
        // A word carries its index in the high byte and 1 in the low byte, so index 2 gives 0x0201
        // and swapped bytes or a neighbour's value would show. Whatever is not a WORD becomes a
        // boolean, true where the index divides by 3, so this suits a map of BOOL and WORD
        // variables.
        frame.values.push_back(catalogue()[index].type_code == kWordCode
                                   ? word(static_cast<uint16_t>(0x0100 * index + 1))
                                   : boolean_value(index % 3 == 0));
    }
    frame.layout = layout;
    return frame;
}

// Repeats the formula of frame_of_the_map, so the two must be changed together. A bit comes out as
// 0 or 1, as the image stores it.
uint16_t expected(const MapEntry &entry) {
    const bool is_word = catalogue()[entry.index].type_code == kWordCode;
    return is_word ? static_cast<uint16_t>(0x0100 * entry.index + 1) : entry.index % 3 == 0;
}

// Any table other than Coils falls through to the discrete inputs, so the caller has to rule out
// the register tables first.
const std::vector<uint8_t> &bits(const ProcessImage &image, ModbusTable table) {
    return table == ModbusTable::Coils ? image.coils : image.discrete_inputs;
}
const std::vector<uint16_t> &registers(const ProcessImage &image, ModbusTable table) {
    return table == ModbusTable::HoldingRegisters ? image.holding_registers : image.input_registers;
}

WrittenInputs writes(std::initializer_list<InputWrite> items) { return {items}; }

TEST(ModbusImage, IsMadeOfOneFrameWithTheTickInItsRegisters) {
    ProcessImage image = ProcessImage::sized_for(*kMap);
    ASSERT_TRUE(image_from_frame(frame_of_the_map(0x12345), *kMap, {}, image));
    EXPECT_EQ(image.sequence, 7u);
    EXPECT_EQ(image.tick, 0x12345u);
    size_t checked = 0;
    for (const MapEntry &entry : kMap->entries()) {
        SCOPED_TRACE("line " + std::to_string(entry.line));
        const bool bit =
            entry.table == ModbusTable::Coils || entry.table == ModbusTable::DiscreteInputs;
        // The tick needs 17 bits, so both registers matter: high word first gives 0x0001, 0x2345,
        // low word first the reverse.
        if (entry.source == MapSource::Tick && entry.width == 2) {
            const auto &r = registers(image, entry.table);
            const uint32_t low = r[entry.address + (entry.low_word_first ? 0 : 1)];
            const uint32_t high = r[entry.address + (entry.low_word_first ? 1 : 0)];
            EXPECT_EQ(high << 16 | low, 0x12345u);
            ++checked;
        } else if (entry.source == MapSource::Variable && entry.width == 1) {
            if (bit)
                EXPECT_EQ(bits(image, entry.table)[entry.address], expected(entry));
            else
                EXPECT_EQ(registers(image, entry.table)[entry.address], expected(entry));
            ++checked;
        }
    }
    // Entries that fit neither branch are skipped, so this keeps the test from passing with next
    // to nothing compared.
    EXPECT_GT(checked, 30u);
}

TEST(ModbusImage, AFrameWithoutAVariableOfTheMapLeavesTheImageAlone) {
    Frame frame = frame_of_the_map(5);
    // The layout is copied before it is cut, and index and value are removed together, so the
    // frame stays consistent and lacks just its highest variable.
    auto layout = std::make_shared<FrameLayout>(*frame.layout);
    layout->indices.pop_back();
    frame.values.pop_back();
    frame.layout = layout;
    ProcessImage image = ProcessImage::sized_for(*kMap);
    // 99 is neither the fresh image's tick nor the frame's 5, so a refused frame that still wrote
    // its tick would be noticed.
    image.tick = 99;
    EXPECT_FALSE(image_from_frame(frame, *kMap, {}, image));
    EXPECT_EQ(image.tick, 99u);
}

class ModbusLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The link observes and its traces are requested before the start, so the very first cycle
        // already fills an image for it.
        driver.add_observer(&link);
        driver.request(ModbusLink::traces(*kMap));
        std::string error;
        ASSERT_TRUE(driver.start(error)) << error;
    }
    // The stop tells the link, which is gone before the driver is.
    void TearDown() override { driver.stop(); }

    // The order of these members matters: the driver is built from the library's api and the link
    // from the driver, and they are destroyed in reverse.
    FakeLibrary library;
    PlcDriver driver{library.api()};
    ModbusLink link{driver, kMap, [] { return CycleFigures{}; }};
};

TEST_F(ModbusLinkTest, ServesTheLatestFillAndNothingBeforeTheFirst) {
    // Sequence 0 means that there is no image yet; the first fill is number 1.
    EXPECT_EQ(link.image().sequence, 0u);
    ASSERT_TRUE(library.cycle());
    const ProcessImage image = link.image();
    EXPECT_EQ(image.sequence, 1u);
    EXPECT_EQ(image.tick, library.tick());
}

TEST_F(ModbusLinkTest, WritesOfOneCycleCountWithTheirLastValueAsValuesSetOverModbus) {
    const uint32_t in08 = *find_variable("IN08");
    const uint32_t inw1 = *find_variable("INW1");
    ASSERT_TRUE(library.cycle());
    link.write(writes({{in08, 1}, {inw1, 300}}));
    // Across both calls IN08 goes 1, 0, 1 and INW1 goes 300, 321, so the last values are true and
    // 321. Index 9999 is in no entry, and must not keep the writes beside it from going through.
    link.write(writes({{in08, 0}, {in08, 1}, {inw1, 321}, {9999, 1}}));
    EXPECT_FALSE(library.forced(in08)) << "nothing reaches the PLC between fills";
    ASSERT_TRUE(library.cycle()); // the fill at which they go to the driver
    EXPECT_EQ(library.forced(in08), boolean_value(true));
    EXPECT_EQ(library.forced(inw1), word(321));
    // The library sees the values as forced, while the driver keeps them among its sets, under the
    // name of who set them, and not among its forces.
    const ValueHolds holds = driver.holds();
    ASSERT_EQ(holds.sets().count(in08), 1u);
    EXPECT_EQ(holds.sets().at(in08).by.name(), "Modbus");
    EXPECT_EQ(holds.sets().at(inw1).value, word(321));
    EXPECT_TRUE(holds.forces().empty()) << "a peer's value is no force";
}

} // namespace
