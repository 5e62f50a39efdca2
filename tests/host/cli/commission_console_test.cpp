// The console's commissioning commands end to end, against the real library:
// write once, release with restore, the list of forces, plc stop / plc start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/console_commands.h"
#include "host/host_process.h"
#include "values/catalogue.h"

namespace {

using namespace std::chrono_literals;
using korvel1::test::HostProcess;
using korvel1::test::read_file;
using korvel1::test::run_host;

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Each search starts one character after the last hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The CSV's rows as columns by name.
struct Csv {
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> rows;

    // Gives one entry per row, with "" where a row is too short, so that the same index means the
    // same row in each column. The tests rely on this when they find a row in one column and read
    // on from it in another.
    std::vector<std::string> column(const std::string &name) const {
        size_t c = 0;
        while (c < names.size() && names[c] != name)
            ++c;
        std::vector<std::string> out;
        for (const auto &row : rows)
            out.push_back(c < row.size() ? row[c] : "");
        return out;
    }
};

// Splits at every comma and knows no quoting, which does for plain names and values. A trailing
// comma adds no cell, since getline has nothing left to read; column() fills that gap with "".
Csv read_csv(const std::string &path) {
    Csv csv;
    std::istringstream in(read_file(path));
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream cells_in(line);
        std::string cell;
        while (std::getline(cells_in, cell, ','))
            cells.push_back(cell);
        // Only the first line gives the names; the flag drops after it, whatever the line held.
        if (header)
            csv.names = cells;
        else
            csv.rows.push_back(cells);
        header = false;
    }
    return csv;
}

// Tests the parser alone, without starting a host. The kind is asserted before the fields, because
// each kind fills different ones.
TEST(CommissionCommands, TheyAreUnderstoodAndBadOnesExplained) {
    using namespace korvel1::host;
    ConsoleCommand c = parse_console_command("write IN09=TRUE OUTW0=7");
    ASSERT_EQ(c.kind, CommandKind::Write);
    EXPECT_EQ(c.assignments.size(), 2u);
    c = parse_console_command("release --restore IN09 IN10");
    ASSERT_EQ(c.kind, CommandKind::ReleaseRestore);
    // The inputs come first in the catalogue, so the index of IN09 is 9 and that of IN10 is 10.
    EXPECT_EQ(c.variables, (std::vector<uint32_t>{9, 10}));
    EXPECT_EQ(parse_console_command("release --restore all").kind, CommandKind::ReleaseAllRestore);
    EXPECT_EQ(parse_console_command("forces").kind, CommandKind::Forces);
    c = parse_console_command("capture fall STEP5 --pre 1s --vcd f.vcd");
    ASSERT_EQ(c.kind, CommandKind::Capture);
    EXPECT_EQ(c.capture.condition.text(), "fall STEP5");
    EXPECT_EQ(parse_console_command("capture").kind, CommandKind::CaptureStatus);
    EXPECT_EQ(parse_console_command("capture off").kind, CommandKind::CaptureOff);
    EXPECT_EQ(parse_console_command("plc stop").kind, CommandKind::PlcStop);
    EXPECT_EQ(parse_console_command("plc start").kind, CommandKind::PlcStart);
    EXPECT_EQ(parse_console_command("plc").kind, CommandKind::PlcStatus);
    EXPECT_EQ(parse_console_command("release IN09").kind, CommandKind::Release)
        << "plain release is unchanged";

    // Each error_part is a fragment the explanation must contain, so the wording around it may
    // change.
    const struct {
        const char *line, *error_part;
    } cases[] = {
        {"write", "usage: write NAME=VALUE"},
        {"write IN09=maybe", "; nothing was written"},
        {"write NOSUCH=1", "unknown variable 'NOSUCH'"},
        {"release --restore", "usage: release --restore NAME..."},
        {"release --restore IN99", "unknown variable 'IN99'"},
        {"forces IN09", "'forces' takes nothing after it"},
        {"capture rise STEP5", "needs --vcd FILE"},
        {"capture rise OUTW0 --vcd a.vcd", "needs a BOOL variable"},
        {"plc pause", "usage: plc stop | plc start"},
    };
    for (const auto &bad : cases) {
        SCOPED_TRACE(bad.line);
        c = parse_console_command(bad.line);
        EXPECT_EQ(c.kind, CommandKind::Invalid);
        EXPECT_TRUE(contains(c.text, bad.error_part)) << c.text;
    }
}

