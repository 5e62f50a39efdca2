// The log rings through the exported LogMessage, GetLogCount, GetLogMessage
// and ResetLogCount: numbering, sizes, overwriting, wrapping at the ring's
// end, the levels without a ring, and writers racing a lock-free reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "korvel1.h"
#include "logs/log_reader.h"
#include "logs/log_rings.h"
#include "support/eventually.h"

namespace {

using korvel1::logs::kMaxMessageBytes;
using korvel1::logs::kRingBytes;
using korvel1::logs::kTrailerBytes;
using korvel1::logs::testing::write_offset;
using korvel1::test::fetch_message;
using korvel1::test::fetch_newest;
using korvel1::test::FetchedMessage;

const std::string kTooBigText("Logging error : message too big\0", 32);

// Bytes that differ from message to message, so that a record read from the
// wrong place or mixed with another cannot pass for the one asked for.
std::string pattern(uint32_t size, uint32_t seed) {
    std::string text(size, '\0');
    for (uint32_t i = 0; i < size; ++i)
        text[i] = static_cast<char>((seed * 131 + i * 7 + i / 251) & 0xFF);
    return text;
}

// 100 letters, rotated by seed.
std::string letters(uint32_t seed) {
    std::string text(100, 'a');
    for (uint32_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + (seed + i) % 26);
    return text;
}

int log_text(uint8_t level, const std::string &text) {
    return LogMessage(level, text.data(), static_cast<uint32_t>(text.size()));
}

// The rings, __tick and the write hook are process-wide: every test starts
// from empty rings and leaves them empty, __tick as it found it and no hook.
class LogRings : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_tick_ = __tick;
        ResetLogCount();
    }
    void TearDown() override {
        korvel1::logs::testing::set_write_hook(nullptr);
        ResetLogCount();
        __tick = saved_tick_;
    }

    // Appends one filler record so that level's next record begins at offset
    // (at least 20, since a record is never smaller); answers the filler.
    static std::string move_offset_to(uint8_t level, uint32_t offset) {
        std::string filler = pattern(offset - kTrailerBytes, 999);
        EXPECT_EQ(log_text(level, filler), 1);
        EXPECT_EQ(write_offset(level), offset);
        return filler;
    }

  private:
    uint32_t saved_tick_ = 0;
};

TEST_F(LogRings, FirstMessageIsNumberZeroWithTickAndTimeOfLogging) {
    __tick = 4711;
    IecTime before;
    PLC_GetTime(&before);
    ASSERT_EQ(LogMessage(2, "hello", 5), 1);
    IecTime after;
    PLC_GetTime(&after);

    EXPECT_EQ(GetLogCount(2), 1u);
    EXPECT_EQ(write_offset(2), 5 + kTrailerBytes);
    for (uint8_t other : {0, 1, 3})
        EXPECT_EQ(GetLogCount(other), 0u) << int(other);

    const FetchedMessage first = fetch_message(2, 0);
    EXPECT_EQ(first.result, 5u);
    EXPECT_EQ(first.copied, "hello");
    EXPECT_TRUE(first.rest_untouched) << "a terminator or more was written";
    EXPECT_EQ(first.tick, 4711u);
    EXPECT_GE(static_cast<int32_t>(first.tv_sec), before.tv_sec);
    EXPECT_LE(static_cast<int32_t>(first.tv_sec), after.tv_sec);
    EXPECT_EQ(first.tv_nsec % 1000000, 0u) << "whole milliseconds";
    EXPECT_LT(first.tv_nsec, 1000000000u);

    __tick = 4712;
    ASSERT_EQ(LogMessage(2, "second!", 7), 1);
    EXPECT_EQ(write_offset(2), 5 + 7 + 2 * kTrailerBytes);
    const FetchedMessage second = fetch_message(2, 1);
    EXPECT_EQ(second.copied, "second!");
    EXPECT_EQ(second.tick, 4712u);
    EXPECT_EQ(fetch_message(2, 0).copied, "hello");
}

