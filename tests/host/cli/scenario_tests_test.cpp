// korvel1-host test: scenario files in virtual time, their JUnit report,
// fresh retained values for each file, the same result on every run, and
// what virtual time refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/host_process.h"
#include "support/test_paths.h"

namespace {

using korvel1::test::read_file;
using korvel1::test::run_host;

std::string example(const char *name) { return korvel1::test::source_dir() + "/examples/" + name; }

void write(const char *path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Passes the first expect, fails the second (OUT07 is TRUE while the
// sequence is ready), never reaches the third.
constexpr const char *kFailing = "at 0: force IN09=TRUE\n"
                                 "at 200 ms: expect OUT04=TRUE within 1 s\n"
                                 "at 400 ms: expect OUT07=FALSE OUT04=TRUE within 200 ms\n"
                                 "at 900 ms: expect OUT04=TRUE\n";

TEST(TestCommand, PlaysEveryFileInVirtualTimeAndWritesJUnit) {
    write("fails.scn", kFailing);
    const auto result = run_host({"test", example("sequence.scn"), "fails.scn", "--plc-id", "4B31",
                                  "--junit", "results.xml"});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "all 15 expects held")) << result.out;
    EXPECT_TRUE(contains(result.out, "cycles: 330 run, 330 seen (virtual time)")) << result.out;
    EXPECT_TRUE(contains(result.out, "test: 2 scenario files, 1 passed, 1 failed")) << result.out;

    const std::string xml = read_file("results.xml");
    ASSERT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites ")) << xml;
    EXPECT_TRUE(xml.ends_with("</testsuites>\n"));
    EXPECT_EQ(count_of(xml, "<testsuite "), 2u);
    EXPECT_EQ(count_of(xml, "</testsuite>"), 2u);
    EXPECT_EQ(count_of(xml, "<testcase "), 18u) << "15 expects and 3";
    // The shipped sequence lasts 6.6 s of plant time: the suite's time is virtual.
    EXPECT_TRUE(contains(xml, "tests=\"15\" failures=\"0\" errors=\"0\" skipped=\"0\" "
                              "time=\"6.600\">"))
        << xml;
    EXPECT_TRUE(contains(xml, "<testsuite name=\"fails.scn\" tests=\"3\" failures=\"1\" "
                              "errors=\"0\" skipped=\"1\""))
        << xml;
    // Cases are named by line and text; the failure says what was seen.
    EXPECT_TRUE(contains(xml, "name=\"line 2: at 200 ms: expect OUT04=TRUE within 1 s\" "
                              "time=\"0.000\"/>"))
        << xml;
    const std::regex failure(
        "name=\"line 3: at 400 ms: expect OUT07=FALSE OUT04=TRUE within 200 ms\" "
        "time=\"0\\.2[0-9]0\">\\n      <failure message=\"expect OUT07=FALSE OUT04=TRUE "
        "failed\" type=\"expect\">fails.scn: line 3: [^<]*OUT07 was TRUE \\(tick [0-9]+");
    EXPECT_TRUE(std::regex_search(xml, failure)) << xml;
    EXPECT_TRUE(contains(xml, "name=\"line 4: at 900 ms: expect OUT04=TRUE\" time=\"0.000\">\n"
                              "      <skipped message=\"not reached"))
        << xml;
}

TEST(TestCommand, TwoRunsGiveTheSameChangeLinesAndTheSameDump) {
    std::string out[2], vcd[2], csv[2];
    for (int run = 0; run < 2; ++run) {
        const auto result = run_host({"test", example("sequence.scn"), "--plc-id", "4B31",
                                      "--plain", "--vcd", "run.vcd", "--csv", "run.csv"});
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        out[run] = result.out;
        const std::string dump = read_file("run.vcd");
        vcd[run] = dump.substr(dump.find("$timescale")); // the header's $date is the day's
        csv[run] = read_file("run.csv");
    }
    EXPECT_GT(count_of(out[0], "] tick "), 100u) << out[0];
    // The change lines and the steps; the library's log lines and the host's
    // notes are read on the main loop's own time, so where they fall among
    // them is not the scenario's.
    const auto played = [](const std::string &text) {
        static const std::regex kPlayed(R"(^(\[ *[0-9]+\.[0-9]+ s\] tick |line [0-9]+: ))");
        std::istringstream in(text);
        std::string line, kept;
        while (std::getline(in, line))
            if (std::regex_search(line, kPlayed)) kept += line + "\n";
        return kept;
    };
    EXPECT_EQ(played(out[0]), played(out[1]));
    EXPECT_EQ(vcd[0], vcd[1]);
    EXPECT_EQ(csv[0], csv[1]);
    // Fills come exactly one tick period apart in virtual time.
    EXPECT_TRUE(contains(out[0], "[    0.520 s] tick 26        IN12 = TRUE  (forced)")) << out[0];
}

TEST(TestCommand, EachFileStartsFromFreshRetainedValuesUnlessTheyAreKept) {
    // The first run leaves R_TRIG4.M TRUE in the retain file; a second run
    // on that file sees no edge of IN11, so OUT06 stays off.
    // The inputs are forced from the start, before the first cycle.
    write("edge.scn", "at 0: trace R_TRIG4.M\n"
                      "at 100 ms: expect OUT06=TRUE R_TRIG4.M=TRUE within 1 s\n");
    write("again.scn", "at 0: trace R_TRIG4.M\n"
                       "at 600 ms: expect OUT06=TRUE\n");
    const std::vector<std::string> both{"test", "edge.scn", "again.scn", "--plc-id",
                                        "4B31", "--force",  "IN08=TRUE", "IN11=TRUE"};
    auto result = run_host(both);
    EXPECT_EQ(result.exit_code, 0) << "fresh values: the edge again\n" << result.out << result.err;
    EXPECT_FALSE(std::filesystem::exists("retain_buffer_file"))
        << "the runs kept their retained values to themselves";

    std::vector<std::string> kept = both;
    kept.push_back("--keep-retain");
    result = run_host(kept);
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_TRUE(contains(result.err, "again.scn: line 2: expect OUT06=TRUE failed")) << result.err;
    EXPECT_TRUE(std::filesystem::exists("retain_buffer_file"));
}

TEST(TestCommand, OutputsOfSeveralFilesAndRelativeCapturePathsLandHere) {
    std::ofstream("captured.scn") << read_file(example("sequence.scn"))
                                  << "\nat 1 s: capture rise STEP5 --pre 500ms --post 300ms "
                                     "--vcd step5.vcd\n";
    const auto result = run_host(
        {"test", "captured.scn", example("manual.scn"), "--plc-id", "4B31", "--vcd", "run.vcd"});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(std::filesystem::exists("run-captured.vcd"));
    EXPECT_TRUE(std::filesystem::exists("run-manual.vcd"));
    EXPECT_TRUE(contains(read_file("step5.vcd"), "the trigger at #"));
}

TEST(TestCommand, BadInputAndWhatVirtualTimeCannotDoAreRefusedBeforeAnythingRuns) {
    write("bad.scn", "at 0: force IN08=TRUE\nat 100: expect STEP1 TRUE\n");
    write("good.scn", "at 0: expect OUT07=TRUE\n");
    const struct {
        std::vector<std::string> arguments;
        const char *message;
    } cases[] = {
        {{"test"}, "test needs at least one scenario file"},
        {{"test", "good.scn", "bad.scn"}, "bad.scn:2: "},
        {{"test", "missing.scn"}, "cannot read the scenario file 'missing.scn'"},
        {{"test", "good.scn", "--scenario", "good.scn"}, "test takes its scenario files"},
        {{"test", "good.scn", "--align-period-ms", "20"},
         "tick alignment needs the real clock: --align-period-ms cannot be used in virtual time"},
        {{"test", "good.scn", "--modbus", "0"}, "not in virtual time"},
        {{"test", "good.scn", "--mqtt", "127.0.0.1", "--sparkplug", "g/n"}, "not in virtual time"},
        {{"test", "good.scn", "--opcua", "4840"}, "not in virtual time"},
        {{"test", "good.scn", "--junit", "no-such-dir/results.xml"},
         "cannot create the JUnit file"},
        {{"run", "--virtual-time"}, "--virtual-time needs --scenario or --duration"},
        {{"console", "--virtual-time"}, "--virtual-time is not an option of console"},
        {{"run", "--scenario", "good.scn", "--junit", "r.xml"}, "--junit is not an option of run"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        const auto result = run_host(c.arguments);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
        EXPECT_TRUE(contains(result.err, c.message)) << result.err;
        EXPECT_FALSE(contains(result.out, "test good.scn:")) << "nothing may have run";
    }
}

} // namespace
