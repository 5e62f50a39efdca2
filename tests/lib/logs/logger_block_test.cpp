// The LOGGER block through LOGGER_init__ and LOGGER_body__: its initial
// values, the rising edge that logs, EN, forcing, and the level it logs at.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "iec/cells.h"
#include "korvel1.h"
#include "logs/log_reader.h"

namespace {

using korvel1::iec::DEBUG_FLAG;
using korvel1::iec::FORCE_FLAG;
using korvel1::iec::RETAIN_FLAG;
using korvel1::test::fetch_newest;

// The level the block logs at while LEVEL keeps its initial value; tests that leave LEVEL alone
// look for their messages there.
constexpr uint8_t kDefaultLevel = 2;

// Sums levels 0 to 3, so a message that landed at an unexpected level still shows up in the count.
uint32_t total_count() {
    uint32_t total = 0;
    for (uint8_t level = 0; level < 4; ++level)
        total += GetLogCount(level);
    return total;
}

// The text must fit the string's 126 characters: neither the length byte nor the copy is checked.
// No terminator is written, and body bytes behind the text keep what they held.
void set_message(LOGGER &block, const std::string &text) {
    block.MESSAGE.value.len = static_cast<uint8_t>(text.size());
    std::memcpy(block.MESSAGE.value.body, text.data(), text.size());
}

// The rings are process-wide: every test starts from empty rings and leaves
// them empty. Each test gets a freshly initialised block.
class LoggerBlock : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetLogCount();
        // Cleared first because LOGGER_init__ only adds to the flags: a stray FORCE_FLAG would
        // survive it and block later writes to that cell.
        std::memset(&block_, 0, sizeof block_);
        LOGGER_init__(&block_, 0);
    }
    void TearDown() override { ResetLogCount(); }

    LOGGER block_;
};

template <typename Cell> uint8_t flags_of(const Cell &cell) { return cell.flags; }

TEST_F(LoggerBlock, InitStoresInitialValuesAndOnlyAddsRetain) {
    for (const IEC_BOOL retain : {IEC_BOOL{0}, IEC_BOOL{1}}) {
        SCOPED_TRACE(int(retain));
        LOGGER block;
        // A fill that matches none of the expected values, so a value the init failed to store
        // would show.
        std::memset(&block, 0xA5, sizeof block);
        const uint8_t before = DEBUG_FLAG | FORCE_FLAG;
        // Known flags replace the fill, without RETAIN_FLAG. With FORCE_FLAG set on each cell, the
        // checks below also show that the init stores its values despite forcing.
        for (uint8_t *flags :
             {&block.EN.flags, &block.ENO.flags, &block.TRIGGER.flags, &block.MESSAGE.flags,
              &block.LEVEL.flags, &block.TRIGGER_PREV.flags}) {
            *flags = before;
        }
        LOGGER_init__(&block, retain);

        EXPECT_EQ(block.EN.value, 1);
        EXPECT_EQ(block.ENO.value, 1);
        EXPECT_EQ(block.TRIGGER.value, 0);
        const IEC_STRING empty{};
        // Compares the whole string, so bytes behind the length must be cleared too.
        EXPECT_EQ(std::memcmp(&block.MESSAGE.value, &empty, sizeof empty), 0)
            << "all 127 bytes zero";
        EXPECT_EQ(block.LEVEL.value, kDefaultLevel);
        EXPECT_EQ(block.TRIGGER_PREV.value, 0);
        const uint8_t expected = retain ? before | RETAIN_FLAG : before;
        EXPECT_EQ(flags_of(block.EN), expected);
        EXPECT_EQ(flags_of(block.ENO), expected);
        EXPECT_EQ(flags_of(block.TRIGGER), expected);
        EXPECT_EQ(flags_of(block.MESSAGE), expected);
        EXPECT_EQ(flags_of(block.LEVEL), expected);
        EXPECT_EQ(flags_of(block.TRIGGER_PREV), expected);
    }
}

// One execution per row, in order, on one block.
TEST_F(LoggerBlock, RisingEdgeWhileEnabledLogsOnce) {
    set_message(block_, "edge");
    // Each row starts from the TRIGGER_PREV the row before left, so rows can't be reordered alone.
    // The 7 is logged because TRIGGER_PREV was 0, and it is then stored as 7, not as 1.
    const struct {
        IEC_BOOL en, trigger;
        uint32_t logged; // messages so far
        IEC_BOOL eno, trigger_prev;
        const char *step;
    } steps[] = {
        {1, 0, 0, 1, 0, "enabled, low"},
        {1, 1, 1, 1, 1, "rising edge logs"},
        {1, 1, 1, 1, 1, "staying high logs nothing"},
        {1, 0, 1, 1, 0, "falling edge logs nothing"},
        {1, 7, 2, 1, 7, "any non-zero byte is TRUE; rising again logs again"},
        {1, 0, 2, 1, 0, "low again"},
        {0, 1, 2, 0, 0, "disabled: ENO FALSE, TRIGGER_PREV kept, nothing logged"},
        {0, 1, 2, 0, 0, "still disabled"},
        {1, 1, 3, 1, 1, "the edge that came while disabled logs now"},
        {0, 0, 3, 0, 1, "disabled with TRIGGER_PREV TRUE keeps it"},
        {1, 1, 3, 1, 1, "so no edge on re-enabling"},
    };
    for (const auto &s : steps) {
        block_.EN.value = s.en;
        block_.TRIGGER.value = s.trigger;
        LOGGER_body__(&block_);
        EXPECT_EQ(GetLogCount(kDefaultLevel), s.logged) << s.step;
        EXPECT_EQ(block_.ENO.value, s.eno) << s.step;
        EXPECT_EQ(block_.TRIGGER_PREV.value, s.trigger_prev) << s.step;
    }
    // Equal to the count at the default level, so no step logged anywhere else.
    EXPECT_EQ(total_count(), 3u);
    EXPECT_EQ(fetch_newest(kDefaultLevel).copied, "edge");
}