TEST_F(LogRings, ShortBufferGetsThePrefixAndTheFullSize) {
    ASSERT_EQ(LogMessage(1, "abc", 3), 1);
    const struct {
        uint32_t max_size;
        const char *prefix;
    } cases[] = {{0, ""}, {2, "ab"}, {3, "abc"}, {64, "abc"}};
    for (const auto &c : cases) {
        const FetchedMessage fetched = fetch_message(1, 0, c.max_size);
        EXPECT_EQ(fetched.result, 3u) << "max_size " << c.max_size;
        EXPECT_EQ(fetched.copied, c.prefix) << "max_size " << c.max_size;
        EXPECT_TRUE(fetched.rest_untouched) << "max_size " << c.max_size;
        EXPECT_FALSE(fetched.outputs_untouched()) << "max_size " << c.max_size;
    }
}

TEST_F(LogRings, OversizedMessageIsRejectedAndReportedAtLevelZero) {
    const std::string largest = pattern(kMaxMessageBytes, 1);
    const std::string too_big = pattern(kMaxMessageBytes + 1, 2);
    const struct {
        uint8_t level;
        uint32_t size;
        bool accepted;
    } cases[] = {{3, kMaxMessageBytes, true},
                 {3, kMaxMessageBytes + 1, false},
                 {0, kMaxMessageBytes + 1, false},
                 {1, 0xFFFFFFFFu, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "level " << int(c.level) << " size " << c.size);
        ResetLogCount();
        // The rejected sizes are never read, so a buffer shorter than them is safe.
        const char *bytes = c.size == kMaxMessageBytes ? largest.data() : too_big.data();
        EXPECT_EQ(LogMessage(c.level, bytes, c.size), c.accepted ? 1 : 0);
        if (c.accepted) {
            EXPECT_EQ(GetLogCount(c.level), 1u);
            EXPECT_EQ(GetLogCount(0), 0u);
            const FetchedMessage fetched = fetch_message(c.level, 0);
            EXPECT_EQ(fetched.result, kMaxMessageBytes);
            EXPECT_TRUE(fetched.copied == largest) << "the largest message did not read back";
        } else {
            EXPECT_EQ(GetLogCount(0), 1u);
            if (c.level != 0) {
                EXPECT_EQ(GetLogCount(c.level), 0u);
            }
            const FetchedMessage error = fetch_newest(0);
            EXPECT_EQ(error.result, 32u);
            EXPECT_EQ(error.copied, kTooBigText);
        }
    }
}

// With 100-byte messages a record takes 120 bytes: 135 newer records leave
// the whole record in the ring; after 136 its trailer is still there but its
// first bytes belong to the newest record; after 137 the trailer is gone too.
TEST_F(LogRings, MessageIsFoundOnlyWhileNoNewerRecordReachesIt) {
    const struct {
        uint32_t newer;
        bool found;
    } cases[] = {{0, true}, {1, true}, {135, true}, {136, false}, {137, false}, {300, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.newer << " newer messages");
        ResetLogCount();
        ASSERT_EQ(log_text(3, letters(1000)), 1);
        for (uint32_t i = 0; i < c.newer; ++i)
            ASSERT_EQ(log_text(3, letters(i)), 1);
        ASSERT_EQ(GetLogCount(3), c.newer + 1);

        const FetchedMessage target = fetch_message(3, 0);
        if (c.found) {
            EXPECT_EQ(target.result, 100u);
            EXPECT_EQ(target.copied, letters(1000));
        } else {
            EXPECT_EQ(target.result, 0u);
            EXPECT_TRUE(target.rest_untouched);
            EXPECT_TRUE(target.outputs_untouched());
        }
        if (c.newer > 0) {
            EXPECT_EQ(fetch_newest(3).copied, letters(c.newer - 1));
        }
        // The oldest message still found is 135 behind the newest.
        if (c.newer >= 136) {
            EXPECT_EQ(fetch_message(3, c.newer - 135).copied, letters(c.newer - 136));
            EXPECT_EQ(fetch_message(3, c.newer - 136).result, 0u);
        }
    }
}