// The force of OUT03 comes first and stays on through both writes, which shows that a write does
// not disturb it. The waits between the commands give the trace rows from before, during and after
// each write.
TEST(Commission, AWriteLastsOneCycleAndLeavesTheOtherForcesInPlace) {
    // OUT07 is computed (TRUE at rest), IN09 an input that OUT04 follows,
    // OUT03 a computed output held forced through it all.
    const auto result =
        run_host({"console", "--trace", "OUT07", "IN09", "OUT04", "OUT03", "--csv", "run.csv"},
                 "force OUT03=TRUE\nwait 300 ms\nwrite OUT07=FALSE\nwait 300 ms\n"
                 "write IN09=TRUE\nwait 300 ms\nforces\nstop\n");
    ASSERT_FALSE(result.timed_out);
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "wrote OUT07=FALSE for one cycle")) << result.out;
    const Csv csv = read_csv("run.csv");
    const auto out07 = csv.column("OUT07"), in09 = csv.column("IN09");
    const auto out04 = csv.column("OUT04"), out03 = csv.column("OUT03");
    // Besides showing that the run was traced, this keeps the back() calls below from reading an
    // empty column.
    ASSERT_GT(out07.size(), 30u);
    // The counter goes up only on rows with "0", and only the first of these sets first_written.
    // Rows 1, 1, 0, 1 give written_rows 1 and first_written 2.
    size_t written_rows = 0, first_written = 0;
    for (size_t n = 0; n < out07.size(); ++n)
        if (out07[n] == "0" && written_rows++ == 0) first_written = n;
    ASSERT_GE(written_rows, 1u) << "OUT07 took the written value";
    // One fill shows it, unless the host said it came late.
    if (!contains(result.out, "the host was late")) {
        EXPECT_EQ(written_rows, 1u);
    }
    EXPECT_EQ(out07.back(), "1") << "then follows the program again";
    EXPECT_EQ(in09.back(), "1") << "an input keeps the written value";
    EXPECT_EQ(out04.back(), "1") << "and the program sees it";
    // Starts at the written row, not at row 0, since the earliest rows may come from before OUT03
    // was forced.
    for (size_t n = first_written; n < out03.size(); ++n)
        ASSERT_EQ(out03[n], "1") << "the force of OUT03 was lost at row " << n;
    // A write is no force.
    EXPECT_TRUE(contains(result.out, "OUT03")) << result.out;
    // The run of spaces is the padding of the forces list, so this looks for a line of that list
    // and not for the answer to the write, which names IN09 as well.
    EXPECT_FALSE(contains(result.out, "IN09       = ")) << result.out;
}

// Three rounds on IN10, each starting from what the last one left. The plain release in the second
// leaves TRUE, so the third forces FALSE over TRUE and its restore has to bring back TRUE, not the
// FALSE of the first round.
TEST(Commission, ReleaseWithRestorePutsBackTheValueFromBeforeTheForce) {
    const auto result = run_host(
        {"console"}, "force IN10=TRUE\nrelease --restore IN10\nshow IN10\n" // back to FALSE
                     "force IN10=TRUE\nrelease IN10\nshow IN10\n"           // plain: keeps TRUE
                     "force IN10=FALSE IN09=TRUE\nrelease --restore all\nshow IN10 IN09\n"
                     "release --restore IN10\nstop\n");
    ASSERT_FALSE(result.timed_out);
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    const std::string &out = result.out;
    // Each search starts at the hit before it, so the answers must come in the order of the
    // commands. Searching from the start could take an earlier round's answer for a later one.
    const size_t first = out.find("released IN10, back to FALSE");
    ASSERT_NE(first, std::string::npos) << out;
    const size_t shown_false = out.find("IN10 = FALSE", first);
    ASSERT_NE(shown_false, std::string::npos) << out;
    const size_t shown_true = out.find("IN10 = TRUE", shown_false);
    ASSERT_NE(shown_true, std::string::npos) << "plain release keeps the forced value\n" << out;
    // release --restore all: each back to what it was before its force.
    const size_t all = out.find("released IN09, back to FALSE", shown_true);
    ASSERT_NE(all, std::string::npos) << out;
    // Searched from shown_true and not from the IN09 line, so either of the two releases may be
    // reported first.
    EXPECT_TRUE(contains(out.substr(shown_true), "released IN10, back to TRUE")) << out;
    EXPECT_TRUE(contains(out.substr(all), "IN10 = TRUE")) << out;
    EXPECT_TRUE(contains(out.substr(all), "IN09 = FALSE")) << out;
    // By now nothing is forced, and a further restore of IN10 is answered with a message; the exit
    // code checked above is still 0.
    EXPECT_TRUE(contains(out.substr(all), "IN10 is not forced")) << out;
}