TEST_F(LoggerBlock, ForcedCellsKeepTheirValues) {
    // TRIGGER_PREV forced FALSE: every execution with TRIGGER TRUE logs.
    block_.TRIGGER_PREV.flags |= FORCE_FLAG;
    // TRIGGER stays 1 while the forced TRIGGER_PREV stays 0, so each of the three executions sees
    // a new edge.
    block_.TRIGGER.value = 1;
    for (uint32_t i = 1; i <= 3; ++i) {
        LOGGER_body__(&block_);
        EXPECT_EQ(GetLogCount(kDefaultLevel), i);
        EXPECT_EQ(block_.TRIGGER_PREV.value, 0);
    }
    // With TRIGGER low there is no edge, even against a forced TRIGGER_PREV.
    block_.TRIGGER.value = 0;
    LOGGER_body__(&block_);
    EXPECT_EQ(GetLogCount(kDefaultLevel), 3u);

    // ENO forced TRUE stays TRUE while disabled; forced FALSE stays FALSE while enabled.
    block_.ENO.flags |= FORCE_FLAG;
    // ENO still holds the 1 from the enabled executions above; unforced, this execution would set
    // it to 0.
    block_.EN.value = 0;
    LOGGER_body__(&block_);
    EXPECT_EQ(block_.ENO.value, 1);
    block_.ENO.value = 0;
    block_.EN.value = 1;
    LOGGER_body__(&block_);
    EXPECT_EQ(block_.ENO.value, 0);
}

// Only the low byte counts: 0x101 gives 1 and 0xFF02 gives 2, while 0x1FF gives 255, which like 4
// is above the highest level, 3, and logs nothing.
TEST_F(LoggerBlock, LogsTheMessageAtTheLowByteOfLevel) {
    const struct {
        bool keep_initial;
        IEC_UDINT level;
        int logged_at; // -1: nowhere
    } cases[] = {{true, 0, kDefaultLevel}, {false, 0, 0},  {false, 3, 3},     {false, 0x101, 1},
                 {false, 0xFF02, 2},       {false, 4, -1}, {false, 0x1FF, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "LEVEL " << c.level);
        ResetLogCount();
        LOGGER block;
        LOGGER_init__(&block, 0);
        // The first row's 0 is not used: it leaves the initial LEVEL in place.
        if (!c.keep_initial) block.LEVEL.value = c.level;
        set_message(block, "Pump 3 tripped");
        block.TRIGGER.value = 1;
        LOGGER_body__(&block);
        if (c.logged_at < 0) {
            // Checked over all levels, so a level out of range may not be moved to a valid one
            // either.
            EXPECT_EQ(total_count(), 0u);
            continue;
        }
        EXPECT_EQ(total_count(), 1u);
        const auto logged = fetch_newest(static_cast<uint8_t>(c.logged_at));
        EXPECT_EQ(logged.result, 14u) << "the length byte is the size, no terminator";
        EXPECT_EQ(logged.copied, "Pump 3 tripped");
    }
}

TEST_F(LoggerBlock, EmptyMessageLogsAnEmptyRecord) {
    block_.TRIGGER.value = 1;
    LOGGER_body__(&block_);
    EXPECT_EQ(GetLogCount(kDefaultLevel), 1u);
    // MESSAGE is still empty from the init. A result of 0 alone doesn't show that a record was
    // found, hence the check of the outputs.
    const auto logged = fetch_newest(kDefaultLevel);
    EXPECT_EQ(logged.result, 0u);
    EXPECT_FALSE(logged.outputs_untouched()) << "found, with its tick and time";
}

// A length byte above the string's 126 characters would read the cells
// behind MESSAGE into the log.
TEST_F(LoggerBlock, LengthBeyondTheStringIsCutToItsCapacity) {
    // Fills all 126 characters, so any byte taken from behind them would break the comparison with
    // 126 times 'q'.
    std::memset(block_.MESSAGE.value.body, 'q', sizeof block_.MESSAGE.value.body);
    // Set directly, since set_message would store the text's real size. The 200 is cut to 126 and
    // the message still logged, not dropped.
    block_.MESSAGE.value.len = 200;
    block_.TRIGGER.value = 1;
    LOGGER_body__(&block_);
    const auto logged = fetch_newest(kDefaultLevel);
    EXPECT_EQ(logged.result, 126u);
    EXPECT_EQ(logged.copied, std::string(126, 'q'));
}

} // namespace
