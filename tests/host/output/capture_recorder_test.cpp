// Triggered capture: the window around the first fill in which the
// condition holds, the trigger marked in the dump, and the whole program
// capturing STEP5's edge in the shipped sequence without losing a fill.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/host_process.h"
#include "host/output/vcd_reader.h"
#include "output/capture_recorder.h"
#include "support/test_paths.h"
#include "values/catalogue.h"

namespace {

using namespace korvel1::host;
using korvel1::test::read_file;
using korvel1::test::read_vcd;
using korvel1::test::run_host;

// Exercises the capture recorder twice over: with hand-made frames pushed straight into it, and
// through a whole program run whose CSV tells which fills the dump must hold. In the fixture's
// tests a capture is armed first, frames then go in one at a time, and the outcome is read from
// the dump, from status() or from the collected notes. The files have relative names, so the tests
// share whatever the working directory holds. Frame times count this tick of 20 ms in nanoseconds,
// while the dumps are stamped in microseconds.
constexpr int64_t kTickNs = 20000000;

class Capture : public ::testing::Test {
  protected:
    // One layout serves all frames of a test. It lists STEP5 alone, so a frame's values must hold
    // exactly one entry, in the same position.
    void SetUp() override {
        layout_ = std::make_shared<FrameLayout>();
        layout_->indices = {*find_variable("STEP5")};
    }

    Frame fill(uint64_t sequence, bool step5) const {
        Frame f;
        f.sequence = sequence;
        f.tick = static_cast<uint32_t>(sequence);
        // Time follows from the sequence number: fill 20 lies at 20 * 20 ms = 400 ms. Tests that
        // need another spacing overwrite time_ns afterwards.
        f.time_ns = static_cast<int64_t>(sequence) * kTickNs;
        f.layout = layout_;
        f.values = {parse_value(kBoolCode, step5 ? "TRUE" : "FALSE").value};
        return f;
    }

    CaptureSettings settings(const char *condition, int64_t pre_ms, int64_t post_ms) const {
        CaptureSettings s;
        // The parse result is taken without a look at its error, so a condition passed here has to
        // be one that parses.
        s.condition = parse_trigger(condition).condition;
        s.pre_ms = pre_ms;
        s.post_ms = post_ms;
        s.vcd_path = "cap.vcd";
        return s;
    }