TEST_F(LogRings, RecordsAcrossTheRingEndReadBackIntact) {
    const struct {
        uint32_t start;
        uint32_t size;
        const char *shape;
    } cases[] = {
        {16380, 10, "message wraps"},
        {16381, 1, "one-byte message wraps, unaligned"},
        {16374, 10, "message ends at the ring end, trailer starts at 0"},
        {16360, 14, "trailer wraps"},
        {16383, 0, "empty message, trailer wraps after one byte"},
        {16354, 10, "trailer ends at the ring end"},
        {8001, 16000, "large message wraps and overwrites the filler"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shape);
        ResetLogCount();
        __tick = c.start;
        const std::string filler = move_offset_to(0, c.start);
        const std::string message = pattern(c.size, c.start);
        ASSERT_EQ(log_text(0, message), 1);
        EXPECT_EQ(write_offset(0), (c.start + c.size + kTrailerBytes) % kRingBytes);

        const FetchedMessage fetched = fetch_message(0, 1);
        EXPECT_EQ(fetched.result, c.size);
        EXPECT_TRUE(fetched.copied == message) << "message bytes differ";
        EXPECT_EQ(fetched.tick, c.start);

        const bool filler_whole = c.start + c.size + kTrailerBytes <= kRingBytes;
        const FetchedMessage older = fetch_message(0, 0);
        EXPECT_EQ(older.result, filler_whole ? filler.size() : 0u);
        if (filler_whole) {
            EXPECT_TRUE(older.copied == filler) << "filler bytes differ";
        }

        // The next record follows without a gap.
        ASSERT_EQ(LogMessage(0, "next", 4), 1);
        EXPECT_EQ(fetch_message(0, 2).copied, "next");
        EXPECT_TRUE(fetch_message(0, 1).copied == message);
    }
}

TEST_F(LogRings, NumbersNotReachedYetAreNotFound) {
    for (uint8_t level = 0; level < 4; ++level) {
        const FetchedMessage empty = fetch_message(level, 0);
        EXPECT_EQ(empty.result, 0u);
        EXPECT_TRUE(empty.rest_untouched && empty.outputs_untouched());
    }
    for (const char *text : {"one", "two", "three"}) {
        ASSERT_EQ(LogMessage(1, text, static_cast<uint32_t>(std::strlen(text))), 1);
    }
    for (uint32_t number : {3u, 4u, 0x80000000u, 0xFFFFFFFFu}) {
        const FetchedMessage fetched = fetch_message(1, number);
        EXPECT_EQ(fetched.result, 0u) << number;
        EXPECT_TRUE(fetched.rest_untouched && fetched.outputs_untouched()) << number;
    }
    EXPECT_EQ(fetch_message(1, 0).copied, "one");
    EXPECT_EQ(fetch_message(1, 2).copied, "three");
}

TEST_F(LogRings, EmptyMessageIsATwentyByteRecordWithTickAndTime) {
    __tick = 99;
    ASSERT_EQ(LogMessage(2, "", 0), 1);
    ASSERT_EQ(LogMessage(2, nullptr, 0), 1);
    EXPECT_EQ(GetLogCount(2), 2u);
    EXPECT_EQ(write_offset(2), 2 * kTrailerBytes);

    const FetchedMessage empty = fetch_message(2, 0);
    EXPECT_EQ(empty.result, 0u);
    EXPECT_EQ(empty.tick, 99u) << "found, so the outputs are filled";
    EXPECT_NE(empty.tv_sec, korvel1::test::kUntouched);
    EXPECT_TRUE(empty.rest_untouched);

    ASSERT_EQ(LogMessage(2, "after", 5), 1);
    EXPECT_EQ(fetch_message(2, 2).copied, "after");
    EXPECT_EQ(fetch_message(2, 1).tick, 99u);
}

