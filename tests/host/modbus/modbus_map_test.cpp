// The Modbus map as a table read from text: the built-in map and its
// printed forms, what a map file may place where, how values are encoded
// into the image, and the refusal of every kind of bad map with its line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "collection/frame.h"
#include "modbus/modbus_link.h"
#include "modbus/modbus_map.h"
#include "values/catalogue.h"
#include "values/values.h"

namespace {

using korvel1::host::catalogue;
using korvel1::host::MapEntry;
using korvel1::host::MapSource;
using korvel1::host::ModbusMap;
using korvel1::host::ModbusTable;
using korvel1::host::ProcessImage;

// A failed parse is reported here with its error but does not end the test: the caller gets a null
// map and has to assert on it before use.
std::shared_ptr<const ModbusMap> parsed(const std::string &text) {
    std::string error;
    auto map = ModbusMap::parse(text, "plant.map", error);
    EXPECT_TRUE(map) << error;
    return map;
}

// The result is dereferenced unchecked, so the name must be in the catalogue.
uint32_t index_of(const char *name) { return *korvel1::host::find_variable(name); }

TEST(ModbusMap, TheBuiltInMapKeepsItsAddressesAndReadsBackFromItsPrintedText) {
    const ModbusMap &builtin = *ModbusMap::builtin();
    // An extent is one past the highest address in use, not a count of entries: the last coil is
    // at 13, so the extent is 14.
    EXPECT_EQ(builtin.extent(ModbusTable::Coils), 14u);
    EXPECT_EQ(builtin.extent(ModbusTable::DiscreteInputs), 18u);
    EXPECT_EQ(builtin.extent(ModbusTable::HoldingRegisters), 2u);
    EXPECT_EQ(builtin.extent(ModbusTable::InputRegisters), 4u);
    // 14 coils and 2 holding registers make the 16; discrete inputs and input registers add
    // nothing, as clients cannot write them.
    EXPECT_EQ(builtin.writable_count(), 16u);
    ASSERT_NE(builtin.writable_at(ModbusTable::Coils, 13), nullptr);
    EXPECT_EQ(builtin.writable_at(ModbusTable::Coils, 13)->index, index_of("IN13"));
    EXPECT_EQ(builtin.writable_at(ModbusTable::HoldingRegisters, 1)->index, index_of("INW1"));
    EXPECT_EQ(builtin.writable_at(ModbusTable::Coils, 14), nullptr);
    EXPECT_EQ(builtin.writable_at(ModbusTable::DiscreteInputs, 0), nullptr);

    // The printed form has to be a valid map file in itself. Every field that decides what is
    // served is compared, but not the line, which belongs to the text an entry was read from.
    const std::shared_ptr<const ModbusMap> again = parsed(builtin.text());
    ASSERT_TRUE(again);
    ASSERT_EQ(again->entries().size(), builtin.entries().size());
    for (size_t n = 0; n < builtin.entries().size(); ++n) {
        const MapEntry &a = builtin.entries()[n], &b = again->entries()[n];
        EXPECT_TRUE(a.table == b.table && a.address == b.address && a.source == b.source &&
                    a.index == b.index && a.width == b.width && a.writable == b.writable &&
                    a.low_word_first == b.low_word_first)
            << n;
    }
    EXPECT_EQ(again->text(), builtin.text());
}

TEST(ModbusMap, EveryVariableCanBePlacedAndTheJsonHasOneObjectPerEntry) {
    std::string text = "# all of them\n";
    // Bits and registers are counted apart because each table has its own addresses: discrete 0
    // and input 0 do not collide.
    uint32_t bit = 0, word = 0;
    for (const auto &v : catalogue()) {
        if (v.type_code == korvel1::host::kBoolCode) {
            text += "discrete " + std::to_string(bit++) + " " + v.name + "\n";
        } else {
            text += "input " + std::to_string(word) + " " + v.name + "\n";
            // A TIME takes two registers by default, so after one at address 4 the next entry goes
            // to 6; a step of 1 would make the map overlap and be refused.
            word += v.type_code == korvel1::host::kTimeCode ? 2 : 1;
        }
    }
    // Each cycle figure is two registers wide, hence the steps of 2.
    text += "input " + std::to_string(word) + " cycles_run\n";
    text += "input " + std::to_string(word + 2) + " cycles_lost\n";
    text += "input " + std::to_string(word + 4) + " lateness_p99_us\n";
    const auto map = parsed(text);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->entries().size(), catalogue().size() + 3);
    // Even the inputs of the PLC are not writable here, since it is the table that decides and
    // only discrete and input are used.
    EXPECT_EQ(map->writable_count(), 0u);
    EXPECT_TRUE(map->uses_cycle_figures());
    const nlohmann::json json = nlohmann::json::parse(map->json());
    ASSERT_EQ(json.size(), catalogue().size() + 3);
    const nlohmann::json &pt = *std::find_if(json.begin(), json.end(),
                                             [](const auto &o) { return o["name"] == "TON0.PT"; });
    EXPECT_EQ(pt["table"], "input");
    EXPECT_EQ(pt["type"], "TIME");
    EXPECT_EQ(pt["addresses"], 2);
    EXPECT_EQ(pt["word_order"], "high-first");
    EXPECT_EQ(pt["unit"], "ms");
    // The figure's line is last in the text and has the highest input address, so it is expected
    // as the last object.
    EXPECT_EQ(json.back()["name"], "lateness_p99_us");
    EXPECT_EQ(json.back()["figure"], true);
}