// One force from each of three sources: the command line, a scenario and the console. The second
// forces command comes after release all and has to show an empty list.
TEST(Commission, ForcesListsEachForceWithItsSourceAndSinceWhen) {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the host starts.
    std::ofstream("hold.scn") << "at 0 ms: force IN09=TRUE\n";
    const auto result =
        run_host({"console", "--force", "IN08=TRUE", "--scenario", "hold.scn"},
                 "wait 300 ms\nforce IN13=TRUE\nforces\nrelease all\nforces\nstop\n");
    ASSERT_FALSE(result.timed_out);
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    const std::string &out = result.out;
    EXPECT_TRUE(contains(out, "forces (3 forced, 0 set):")) << out;
    for (const char *line : {"IN08       = TRUE         forced by command line   since ",
                             "IN09       = TRUE         forced by scenario       since ",
                             "IN13       = TRUE         forced by console        since "})
        EXPECT_TRUE(contains(out, line)) << line << "\n" << out;
    // The console's force came last, at about 0.3 s, with its tick.
    const std::string console_since = "forced by console        since ";
    const size_t at = out.find(console_since);
    ASSERT_NE(at, std::string::npos);
    // stod reads the number right behind the label and stops at the " s" after it. The force
    // follows a wait of 300 ms, so 0.25 leaves a little room below, while 30 leaves plenty for a
    // slow machine.
    const double since = std::stod(out.substr(at + console_since.size()));
    EXPECT_GE(since, 0.25);
    EXPECT_LT(since, 30.0);
    EXPECT_TRUE(contains(out.substr(at), " s (tick ")) << out;
    EXPECT_TRUE(contains(out, "nothing is forced")) << out;
}

// Waits until text has appeared `times` times in the output.
bool wait_for_count(HostProcess &host, const std::string &text, size_t times) {
    // Counts over the whole output since the start, so a caller in a loop asks for one more each
    // round instead of for a new match.
    return korvel1::test::eventually([&] { return count_of(host.output_so_far(), text) >= times; },
                                     std::chrono::seconds(60), 20ms);
}

// The tick and the value of a variable in the n-th answer to a show.
struct Shown {
    uint32_t tick = 0;
    std::string value;
};

// Counts from 1. Callers first wait until the answer is in the output, then pick it here.
Shown nth_show(const std::string &out, const std::string &name, size_t n) {
    size_t at = std::string::npos;
    for (size_t k = 0, from = 0; k < n; ++k, from = at + 1)
        at = out.find("\n  " + name + " = ", from);
    Shown shown;
    if (at == std::string::npos) return shown;
    // The tick is printed ahead of the values, so the nearest "tick " before the line belongs to
    // the same answer. Adding 5 skips that word and its space, and stoul stops at the first
    // character that is no digit.
    const size_t tick = out.rfind("tick ", at);
    shown.tick = static_cast<uint32_t>(std::stoul(out.substr(tick + 5)));
    // The 6 is three characters of line break and indent plus the three of " = ". For OUT06 the
    // value starts at at + 11.
    const size_t value = at + 6 + name.size();
    // If the line has not ended yet, find gives npos and substr takes all that is left.
    shown.value = out.substr(value, out.find('\n', value) - value);
    if (shown.value.ends_with('\r')) shown.value.pop_back(); // a Windows console's line end
    return shown;
}