TEST_F(LogRings, ResetRewindsEveryLevelToNumberZero) {
    for (uint8_t level = 0; level < 4; ++level) {
        for (int i = 0; i <= level; ++i)
            ASSERT_EQ(LogMessage(level, "before", 6), 1);
    }
    ResetLogCount();
    for (uint8_t level = 0; level < 4; ++level) {
        EXPECT_EQ(GetLogCount(level), 0u);
        EXPECT_EQ(write_offset(level), 0u);
        for (uint32_t number = 0; number < 4; ++number) {
            EXPECT_EQ(fetch_message(level, number).result, 0u) << int(level) << "/" << number;
        }
    }
    ASSERT_EQ(LogMessage(3, "fresh", 5), 1);
    EXPECT_EQ(GetLogCount(3), 1u);
    EXPECT_EQ(write_offset(3), 5 + kTrailerBytes);
    EXPECT_EQ(fetch_message(3, 0).copied, "fresh");
}

TEST_F(LogRings, LevelsWithoutARingStoreNothingAndAnswerZero) {
    for (uint8_t level = 0; level < 4; ++level)
        ASSERT_EQ(LogMessage(level, "kept", 4), 1);
    const std::string too_big(kMaxMessageBytes + 1, 'x');
    for (uint8_t level : {4, 5, 128, 255}) {
        SCOPED_TRACE(int(level));
        EXPECT_EQ(LogMessage(level, "lost", 4), 0);
        EXPECT_EQ(log_text(level, too_big), 0);
        EXPECT_EQ(GetLogCount(level), 0u);
        const FetchedMessage fetched = fetch_message(level, 0);
        EXPECT_EQ(fetched.result, 0u);
        EXPECT_TRUE(fetched.rest_untouched && fetched.outputs_untouched());
    }
    for (uint8_t level = 0; level < 4; ++level) {
        EXPECT_EQ(GetLogCount(level), 1u) << "a level without a ring reached level " << int(level);
        EXPECT_EQ(fetch_message(level, 0).copied, "kept");
    }
}

TEST_F(LogRings, NullPointersAreNeitherReadNorWritten) {
    EXPECT_EQ(LogMessage(1, nullptr, 5), 0);
    EXPECT_EQ(GetLogCount(1), 0u);
    ASSERT_EQ(LogMessage(1, "sized", 5), 1);
    EXPECT_EQ(GetLogMessage(1, 0, nullptr, 100, nullptr, nullptr, nullptr), 5u);
    uint32_t tick = korvel1::test::kUntouched;
    EXPECT_EQ(GetLogMessage(1, 0, nullptr, 0, &tick, nullptr, nullptr), 5u);
    EXPECT_NE(tick, korvel1::test::kUntouched);
}

// Message bytes that imitate a trailer, placed where the walk lands once it
// runs past the records still in the ring. Records: 0 (100 bytes at 0), 1
// (16244 bytes, ending at the ring end), 2 (140 bytes at 0, overwriting
// record 0 and the first bytes of record 1). Record 2's bytes 100..119 sit
// where record 0's trailer was and claim number 0 with 20000 bytes.
TEST_F(LogRings, ForgedTrailerPastTheNewestRecordsIsNotFollowed) {
    ASSERT_EQ(log_text(2, pattern(100, 0)), 1);
    ASSERT_EQ(log_text(2, pattern(kRingBytes - 120 - kTrailerBytes, 1)), 1);
    ASSERT_EQ(write_offset(2), 0u);

    std::string forger = pattern(140, 2);
    const uint32_t fake[5] = {0, 20000, 7, 8, 9};
    std::memcpy(&forger[100], fake, sizeof fake);
    ASSERT_EQ(log_text(2, forger), 1);

    const FetchedMessage forged = fetch_message(2, 0, 40000);
    EXPECT_EQ(forged.result, 0u);
    EXPECT_TRUE(forged.rest_untouched && forged.outputs_untouched());
    // Record 1's trailer is intact, but its first 40 bytes are record 2's now.
    const FetchedMessage overwritten = fetch_message(2, 1, 40000);
    EXPECT_EQ(overwritten.result, 0u);
    EXPECT_TRUE(overwritten.rest_untouched && overwritten.outputs_untouched());
    EXPECT_TRUE(fetch_message(2, 2).copied == forger);
}