// A frame of every variable, all zero but the ones given.
korvel1::host::Frame frame_with(std::map<uint32_t, korvel1::host::RawValue> values) {
    auto layout = std::make_shared<korvel1::host::FrameLayout>();
    korvel1::host::Frame frame;
    frame.sequence = 3;
    frame.tick = 0x00012345;
    for (const auto &v : catalogue()) {
        layout->indices.push_back(v.index);
        // A variable that was not given still gets its own type code with zero bytes, so the frame
        // is complete for whatever map a test parses.
        const auto given = values.find(v.index);
        frame.values.push_back(given != values.end() ? given->second
                                                     : korvel1::host::RawValue{v.type_code, {}});
    }
    frame.layout = layout;
    return frame;
}

TEST(ModbusMap, ValuesAreEncodedAsTheEntrySays) {
    using korvel1::host::RawValue;
    // The defaults line acts only on the entries after it: TON0.PT keeps high word first, while
    // TON3.PT, tick and lateness_p99_us turn to low word first. An option on the entry itself wins
    // over it, as with cycles_lost.
    const auto map = parsed("input 0 TON0.PT            # 2 registers, high word first\n"
                            "input 2 TON1.PT low-word-first\n"
                            "input 4 TON2.PT ns64\n"
                            "defaults low-word-first\n"
                            "input 8 TON3.PT\n"
                            "input 10 tick\n"
                            "input 12 cycles_lost high-word-first\n"
                            "input 14 TON0.STATE\n"
                            "input 15 lateness_p99_us\n"
                            "holding 3 INW1\n"
                            "holding 4 OUTW0 read-only\n"
                            "coil 7 IN02\n");
    ASSERT_TRUE(map);
    const RawValue ms70000 = korvel1::host::time_from_ns(70000LL * 1000000);
    RawValue minus_two{korvel1::host::kSintCode, {}};
    // 0xFE is -2 in a single signed byte. The register must show 0xFFFE, so the sign has to be
    // extended and not filled with zeros.
    minus_two.bytes[0] = 0xFE;
    RawValue word{korvel1::host::kWordCode, {}};
    // Low byte first, so this is the 0x1234 expected in holding register 3.
    word.bytes = {0x34, 0x12};
    RawValue on{korvel1::host::kBoolCode, {}};
    on.bytes[0] = 1;
    const auto frame = frame_with({{index_of("TON0.PT"), ms70000},
                                   {index_of("TON1.PT"), ms70000},
                                   {index_of("TON2.PT"), ms70000},
                                   {index_of("TON3.PT"), ms70000},
                                   {index_of("TON0.STATE"), minus_two},
                                   {index_of("INW1"), word},
                                   {index_of("IN02"), on}});
    korvel1::host::CycleFigures figures;
    // The two halves differ, so the order shows: 5 then 6 with the high word first.
    figures.lost = 0x00050006;
    // Nanoseconds are served as whole microseconds with the rest cut off: 1234567 ns gives 1234,
    // then 0 in the high word that follows.
    figures.lateness_p99_ns = 1234567;
    auto image = korvel1::host::ProcessImage::sized_for(*map);
    ASSERT_TRUE(korvel1::host::image_from_frame(frame, *map, figures, image));
    // 70000 ms = 0x00011170.
    const uint64_t ns = 70000ULL * 1000000;
    // In address order from 0 to 16. The ns64 entry fills registers 4 to 7 with the highest word
    // first: 70000000000 is 0x104C533C00, so they hold 0x0000, 0x0010, 0x4C53 and 0x3C00.
    const std::vector<uint16_t> expected{
        0x0001,
        0x1170,
        0x1170,
        0x0001,
        static_cast<uint16_t>(ns >> 48),
        static_cast<uint16_t>(ns >> 32),
        static_cast<uint16_t>(ns >> 16),
        static_cast<uint16_t>(ns),
        0x1170,
        0x0001,
        0x2345,
        0x0001,
        0x0005,
        0x0006,
        0xFFFE,
        static_cast<uint16_t>(1234),
        0x0000,
    };
    EXPECT_EQ(image.input_registers, expected);
    // Addresses below or between entries exist in the image and read 0. Register 4 is 0 for
    // another reason: OUTW0 was not given a value in the frame.
    EXPECT_EQ(image.holding_registers, (std::vector<uint16_t>{0, 0, 0, 0x1234, 0}));
    EXPECT_EQ(image.coils, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
    // The two are INW1 and IN02. OUTW0 may stand in a holding register only because its entry says
    // read-only.
    EXPECT_EQ(map->writable_count(), 2u);
    EXPECT_EQ(map->writable_at(ModbusTable::HoldingRegisters, 4), nullptr) << "read-only";
    EXPECT_EQ(map->writable_at(ModbusTable::HoldingRegisters, 2), nullptr) << "a gap";
    EXPECT_EQ(image.sequence, 3u);
}

TEST(ModbusMap, BadMapsAreRefusedWithTheirLineAndReason) {
    // Each error is the start of the message expected. Blank and comment lines count towards the
    // line number, and an overlap is reported at the later line even when that entry has the lower
    // address: TON0.ET at 0 with ns64 covers 0 to 3 and so runs into the earlier entry at 2. OUTW0
    // in a coil is refused for its type, not for being computed, so the fit is what gets reported
    // first.
    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"coil 0 IN00\ncoil 1 NO_SUCH\n", "plant.map:2: unknown variable 'NO_SUCH'"},
        {"coil 0 OUTW0\n", "plant.map:1: OUTW0 is WORD: it does not fit coil"},
        {"holding 0 IN00\n", "plant.map:1: IN00 is BOOL: it does not fit holding"},
        {"input 0 OUTW0\n\n# x\ninput 0 OUTW1\n",
         "plant.map:4: duplicate address input 0 of line 1"},
        {"input 1 TON0.PT\ninput 2 OUTW0\n",
         "plant.map:2: address input 2 overlaps the entry of line 1"},
        {"input 2 OUTW0\ninput 0 TON0.ET ns64\n", "plant.map:2: address input 2 overlaps"},
        {"coil 65536 IN00\n", "plant.map:1: address 65536 is past 65535"},
        {"input 65535 TON0.PT\n", "plant.map:1: TON0.PT takes addresses 65535..65536, past 65535"},
        {"coil -1 IN00\n", "plant.map:1: address '-1' is not a number"},
        {"coil 0x10 IN00\n", "plant.map:1: address '0x10' is not a number"},
        {"coil 0 OUT00\n", "plant.map:1: OUT00 is computed by the program"},
        {"holding 0 TON0.PT\n", "plant.map:1: TON0.PT is computed by the program"},
        {"discrete 0 IN00 read-only\n", "plant.map:1: discrete is read-only anyway"},
        {"coil 0 IN00 fast\n", "plant.map:1: unknown option 'fast'"},
        {"holding 0 INW0 ns64\n", "plant.map:1: word order and ms32/ns64 are for TIME"},
        {"holding 0 cycles_run\n", "plant.map:1: cycles_run is a cycle figure: it goes in input"},
        {"input 0 tick ns64\n", "plant.map:1: tick takes two registers"},
        {"register 0 INW0\n", "plant.map:1: unknown table 'register'"},
        {"coil 0\n", "plant.map:1: expected TABLE ADDRESS VARIABLE"},
        {"defaults read-only\n", "plant.map:1: read-only is an option of an entry"},
        {"# nothing\n", "plant.map:1: the map has no entries"},
    };
    for (const auto &c : cases) {
        std::string error;
        EXPECT_FALSE(ModbusMap::parse(c.text, "plant.map", error)) << c.text;
        // rfind from position 0 matches only at the very start, so the message may go on after the
        // expected part, and the text is printed to tell which case failed.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << "\n" << error;
    }
}