// Stops and starts the PLC three times inside one host process. Rounds 1 and 2 keep the retain
// files, round 3 deletes them, and OUT06 tells the two apart.
TEST(Commission, PlcStopAndStartInPlaceKeepRetainedValuesForcesAndTheTick) {
    // In manual mode a rising edge of IN11 switches OUT06 on, unless the
    // retained edge memory R_TRIG4.M says IN11 was TRUE already.
    HostProcess host({"console", "--plc-id", "4B31", "--trace", "OUT06", "R_TRIG4.M"});
    ASSERT_TRUE(host.started());
    host.write_input("force IN08=TRUE IN11=TRUE\nwait 300 ms\nshow OUT06 R_TRIG4.M\n");
    ASSERT_TRUE(wait_for_count(host, "\n  OUT06 = ", 1)) << host.output_so_far();
    ASSERT_EQ(nth_show(host.output_so_far(), "OUT06", 1).value, "TRUE") << host.output_so_far();
    // Taken once the PLC is running and has answered, so later rounds are compared with a like
    // state. The reading is optional and the comparison is made only when both are there.
    const auto held_before = host.holdings();
    uint32_t last_tick = nth_show(host.output_so_far(), "OUT06", 1).tick;
    // Rounds count from 1 to match the running totals in the output: after round 2, "plc: stopped
    // since" has appeared twice.
    for (size_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The plc command after the stop is the marker. Its answer shows that the stop is done,
        // and only then are the files checked or removed.
        host.write_input("plc stop\nplc\n");
        ASSERT_TRUE(wait_for_count(host, "plc: stopped since", round)) << host.output_so_far();
        // The last round starts without the retain files: the edge comes back.
        const bool without_files = round == 3;
        if (without_files) {
            // The .bak goes as well, so that the start finds neither of the two.
            std::filesystem::remove("retain_buffer_file");
            std::filesystem::remove("retain_buffer_file.bak");
        } else {
            EXPECT_TRUE(std::filesystem::exists("retain_buffer_file")) << "saved at the stop";
        }
        // Asks for the status last, so once "running since" has appeared for this round the show
        // before it has been answered too.
        host.write_input("plc start\nwait 300 ms\nshow OUT06 R_TRIG4.M\nplc\n");
        ASSERT_TRUE(wait_for_count(host, "plc: running since", round)) << host.output_so_far();
        const std::string out = host.output_so_far();
        // One show was answered before the loop, hence round + 1.
        const Shown out06 = nth_show(out, "OUT06", round + 1);
        EXPECT_EQ(out06.value, without_files ? "TRUE" : "FALSE")
            << "R_TRIG4.M came back from the retain file: no edge\n"
            << out;
        // TRUE in round 3 as well: IN11 is still forced, so the edge memory is set again soon
        // after a start without files.
        EXPECT_EQ(nth_show(out, "R_TRIG4.M", round + 1).value, "TRUE") << out;
        EXPECT_GT(out06.tick, last_tick) << "the tick goes on";
        last_tick = out06.tick;
        if (const auto held = host.holdings(); held_before && held) {
            EXPECT_EQ(held->threads, held_before->threads) << "no thread left behind";
            EXPECT_EQ(held->handles, held_before->handles) << "no handle left behind";
        }
    }
    host.write_input("stop\n");
    const auto result = host.finish(60s);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(count_of(result.out, "RETAIN memory invalid"), 2u)
        << "the first start and the one without files\n"
        << result.out;
    // Once per round: the forces belong to the host and are put back at each start.
    EXPECT_EQ(count_of(result.out, "plc: started again; held again: IN08 IN11"), 3u) << result.out;
}

} // namespace

namespace {

// The scenario checks itself through its expect lines, so exit code 0 carries most of the result.
// At 200 ms the expect stands before the release, as it must see the forced value; the effect is
// checked 200 ms later.
TEST(Commission, AScenarioWritesOnceAndReleasesWithRestore) {
    std::ofstream("restore.scn") << "at 0 ms: force IN10=TRUE\n"
                                    "at 200 ms: expect IN10=TRUE\n"
                                    "at 200 ms: release --restore IN10\n"
                                    "at 400 ms: expect IN10=FALSE\n"
                                    "at 400 ms: write IN09=TRUE\n"
                                    "at 600 ms: expect IN09=TRUE OUT04=TRUE\n";
    const auto result = run_host({"run", "--scenario", "restore.scn", "--plain"});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    // The write is the fifth line of the scenario, and the output names it by that number.
    EXPECT_TRUE(contains(result.out, "line 5: write IN09=TRUE")) << result.out;
}

} // namespace