// ---- Writers racing a reader ---------------------------------------------------------

// A message names its writer and sequence number in its first five bytes; its
// size and all other bytes follow from those, so any message read back can
// be checked in full.
constexpr uint32_t kHeaderBytes = 5;
constexpr uint32_t kLargestRaceMessage = kHeaderBytes + 240;

std::string race_message(uint8_t writer, uint32_t sequence) {
    const uint32_t size = kHeaderBytes + (sequence * 37 + writer * 11) % 241;
    std::string text = pattern(size, sequence * 4 + writer);
    text[0] = static_cast<char>(writer);
    std::memcpy(&text[1], &sequence, sizeof sequence);
    return text;
}

struct Origin {
    uint8_t writer;
    uint32_t sequence;
};

// The message's writer and sequence when it is one of the race's messages, intact.
bool intact(const std::string &text, Origin *origin) {
    if (text.size() < kHeaderBytes) return false;
    origin->writer = static_cast<uint8_t>(text[0]);
    std::memcpy(&origin->sequence, &text[1], sizeof origin->sequence);
    return origin->writer < 4 && text == race_message(origin->writer, origin->sequence);
}

TEST_F(LogRings, ConcurrentWritersKeepExactCountsAndIntactMessages) {
    constexpr uint8_t kLevel = 1;
    constexpr int kWriters = 4;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> corrupted{0};
    std::atomic<uint64_t> checked{0};
    uint32_t written[kWriters] = {};

    std::vector<std::thread> writers;
    writers.reserve(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            uint32_t sequence = 0;
            while (!stop.load(std::memory_order_relaxed) && sequence < 2000000) {
                if (log_text(kLevel, race_message(static_cast<uint8_t>(w), sequence)) != 1) break;
                ++sequence;
            }
            written[w] = sequence;
        });
    }
    std::thread reader([&] {
        std::vector<char> buffer(kLargestRaceMessage);
        while (!stop.load(std::memory_order_relaxed)) {
            // The newest records may be unfinished; the oldest, about 110
            // back, are the ones being overwritten.
            const uint32_t count = GetLogCount(kLevel);
            for (uint32_t back : {1u, 2u, 5u, 40u, 95u, 100u, 104u, 108u, 112u, 116u, 120u}) {
                if (back > count) break;
                const uint32_t size = GetLogMessage(kLevel, count - back, buffer.data(),
                                                    kLargestRaceMessage, nullptr, nullptr, nullptr);
                if (size == 0) continue;
                Origin origin;
                if (size > kLargestRaceMessage ||
                    !intact(std::string(buffer.data(), size), &origin)) {
                    corrupted.fetch_add(1, std::memory_order_relaxed);
                }
                checked.fetch_add(1, std::memory_order_relaxed);
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.store(true, std::memory_order_relaxed);
    for (std::thread &writer : writers)
        writer.join();
    reader.join();

    EXPECT_EQ(corrupted.load(), 0u) << "of " << checked.load() << " messages read during the race";
    uint32_t total = 0;
    for (uint32_t n : written)
        total += n;
    ASSERT_EQ(GetLogCount(kLevel), total);
    for (uint8_t other : {0, 2, 3})
        EXPECT_EQ(GetLogCount(other), 0u);

    // At rest, every message still found is intact and in its writer's order.
    // (A writer that was overtaken by a whole ring during the race makes the
    // records it may have hit unavailable, so how many are found varies.)
    std::map<uint8_t, uint32_t> older_than;
    for (uint32_t back = 1; back <= std::min(total, 1000u); ++back) {
        const FetchedMessage fetched = fetch_message(kLevel, total - back, kLargestRaceMessage);
        if (fetched.result == 0) continue;
        Origin origin;
        ASSERT_TRUE(intact(fetched.copied, &origin)) << "message " << total - back;
        const auto newer = older_than.find(origin.writer);
        if (newer != older_than.end()) {
            EXPECT_LT(origin.sequence, newer->second) << "writer " << int(origin.writer);
        }
        older_than[origin.writer] = origin.sequence;
    }

    // And the ring is whole again as soon as one ring of new records follows.
    for (uint32_t i = 0; i < 137; ++i)
        ASSERT_EQ(log_text(kLevel, letters(i)), 1);
    for (uint32_t i = 1; i <= 135; ++i) {
        EXPECT_EQ(fetch_message(kLevel, total + i).copied, letters(i)) << "message " << total + i;
    }
    EXPECT_EQ(fetch_message(kLevel, total).result, 0u) << "its first bytes are overwritten";
}

// ---- A writer overtaken by a whole ring ------------------------------------------------

// Holds the one writer thread that marks itself at one stage of LogMessage
// until the test releases it.
namespace held {
std::atomic<int> stage{-1};
std::atomic<bool> waiting{false};
std::atomic<bool> released{false};
thread_local bool is_held_writer = false;

void hook(korvel1::logs::testing::WriteStage reached) {
    if (!is_held_writer || static_cast<int>(reached) != stage.load()) return;
    waiting.store(true);
    // Bounded, so that a test that never releases it still ends.
    korvel1::test::eventually([] { return released.load(); }, std::chrono::seconds(60));
}

// Bounded, so that a writer that never arrives fails the test instead of hanging it.
bool wait_for_writer() {
    return korvel1::test::eventually([] { return waiting.load(); }, std::chrono::seconds(20));
}
} // namespace held

// The held writer (number 0, 100 bytes at offset 0) is overtaken by 140
// newer 100-byte records: 16920 bytes, more than a ring. Held before its
// first store, it must store nothing. Held after its message bytes, its
// trailer then lands inside message 137's bytes, and the records sharing
// ring offsets with the held one (messages 136 and 137) must be refused,
// while the others stay available.
TEST_F(LogRings, WriterOvertakenByAWholeRingLeavesNoDamagedRecordReadable) {
    using korvel1::logs::testing::WriteStage;
    korvel1::logs::testing::set_write_hook(held::hook);
    const struct {
        WriteStage stage;
        bool damages; // messages 136 and 137
    } cases[] = {{WriteStage::Reserved, false}, {WriteStage::MessageStored, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.stage));
        ResetLogCount();
        held::stage.store(static_cast<int>(c.stage));
        held::waiting.store(false);
        held::released.store(false);
        std::thread slow([] {
            held::is_held_writer = true;
            log_text(2, pattern(100, 77));
        });
        const bool holding = held::wait_for_writer();
        EXPECT_TRUE(holding) << "the writer never reached the hook";
        for (uint32_t i = 0; holding && i < 140; ++i)
            EXPECT_EQ(log_text(2, letters(i)), 1);
        held::released.store(true);
        slow.join();

        ASSERT_EQ(GetLogCount(2), 141u);
        EXPECT_EQ(fetch_message(2, 0).result, 0u);
        // Messages 1..4 are a whole ring behind; 5..140 are in the ring.
        for (uint32_t number = 1; number <= 140; ++number) {
            const FetchedMessage fetched = fetch_message(2, number);
            if (number < 5 || (c.damages && (number == 136 || number == 137))) {
                EXPECT_EQ(fetched.result, 0u) << "message " << number;
            } else {
                EXPECT_EQ(fetched.copied, letters(number - 1)) << "message " << number;
            }
        }
    }
}

} // namespace