    std::shared_ptr<FrameLayout> layout_;
    // Declared before the recorder, whose callback appends here: members are destroyed in reverse
    // order, so the vector outlives the recorder that refers to it.
    std::vector<Note> notes_;
    CaptureRecorder recorder_{[this](const Note &n) { notes_.push_back(n); }};
};

TEST_F(Capture, TheWindowAroundTheFirstEdgeIsWrittenWithTheTriggerMarked) {
    std::string error;
    ASSERT_TRUE(
        recorder_.arm(settings("rise STEP5", 100, 60), {*find_variable("STEP5")}, kTickNs, error))
        << error;
    // STEP5 rises at fill 20 (400 ms) and again at 24; only the first counts.
    for (uint64_t n = 1; n <= 40; ++n)
        recorder_.on_frame(fill(n, (n >= 20 && n < 22) || n >= 24));
    // The capture ends by itself once the window has passed, with no on_end() needed before the
    // file is read.
    EXPECT_FALSE(recorder_.armed());
    const auto vcd = read_vcd(read_file("cap.vcd"));
    ASSERT_TRUE(vcd.ok) << vcd.error;
    const auto *step5 = vcd.find("KORVEL1.STEP5");
    const auto *trigger = vcd.find("capture.trigger");
    const auto *tick = vcd.find("capture.tick");
    ASSERT_TRUE(step5 && trigger && tick);
    // Fills 15 (300 ms) to 23 (460 ms): 100 ms before the trigger, 60 after.
    ASSERT_EQ(tick->changes.size(), 9u);
    // Stamps are in microseconds and ticks in binary: 300 ms is 300000 and tick 15 is b1111. At
    // the other end, 460000 goes with tick 23, b10111.
    EXPECT_EQ(tick->changes.front(), (std::pair<uint64_t, std::string>{300000, "b1111"}));
    EXPECT_EQ(tick->changes.back(), (std::pair<uint64_t, std::string>{460000, "b10111"}));
    EXPECT_EQ(trigger->changes,
              (std::vector<std::pair<uint64_t, std::string>>{{300000, "0"}, {400000, "1"}}));
    // The fall at fill 22 (440 ms) is still inside the window; the second rise at fill 24 (480 ms)
    // is past its end at 460 ms and must not appear.
    EXPECT_EQ(step5->changes, (std::vector<std::pair<uint64_t, std::string>>{
                                  {300000, "0"}, {400000, "1"}, {440000, "0"}}));
    EXPECT_NE(read_file("cap.vcd").find("$comment capture of 100 ms before to 60 ms after rise "
                                        "STEP5: the trigger at #400000 (tick 20) $end"),
              std::string::npos);
    EXPECT_NE(recorder_.status().find("wrote cap.vcd: 9 fills from 0.300 s to 0.460 s"),
              std::string::npos)
        << recorder_.status();
}

TEST_F(Capture, LostFillsAndAShortRingAreReportedNotHidden) {
    std::string error;
    // The ring holds 2 + 5 fills; the window asks for 200 ms, ten fills.
    ASSERT_TRUE(
        recorder_.arm(settings("STEP5=TRUE", 100, 100), {*find_variable("STEP5")}, kTickNs, error));
    // Fills arrive twice as often as the tick says: the ring covers 70 ms.
    for (uint64_t n = 1; n <= 20; ++n) {
        Frame f = fill(n, n >= 15);
        // Half a tick per fill, so fill n lies at n * 10 ms and the trigger, fill 15, at 150 ms.
        f.time_ns = static_cast<int64_t>(n) * kTickNs / 2;
        recorder_.on_frame(f);
    }
    // Seven fills ending with the trigger are fills 9 to 15, from 90 ms to 150 ms. That is 60 ms
    // of history where 100 were asked for, and the note has to say so.
    ASSERT_FALSE(notes_.empty());
    EXPECT_NE(notes_[0].text.find("only 60 ms before it were collected"), std::string::npos)
        << notes_[0].text;
    // Fill 23 never came.
    for (uint64_t n : {21, 22, 24, 25, 26, 40}) {
        Frame f = fill(n, true);
        f.time_ns = static_cast<int64_t>(n) * kTickNs / 2;
        recorder_.on_frame(f);
    }
    EXPECT_NE(recorder_.status().find("1 fills missing in the window"), std::string::npos)
        << recorder_.status();
}

TEST_F(Capture, ACaptureThatNeverTriggersLeavesNoFileAndOneUnderWayRefusesAnother) {
    std::string error;
    ASSERT_TRUE(recorder_.arm(settings("rise STEP5", 100, 100), {}, kTickNs, error));
    // The second arm() has to fail without disturbing the first: the status checked below still
    // speaks of the rise, not of the fall.
    EXPECT_FALSE(recorder_.arm(settings("fall STEP5", 100, 100), {}, kTickNs, error));
    EXPECT_NE(error.find("a capture is under way"), std::string::npos) << error;
    recorder_.on_frame(fill(1, true)); // already TRUE: no edge
    recorder_.on_end();
    EXPECT_FALSE(std::filesystem::exists("cap.vcd"));
    EXPECT_NE(recorder_.status().find("rise STEP5 never held"), std::string::npos);

    // Arming works again, which shows that on_end() left the recorder idle. The disarm() after it
    // does the same for the last case, which would otherwise be refused for a capture under way
    // instead of for its path.
    ASSERT_TRUE(recorder_.arm(settings("rise STEP5", 100, 100), {}, kTickNs, error)) << error;
    EXPECT_NE(recorder_.disarm().find("nothing was written"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists("cap.vcd"));

    CaptureSettings elsewhere = settings("rise STEP5", 1, 1);
    elsewhere.vcd_path = "no/such/dir/cap.vcd";
    // A path that cannot be written is refused when arming, not when the trigger comes and the
    // fills would be lost.
    EXPECT_FALSE(recorder_.arm(elsewhere, {}, kTickNs, error));
    EXPECT_NE(error.find("no/such/dir/cap.vcd"), std::string::npos) << error;
}

// The CSV of the same run has a row per fill: the capture must hold every
// fill of its time span, in order, and nothing outside the window.
std::map<uint64_t, uint32_t> csv_fills(const std::string &csv) {
    std::map<uint64_t, uint32_t> fills; // time in us -> tick
    std::istringstream in(csv);
    std::string line;
    // The header row goes first; std::stoul would throw on its text.
    std::getline(in, line);
    while (std::getline(in, line)) {
        const size_t comma = line.find(',');
        const uint32_t tick = static_cast<uint32_t>(std::stoul(line.substr(0, comma)));
        const double ms = std::stod(line.substr(comma + 1));
        // Rounded, not truncated, because a decimal such as 50.2 has no exact double and its
        // product with 1000 could land just below the whole microsecond. 140.000 ms becomes the
        // key 140000, comparable with the dump's stamps.
        fills[static_cast<uint64_t>(std::llround(ms * 1000.0))] = tick;
    }
    return fills;
}

TEST(CaptureRun, TheShippedSequenceCapturesStep5sEdgeInExactlyItsWindow) {
    // Armed from the command line, and by a step added to the sequence.
    const std::string scenario = korvel1::test::source_dir() + "/examples/sequence.scn";
    std::ofstream("captured.scn") << read_file(scenario)
                                  << "\nat 1 s: capture rise STEP5 --pre 500ms --post 300ms "
                                     "--vcd step5.vcd\n";
    const struct {
        const char *how;
        std::vector<std::string> arguments;
    } cases[] = {
        {"--capture",
         {"--scenario", scenario, "--capture", "rise STEP5", "--pre", "500ms", "--post", "300ms",
          "--vcd", "step5.vcd"}},
        {"a scenario's capture", {"--scenario", "captured.scn"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        std::filesystem::remove("step5.vcd");
        // In virtual time: the window is the logic under test, not the clock.
        std::vector<std::string> arguments{"run",  "--virtual-time", "--plc-id",
                                           "4B31", "--csv",          "run.csv"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto result = run_host(arguments);
        ASSERT_FALSE(result.timed_out);
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        const std::string text = read_file("step5.vcd");
        const auto vcd = read_vcd(text);
        ASSERT_TRUE(vcd.ok) << vcd.error;
        const size_t mark = text.find("the trigger at #");
        ASSERT_NE(mark, std::string::npos) << text.substr(0, 400);
        const uint64_t trigger_us = std::stoull(text.substr(mark + 16));

        const auto *step5 = vcd.find("KORVEL1.STEP5");
        const auto *trigger = vcd.find("capture.trigger");
        const auto *tick = vcd.find("capture.tick");
        ASSERT_TRUE(step5 && trigger && tick);
        // STEP5 is FALSE at the window's start and rises at the marked time.
        ASSERT_GE(step5->changes.size(), 2u);
        EXPECT_EQ(step5->changes[0].second, "0");
        EXPECT_EQ(step5->changes[1], (std::pair<uint64_t, std::string>{trigger_us, "1"}));
        EXPECT_EQ(trigger->changes.back(), (std::pair<uint64_t, std::string>{trigger_us, "1"}));

        // Exactly the window: every fill of the run from 500 ms before the
        // trigger to 300 ms after it, and no other.
        // Both files round the fill times to whole microseconds, so a fill
        // within a microsecond or two of an edge may fall either way.
        constexpr uint64_t kRounding = 2;
        std::set<uint32_t> inside, near_edges;
        for (const auto &[us, fill_tick] : csv_fills(read_file("run.csv"))) {
            if (us + 500000 >= trigger_us + kRounding && us + kRounding <= trigger_us + 300000)
                inside.insert(fill_tick);
            else if (us + 500000 + kRounding >= trigger_us && us <= trigger_us + 300000 + kRounding)
                near_edges.insert(fill_tick);
        }
        std::set<uint32_t> captured;
        for (const auto &change : tick->changes)
            captured.insert(static_cast<uint32_t>(std::stoul(change.second.substr(1), nullptr, 2)));
        std::set<uint32_t> missing, extra;
        std::ranges::set_difference(inside, captured, std::inserter(missing, missing.end()));
        for (const uint32_t t : captured)
            if (!inside.contains(t) && !near_edges.contains(t)) extra.insert(t);
        EXPECT_TRUE(missing.empty())
            << "fills of the window not captured: " << testing::PrintToString(missing);
        EXPECT_TRUE(extra.empty())
            << "fills outside the window captured: " << testing::PrintToString(extra);
        EXPECT_GT(captured.size(), 30u) << "about 40 fills of 20 ms";
        EXPECT_LE(tick->changes.front().first + 500000, trigger_us + 200000);
        EXPECT_NE(result.out.find("capture: wrote step5.vcd"), std::string::npos) << result.out;
        if (c.arguments.size() == 2) {
            EXPECT_NE(result.out.find("capture: armed, waiting for rise STEP5"), std::string::npos)
                << "the step says when it is armed\n"
                << result.out;
        }
    }
}

// Rows of a CSV file by column name, the header left out.
std::vector<std::map<std::string, std::string>> csv_rows(const std::string &csv) {
    std::istringstream in(csv);
    std::string line;
    std::vector<std::string> names;
    std::getline(in, line);
    for (std::istringstream header(line); std::getline(header, line, ',');)
        names.push_back(line);
    std::vector<std::map<std::string, std::string>> rows;
    while (std::getline(in, line)) {
        std::map<std::string, std::string> row;
        std::istringstream cells(line);
        for (const std::string &name : names) {
            std::string cell;
            std::getline(cells, cell, ',');
            row[name] = cell;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

TEST(CaptureRun, ConditionsJoinedByAndOrTriggerWhereTheyHoldAndTheWindowGoesToCsvToo) {
    // In the shipped sequence OUT03 is TRUE first at 0.8 s without STEP5;
    // both hold first at about 3 s. The or's other side never holds.
    const std::string scenario = korvel1::test::source_dir() + "/examples/sequence.scn";
    const auto result = run_host({"run", "--plc-id", "4B31", "--scenario", scenario, "--capture",
                                  "OUTW0=9999 or OUT03=TRUE and STEP5=TRUE", "--pre", "200ms",
                                  "--post", "200ms", "--vcd", "w.vcd", "--csv", "w.csv"});
    ASSERT_FALSE(result.timed_out);
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("capture: wrote w.vcd and w.csv"), std::string::npos) << result.out;
    const auto vcd = read_vcd(read_file("w.vcd"));
    ASSERT_TRUE(vcd.ok) << vcd.error;
    const auto *tick = vcd.find("capture.tick");
    ASSERT_TRUE(tick);
    std::set<uint32_t> vcd_ticks;
    for (const auto &change : tick->changes)
        vcd_ticks.insert(static_cast<uint32_t>(std::stoul(change.second.substr(1), nullptr, 2)));

    const auto rows = csv_rows(read_file("w.csv"));
    ASSERT_GT(rows.size(), 10u) << "about 20 fills of 20 ms";
    std::set<uint32_t> csv_ticks;
    size_t first_both = rows.size();
    for (size_t n = 0; n < rows.size(); ++n) {
        csv_ticks.insert(static_cast<uint32_t>(std::stoul(rows[n].at("tick"))));
        if (first_both == rows.size() && rows[n].at("OUT03") == "1" && rows[n].at("STEP5") == "1")
            first_both = n;
    }
    EXPECT_EQ(csv_ticks, vcd_ticks) << "the CSV holds the same window";
    ASSERT_LT(first_both, rows.size()) << "the CSV holds the trigger's fill";
    EXPECT_GT(std::stod(rows[first_both].at("time_ms")), 2000.0);
    EXPECT_GT(first_both, 3u) << "the window before the trigger";
    EXPECT_FALSE(std::filesystem::exists("run.csv"));
}

TEST(CaptureRun, ACaptureThatNeverHeldLeavesNoFileWhereverItWasArmed) {
    std::ofstream("never.scn") << "at 0 ms: capture STEP5=TRUE and OUT00=TRUE --vcd never.vcd "
                                  "--csv never.csv\nat 300 ms: stop\n";
    const struct {
        const char *how;
        std::vector<std::string> arguments;
        std::string input;
    } cases[] = {
        {"at the prompt",
         {"console", "--plc-id", "4B31"},
         "capture STEP5=TRUE and OUT00=TRUE --vcd never.vcd --csv never.csv\nwait 300 ms\nstop\n"},
        {"by a scenario's step", {"run", "--plc-id", "4B31", "--scenario", "never.scn"}, ""},
        {"by --capture",
         {"run", "--plc-id", "4B31", "--duration", "300ms", "--capture",
          "STEP5=TRUE and OUT00=TRUE", "--vcd", "never.vcd", "--csv", "never.csv"},
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        const auto result = run_host(c.arguments, c.input);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_NE(result.out.find("capture: STEP5=TRUE and OUT00=TRUE never held; never.vcd and "
                                  "never.csv were not written"),
                  std::string::npos)
            << result.out;
        EXPECT_FALSE(std::filesystem::exists("never.vcd"));
        EXPECT_FALSE(std::filesystem::exists("never.csv"));
    }
}

TEST(CaptureRun, BadCaptureOptionsAreRefusedBeforeAnythingStarts) {
    const struct {
        std::vector<std::string> arguments;
        const char *message;
    } cases[] = {
        {{"run", "--capture", "rise STEP5"}, "--capture needs --vcd FILE or --csv FILE"},
        {{"run", "--capture", "rise STEP5 or", "--vcd", "a.vcd"}, "'or' needs a condition"},
        {{"run", "--capture", "rise TON0.PT", "--vcd", "a.vcd"}, "needs a BOOL variable"},
        {{"run", "--pre", "1s", "--vcd", "a.vcd"}, "--pre and --post go with --capture"},
        {{"run", "--capture", "STEP5=TRUE", "--post", "later", "--vcd", "a.vcd"}, "--post 'later'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        const auto result = run_host(c.arguments);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_FALSE(std::filesystem::exists("retain_buffer_file"));
    }
}

} // namespace