TEST(ModbusMap, CommentsBlankLinesCaseAndCarriageReturnsAreAccepted) {
    // Carriage returns, tabs, runs of spaces and a comment after the entry must all be dropped
    // before the fields are read, and in13 has to find IN13.
    const auto map = parsed("  # heading\r\n\r\ncoil\t3   in13   # the mode switch\r\n"
                            "discrete 0 88\n"); // a number names the variable at that index
    ASSERT_TRUE(map);
    ASSERT_EQ(map->entries().size(), 2u);
    EXPECT_EQ(map->entries()[0].index, index_of("IN13"));
    // The heading and the blank line were skipped as entries but still counted as lines, so the
    // number matches what an editor shows.
    EXPECT_EQ(map->entries()[0].line, 3u);
    EXPECT_EQ(map->entries()[1].index, 88u);
}

TEST(ModbusMap, AFileThatCannotBeReadIsNamed) {
    std::string error;
    EXPECT_FALSE(ModbusMap::load("no-such.map", error));
    // Only the part up to the colon is fixed; the reason after it is left open.
    EXPECT_EQ(error.rfind("cannot read the Modbus map 'no-such.map': ", 0), 0u) << error;
}

// The link between the servers and the PLC, driven by hand: what a client
// reads back and masks before the PLC has taken its write in, for every
// entry of the written input, and "busy" once the PLC stopped.
TEST(ModbusLink, ReadsAndMasksSeeTheLatestAcceptedValueUntilAFillShowsIt) {
    using korvel1::host::InputWrite;
    using korvel1::host::RawValue;
    // INW0 and IN00 are each placed twice, once writable and once read-only, so that a write
    // through one entry can be seen at the other as well. TON0.PT is there to show that a
    // neighbour is left alone.
    const auto map = parsed("holding 3 INW0\n"
                            "input 7 INW0\n"
                            "holding 10 TON0.PT read-only\n"
                            "coil 0 IN00\n"
                            "discrete 2 IN00\n");
    ASSERT_TRUE(map);
    korvel1::host::LibraryApi api;
    // The driver is never started. The test calls on_fill and on_stop itself, and so decides
    // exactly when a write is handed over.
    korvel1::host::PlcDriver driver(api);
    korvel1::host::ModbusLink link(driver, map, nullptr);
    const RawValue ms70000 = korvel1::host::time_from_ns(70000LL * 1000000);
    link.on_fill(frame_with({{index_of("TON0.PT"), ms70000}}));
    ASSERT_EQ(link.image().sequence, 3u);

    InputWrite word;
    word.index = index_of("INW0");
    word.value = 0x00F0;
    InputWrite coil;
    coil.index = index_of("IN00");
    coil.value = 1;
    link.write({{word, coil}});
    // Takes a new copy of the image at each call, so it sees the writes accepted so far. 70000
    // splits into 1 and 0x1170.
    const auto shows = [&](uint16_t inw0, uint8_t in00) {
        const ProcessImage image = link.image();
        EXPECT_EQ(image.holding_registers[3], inw0);
        EXPECT_EQ(image.input_registers[7], inw0);
        EXPECT_EQ(image.coils[0], in00);
        EXPECT_EQ(image.discrete_inputs[2], in00);
        // The TIME value beside it keeps both its registers.
        EXPECT_EQ(image.holding_registers[10], 70000 >> 16);
        EXPECT_EQ(image.holding_registers[11], 70000 & 0xFFFF);
    };
    // There was no fill since the write, and the last frame had zeros for both, so these values
    // can only come from the write that is still waiting.
    shows(0x00F0, 1);

    // Two clients' masks in one cycle: each applies to the value before it.
    InputWrite set_bit0 = word, clear_bit4 = word;
    // A masked write is worked out from the masks and the value current at that moment, and its
    // value field must be ignored.
    set_bit0.masked = clear_bit4.masked = true;
    set_bit0.address = clear_bit4.address = 3;
    set_bit0.and_mask = 0xFFFE;
    set_bit0.or_mask = 0x0001;
    clear_bit4.and_mask = 0xFFEF;
    clear_bit4.or_mask = 0x0000;
    set_bit0.value = clear_bit4.value = 0xDEAD; // what a stale copy would give
    // 0x00F0 with bit 0 set is 0x00F1, and clearing bit 4 of that gives 0x00E1. Had the second
    // mask been applied to the value of the last fill or of the first write, the bit set by the
    // first would be lost.
    link.write({{set_bit0}});
    link.write({{clear_bit4}});
    shows(0x00E1, 1);

    // Handed to the driver at this fill, whose frame predates them.
    link.on_fill(frame_with({{index_of("TON0.PT"), ms70000}}));
    shows(0x00E1, 1);
    // Bit 0 is set already, so the value stays 0x00E1, but the write is a new one and starts the
    // wait again.
    link.write({{set_bit0}});
    shows(0x00E1, 1);
    // A fill after that shows the PLC's own values again.
    link.on_fill(frame_with({{index_of("TON0.PT"), ms70000}}));
    // Two fills are needed: the first hands the last write over and still hides its own frame's
    // value, the second is the first frame that counts as later than the write.
    link.on_fill(frame_with({{index_of("TON0.PT"), ms70000}}));
    // Zero is what these frames carry for INW0 and IN00, so the accepted values are no longer laid
    // over the image.
    shows(0, 0);

    // After a stop the image is back at sequence 0, the same state as before the first fill, so
    // old values are not served as current ones.
    link.on_stop();
    EXPECT_EQ(link.image().sequence, 0u);
}

} // namespace
