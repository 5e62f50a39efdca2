// korvel1-host end to end: the executable against the real library, each
// run in the test's own working directory (where the retain file lives).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/host_process.h"
#include "host/output/vcd_reader.h"
#include "korvel1.h"
#include "support/test_paths.h"

namespace {

using namespace std::chrono_literals;
using korvel1::test::HostProcess;
using korvel1::test::read_file;
using korvel1::test::run_host;

using nlohmann::json;

// The child runs in the test's own directory, so a shipped scenario is named by its path in the
// source tree instead of relative to the run.
std::string example(const char *name) { return korvel1::test::source_dir() + "/examples/" + name; }

// Binary mode keeps the newlines as given on every platform. The stream is a temporary, closed at
// the end of the statement, so the whole file is on disk before run_host starts the process that
// reads it. An older file of the same name is replaced.
void write(const char *path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// A complete retain file of this application: header with the identity
// bytes, 8 bytes of data, and the CRC whose residue over the whole file is
// the CRC-32 check constant.
void expect_complete_retain_file(uint32_t identity_bytes) {
    const std::string file = read_file("retain_buffer_file");
    // For --plc-id 4B31 this is 12 + 2 + 8 = 22 bytes, for C0FFEE 23, and without an id 20. The
    // length needs its own check because a CRC residue also comes out right for a well-formed file
    // of another length. A failing ASSERT leaves this helper only; the calling test goes on.
    ASSERT_EQ(file.size(), 12u + identity_bytes + 8u);
    EXPECT_EQ(GenerateCRC32Sum(file.data(), static_cast<uint32_t>(file.size()), 0), 0x2144DF1Cu);
}

// In virtual time: the logic, not the clock, is under test here.
TEST(HostProgram, ShippedScenariosHoldEveryExpectAndTheDumpParses) {
    for (const char *name : {"sequence.scn", "manual.scn"}) {
        SCOPED_TRACE(name);
        const auto result = run_host({"run", "--virtual-time", "--plc-id", "4B31", "--scenario",
                                      example(name), "--vcd", "run.vcd", "--csv", "run.csv"});
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_TRUE(contains(result.out, "expects held")) << result.out;

        const auto vcd = korvel1::test::read_vcd(read_file("run.vcd"));
        ASSERT_TRUE(vcd.ok) << vcd.error;
        const std::string csv = read_file("run.csv");
        EXPECT_TRUE(csv.starts_with("tick,time_ms,")) << csv.substr(0, 200);
        EXPECT_GT(std::count(csv.begin(), csv.end(), '\n'), 100)
            << "a row per publish of a run of seconds";
        if (std::string(name) != "sequence.scn") continue;
        // Every step latch rose and fell again within the run.
        for (int step = 1; step <= 8; ++step) {
            SCOPED_TRACE(step);
            const auto *signal = vcd.find("KORVEL1.STEP" + std::to_string(step));
            ASSERT_NE(signal, nullptr);
            std::string values;
            for (const auto &change : signal->changes)
                values += change.second;
            EXPECT_TRUE(contains(values, "010")) << values;
        }
        const auto *pt = vcd.find("KORVEL1.IN12");
        ASSERT_NE(pt, nullptr);
        EXPECT_EQ(pt->width, 1);
    }
}

TEST(HostProgram, BadInputIsExplainedAndNothingStarts) {
    // The first line is well formed and the second lacks the '=' after STEP1, so the expected
    // "bad.scn:2: " shows that the error names the line at fault, counted from 1.
    write("bad.scn", "at 0: force IN08=TRUE\nat 100: expect STEP1 TRUE\n");
    const struct {
        std::vector<std::string> arguments;
        const char *message;
    } cases[] = {
        {{"run", "--force", "IN08=TRUE", "IN88=TRUE"}, "unknown variable 'IN88'"},
        {{"run", "--force", "TON0.PT=slow"}, "bad TIME value 'slow' for TON0.PT"},
        {{"run", "--scenario", "bad.scn"}, "bad.scn:2: "},
        {{"run", "--scenario", "missing.scn"}, "cannot read the scenario file 'missing.scn'"},
        {{"run", "--plc-id", "12345"}, "pairs of hexadecimal digits"},
    };
    // The cases run one after another in one directory. None may leave a retain file, so a file
    // made by an earlier case would also be caught by the later ones.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        const auto result = run_host(c.arguments);
        ASSERT_FALSE(result.timed_out);
        // Status 2 stands for input refused before the start, as against 1 for a run that began
        // and failed.
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_TRUE(contains(result.err, c.message)) << result.err;
        // A run that reaches its stop leaves this file behind, as the other tests show, so its
        // absence is the evidence that no PLC was started.
        EXPECT_FALSE(std::filesystem::exists("retain_buffer_file")) << "the PLC must not have run";
    }
}

TEST(HostProgram, AFailingExpectExitsNonZeroWithTickAndValues) {
    write("fails.scn", "at 0: force IN09=TRUE\n"
                       "at 200 ms: expect OUT04=TRUE within 1 s\n"
                       "at 400 ms: expect OUT07=FALSE OUT04=TRUE within 200 ms\n"
                       "at 900 ms: expect OUT04=TRUE\n");
    const auto result = run_host({"run", "--scenario", "fails.scn"});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_TRUE(contains(result.err, "fails.scn: line 3: expect OUT07=FALSE OUT04=TRUE failed at"))
        << result.err;
    // The report has to carry the tick of the failure and the actual value of the variable that
    // broke the expect, so that it can be found again in a trace.
    EXPECT_TRUE(contains(result.err, "(tick ")) << result.err;
    EXPECT_TRUE(contains(result.err, "OUT07 was TRUE (tick ")) << result.err;
    EXPECT_TRUE(contains(result.out, "line 2: expect OUT04=TRUE held")) << result.out;
    EXPECT_FALSE(contains(result.out, "line 4")) << "the run ends at the first failure";
    // A failed expect still ends in an orderly stop with a final save. No --plc-id was given, so
    // there are no identity bytes and the file is 20 bytes long.
    expect_complete_retain_file(0);
}

TEST(HostProgram, ConsoleThroughAPipeForcesShowsAndStops) {
    // The second force names one known and one unknown variable and has to be answered with an
    // error, while the console goes on with the lines after it. INW1=321 is read back through
    // OUTW1, which shows that the forced word went through a cycle of the program.
    const std::string commands = "force IN09=TRUE INW1=321\n"
                                 "force IN09=TRUE NOSUCH=1\n"
                                 "show OUT04 OUTW1\n"
                                 "release IN09\n"
                                 "force IN09=FALSE\n"
                                 "show OUT04\n"
                                 "frobnicate\n"
                                 "log 1 hello from the console\n"
                                 "wait 300 ms\n"
                                 "stop\n"
                                 "show OUT04\n";
    const auto result = run_host({"console", "--plc-id", "C0FFEE"}, commands);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    const std::string &out = result.out;
    // The position of the first TRUE is kept so that the FALSE below is searched from there on. A
    // FALSE printed before the force took effect would otherwise satisfy the check.
    const size_t first = out.find("OUT04 = TRUE");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_TRUE(contains(out, "OUTW1 = 321")) << out;
    EXPECT_NE(out.find("OUT04 = FALSE", first), std::string::npos) << out;
    // Bad console commands are reported on stdout, between the other answers, and leave the exit
    // status at 0.
    EXPECT_TRUE(contains(out, "error: unknown variable 'NOSUCH'")) << out;
    EXPECT_TRUE(contains(out, "error: unknown command 'frobnicate'")) << out;
    // "log 1" comes out as a WARNING line with the tick it was logged at.
    EXPECT_TRUE(contains(out, "[WARNING] tick ")) << out;
    EXPECT_TRUE(contains(out, "hello from the console")) << out;
    EXPECT_TRUE(contains(out, "stopped (stop)")) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), ':') > 0, true);
    // C0FFEE is three identity bytes, so the file is 12 + 3 + 8 = 23 bytes long.
    expect_complete_retain_file(3);
}

// The exit status says which kind of end it was: 0 ok, 1 the run failed, 2
// bad input (before anything started); a file that cannot be opened is named
// with the system's reason.
TEST(HostProgram, ExitStatusTellsOkRunFailedAndBadInputApart) {
    // A directory exists but cannot be read or written as a file, which gives a second kind of
    // open failure beside the missing file. The system's wording for it is not fixed here, so
    // those cases end at the colon.
    std::filesystem::create_directory("a-directory");
    const struct {
        std::vector<std::string> arguments;
        int status;
        const char *output_part; // in stdout for 0, in stderr otherwise
    } cases[] = {
        {{"--version"}, 0, "korvel1-host "},
        {{"run", "-h"}, 0, "exit status:"},
        {{"console", "--help"}, 0, "usage: korvel1-host"},
        {{"run", "--trace", "OUT07", "--duration", "1", "--plain"},
         0,
         "stopped (duration reached)"},
        {{"run", "--durration", "1"}, 2, "did you mean '--duration'?"},
        {{"run", "--trace", "STEP11"}, 2, "unknown variable 'STEP11'; did you mean 'STEP1'?"},
        {{"run", "--scenario", "missing.scn"},
         2,
         "cannot read the scenario file 'missing.scn': No such file or "
         "directory"},
        {{"run", "--scenario", "a-directory"}, 2, "cannot read the scenario file 'a-directory': "},
        {{"run", "--vcd", "no-such-dir/run.vcd", "--duration", "1"},
         2,
         "cannot create the VCD file 'no-such-dir/run.vcd': No such file or "
         "directory"},
        {{"run", "--csv", "a-directory", "--duration", "1"},
         2,
         "cannot create the CSV file 'a-directory': "},
        {{"run", "--python-init", "missing.py"},
         2,
         "cannot read the Python init file 'missing.py': No such file or "
         "directory"},
        {{"run", "--library", "missing-library", "--duration", "1"},
         1,
         "cannot load the PLC library 'missing-library': "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output_part);
        const auto result = run_host(c.arguments);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, c.status) << result.out << result.err;
        // Help, version and the normal run answer on stdout, errors go to stderr. Looking in one
        // stream only also checks that the text went to the right one.
        const std::string &text = c.status == 0 ? result.out : result.err;
        const size_t at = text.find(c.output_part);
        ASSERT_NE(at, std::string::npos) << text;
        if (c.status != 0) {
            // Counting newlines keeps the error short: one line for the message and at most one
            // more for a hint such as "did you mean".
            EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 2) << "an error and one hint";
        }
        // These expected texts stop where the system's reason starts. The next newline must lie
        // beyond that point; a newline exactly at at + strlen would mean that the reason is empty.
        if (std::string_view(c.output_part).ends_with(": ")) {
            // The reason after the colon is the system's: never empty.
            EXPECT_GT(text.find('\n', at), at + std::strlen(c.output_part)) << text;
        }
        // Only status 2 promises that nothing was started, so the successful run and the library
        // that cannot be loaded are left out of this check.
        if (c.status == 2) {
            EXPECT_FALSE(std::filesystem::exists("retain_buffer_file")) << text;
        }
        // The run with --duration 1 succeeds and saves its values. Without this removal its file
        // would still be there for the status 2 cases that follow, and they would be blamed for
        // it. Removing a file that does not exist is no error.
        std::filesystem::remove("retain_buffer_file");
    }
}

// The lines under "example:" of a help text, without their indent.
std::string help_example(const std::string &help) {
    const size_t at = help.find("\nexample:\n");
    if (at == std::string::npos) return "";
    std::string text;
    size_t start = at + 10;
    while (start < help.size()) {
        size_t end = help.find('\n', start);
        if (end == std::string::npos) end = help.size();
        if (end > start + 2) text += help.substr(start + 2, end - start - 2) + "\n";
        start = end + 1;
    }
    return text;
}

// `help console` and `help scenario` print their command language, and the
// example of each runs as it is printed.
TEST(HostProgram, EachCommandLanguageHasItsHelpWithAnExampleThatRuns) {
    // Lines end in "\r\n" on Windows.
    auto scenario_help = run_host({"help", "scenario"});
    ASSERT_EQ(scenario_help.exit_code, 0) << scenario_help.err;
    std::erase(scenario_help.out, '\r');
    EXPECT_TRUE(contains(scenario_help.out, "  at TIME: ACTION")) << scenario_help.out;
    EXPECT_TRUE(contains(scenario_help.out, "  expect NAME=VALUE... [within TIME]"));
    EXPECT_TRUE(contains(scenario_help.out, "not in scenario files:\n  show "));
    auto console_help = run_host({"help", "console"});
    ASSERT_EQ(console_help.exit_code, 0) << console_help.err;
    std::erase(console_help.out, '\r');
    EXPECT_TRUE(contains(console_help.out, "  pulse NAME [for TIME]")) << console_help.out;
    EXPECT_TRUE(contains(console_help.out, "not at the prompt:\n  expect "));

    write("example.scn", help_example(scenario_help.out));
    const auto played = run_host({"run", "--scenario", "example.scn", "--plain"});
    ASSERT_FALSE(played.timed_out);
    EXPECT_EQ(played.exit_code, 0) << read_file("example.scn") << played.out << played.err;
    EXPECT_TRUE(contains(played.out, "all 1 expects held")) << played.out;

    const std::string typed = help_example(console_help.out);
    ASSERT_TRUE(contains(typed, "stop\n")) << typed;
    const auto console = run_host({"console"}, typed);
    ASSERT_FALSE(console.timed_out);
    EXPECT_EQ(console.exit_code, 0) << console.out << console.err;
    EXPECT_FALSE(contains(console.out, "error:")) << console.out;
    EXPECT_TRUE(contains(console.out, "stopped (stop)")) << console.out;

    // A scenario file given without its option, and a topic that is none.
    const auto bare = run_host({"run", "examples/sequence.scn"});
    EXPECT_EQ(bare.exit_code, 2);
    EXPECT_TRUE(contains(bare.err, "unexpected argument 'examples/sequence.scn'")) << bare.err;
    EXPECT_TRUE(contains(bare.err, "did you mean --scenario examples/sequence.scn?")) << bare.err;
    const auto topic = run_host({"help", "modbus"});
    EXPECT_EQ(topic.exit_code, 2);
    EXPECT_TRUE(contains(topic.err, "help takes 'console' or 'scenario'")) << topic.err;
}

TEST(HostProgram, ConsoleReleasesAFreshForceRefusesBadLevelsAndPulses) {
    // The release follows the force at once, before a cycle need have applied it. The pulse lasts
    // 200 ms and the wait 700 ms, so the show of IN09 comes well after the pulse has ended.
    const std::string commands = "force IN09=TRUE\n"
                                 "release IN09\n"
                                 "log 9 bad level\n"
                                 "forse IN09=TRUE\n"
                                 "pulse IN09 for 200 ms\n"
                                 "wait 700 ms\n"
                                 "show IN09\n"
                                 "trace STEP*\n"
                                 "show STEP8\n"
                                 "stop\n";
    const auto result = run_host({"console"}, commands);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    const std::string &out = result.out;
    // A release has to take account of a force that is still queued; looking only at what is
    // applied already would answer that IN09 is not forced.
    EXPECT_FALSE(contains(out, "IN09 is not forced")) << "the force was queued before it" << out;
    EXPECT_TRUE(contains(out, "released IN09")) << out;
    EXPECT_TRUE(contains(out, "error: log level 9 is none of 0..3")) << out;
    // The text of the refused log command must not appear as a log line. The newline is part of
    // the search so that it matches the end of such a line and not the wording of the error.
    EXPECT_FALSE(contains(out, "bad level\n")) << "nothing logged" << out;
    EXPECT_TRUE(contains(out, "error: unknown command 'forse'; did you mean 'force'?")) << out;
    // Equal first and last positions mean a single occurrence; the line above has already shown
    // that there is one.
    EXPECT_EQ(out.find("did you mean"), out.rfind("did you mean")) << "the hint once" << out;
    EXPECT_TRUE(contains(out, "pulse IN09 for 200 ms")) << out;
    EXPECT_TRUE(contains(out, "  IN09 = FALSE")) << "back to FALSE" << out;
    // A pulse must give back both the value and the force: FALSE with the "(forced)" mark would
    // mean that the input is still held.
    EXPECT_FALSE(contains(out, "  IN09 = FALSE  (forced)")) << "and released" << out;
    EXPECT_TRUE(contains(out, "  STEP8 = FALSE")) << out;
}

TEST(HostProgram, RetainedEdgeMemorySurvivesTwoRunsInOneDirectory) {
    // IN11 TRUE with IN08 makes a rising edge that switches OUT06 on in
    // manual mode - unless R_TRIG4.M remembers that IN11 was already TRUE.
    write("edge.scn", "at 0: force IN08=TRUE IN11=TRUE\n"
                      "at 0: trace R_TRIG4.M\n"
                      "at 100 ms: expect OUT06=TRUE R_TRIG4.M=TRUE within 1 s\n"
                      "at 1300 ms: expect OUT06=TRUE\n");
    // The slower tick gives the forces time to land before the first cycle.
    write("again.scn", "at 0: trace R_TRIG4.M\n"
                       "at 600 ms: expect OUT06=FALSE R_TRIG4.M=TRUE\n");
    // In virtual time: two processes, one directory, no waiting.
    const std::vector<std::string> first{"run",  "--virtual-time", "--plc-id",
                                         "4B31", "--scenario",     "edge.scn"};
    const std::vector<std::string> second{
        "run",     "--virtual-time", "--plc-id",  "4B31",       "--tick-ms", "100",
        "--force", "IN08=TRUE",      "IN11=TRUE", "--scenario", "again.scn"};
    auto result = run_host(first);
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    expect_complete_retain_file(2);
    result = run_host(second);
    EXPECT_EQ(result.exit_code, 0) << "M came back TRUE: no edge, OUT06 stays off\n"
                                   << result.out << result.err;
    EXPECT_FALSE(contains(result.out, "RETAIN memory invalid")) << result.out;

    // Without the file the same run sees the edge: the check above can fail.
    std::filesystem::remove("retain_buffer_file");
    std::filesystem::remove("retain_buffer_file.bak");
    result = run_host(second);
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_TRUE(contains(result.err, "OUT06 was TRUE")) << result.err;
    EXPECT_TRUE(contains(result.out, "RETAIN memory invalid - defaults used")) << result.out;
}

// A run with a missing or mistyped --plc-id must not start on another PLC's
// retained values: its saves would leave them behind.
// The words of a command that a message gives after lead, up to the line's
// end, without the program's name; empty when it gives none.
std::vector<std::string> command_after(const std::string &text, const std::string &lead) {
    const size_t at = text.find(lead);
    if (at == std::string::npos) return {};
    const size_t from = at + lead.size();
    std::istringstream line(text.substr(from, text.find('\n', from) - from));
    std::vector<std::string> words;
    for (std::string word; line >> word;)
        words.push_back(word);
    if (words.empty() || words.front() != "korvel1-host") return {};
    words.erase(words.begin());
    return words;
}

TEST(HostProgram, AnotherPlcsRetainFileStopsTheStartUnlessAFreshStartIsAsked) {
    auto result = run_host({"run", "--plc-id", "4B31", "--duration", "300ms", "--force",
                            "R_TRIG0.M=TRUE", "--trace", "OUT07"});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    const std::string current = read_file("retain_buffer_file");
    const struct {
        std::vector<std::string> identity;
        const char *theirs;
        std::vector<std::string> fresh; // the command that starts this run's identity afresh
    } refused[] = {
        {{}, "this run has no --plc-id", {"run", "--duration", "300ms", "--fresh-retain"}},
        {{"--plc-id", "4B32"},
         "this run has --plc-id 4B32",
         {"run", "--plc-id", "4B32", "--duration", "300ms", "--fresh-retain"}},
    };
    std::vector<std::string> fresh_command;
    for (const auto &c : refused) {
        SCOPED_TRACE(c.theirs);
        std::vector<std::string> arguments{"run", "--duration", "300ms"};
        arguments.insert(arguments.end(), c.identity.begin(), c.identity.end());
        result = run_host(arguments);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
        EXPECT_TRUE(contains(result.err, "retain_buffer_file holds the retained values of "
                                         "PLC_ID 4B31"))
            << result.err;
        EXPECT_TRUE(contains(result.err, c.theirs)) << result.err;
        // Both ways on, as commands to paste.
        EXPECT_EQ(command_after(result.err, "To run on those values: "),
                  (std::vector<std::string>{"run", "--plc-id", "4B31", "--duration", "300ms"}))
            << result.err;
        fresh_command = command_after(result.err, "retain_buffer_file.aside-4B31): ");
        EXPECT_EQ(fresh_command, c.fresh) << result.err;
        EXPECT_EQ(read_file("retain_buffer_file").size(), current.size());
        EXPECT_EQ(read_file("retain_buffer_file").substr(0, 10), current.substr(0, 10))
            << "the file is still 4B31's";
    }
    // The fresh start as the message gave it runs; 4B31's newest generation
    // is kept aside and its next start, as the message gave it, finds its
    // values there.
    result = run_host(fresh_command);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "RETAIN memory invalid - defaults used")) << result.out;
    EXPECT_TRUE(contains(result.out, "kept as retain_buffer_file.aside-4B31")) << result.out;
    EXPECT_EQ(read_file("retain_buffer_file.aside-4B31").substr(0, 10), current.substr(0, 10));
    result = run_host({"run", "--plc-id", "4B31", "--duration", "300ms"});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_FALSE(contains(result.out, "RETAIN memory invalid")) << result.out;
}

TEST(HostProgram, OverlappingConsolePulsesOfOneInputLeaveItAsBeforeTheFirst) {
    // The second pulse starts at about 100 ms, while the first still holds IN12 TRUE until about
    // 300 ms. Had it noted TRUE as the value to return to, IN12 would stay on after both. The show
    // comes at about 1000 ms, long after the second has ended at about 400 ms.
    const auto result = run_host({"console"}, "pulse IN12 for 300 ms\n"
                                              "wait 100 ms\n"
                                              "pulse IN12 for 300 ms\n"
                                              "wait 900 ms\n"
                                              "show IN12\n"
                                              "stop\n");
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "IN12 = FALSE")) << result.out;
    EXPECT_FALSE(contains(result.out, "IN12 = TRUE")) << result.out;
}

TEST(HostProgram, OverlappingPulsesOfOneInputLeaveItAsBeforeTheFirst) {
    write("pulses.scn", "at 0: trace IN12\n"
                        "at 100 ms: pulse IN12 for 300 ms\n"
                        "at 250 ms: pulse IN12 for 300 ms\n"
                        "at 300 ms: expect IN12=TRUE\n"
                        "at 1000 ms: expect IN12=FALSE\n");
    const auto result = run_host({"run", "--virtual-time", "--scenario", "pulses.scn"});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "all 2 expects held")) << result.out;
}

TEST(HostProgram, InterruptStopsCleanlyAndLeavesACompleteRetainFile) {
    HostProcess host(
        {"run", "--plc-id", "4B31", "--trace", "OUT07", "--log-message", "commissioning started"});
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.wait_for_output("OUT07 = TRUE", 60s)) << host.output_so_far();
    // Past the first save, so that a retain file exists before the stop.
    ASSERT_TRUE(korvel1::test::eventually([] { return !read_file("retain_buffer_file").empty(); },
                                          60s, 20ms));
    if (!host.interrupt()) GTEST_SKIP() << "this platform refused to deliver the interrupt";
    const auto result = host.finish(60s);
    ASSERT_FALSE(result.timed_out) << result.out;
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "stopped (interrupted)")) << result.out;
    EXPECT_TRUE(contains(result.out, "[INFO] tick ")) << result.out;
    EXPECT_TRUE(contains(result.out, "commissioning started")) << result.out;
    expect_complete_retain_file(2);
}

TEST(HostProgram, AlignmentCalibratesThenReportsTheMeasuredPhase) {
    // Ten calibration events at 45 ms take about 450 ms, which leaves most of the 3 s for reports
    // of the measured phase.
    const auto result =
        run_host({"run", "--trace", "OUT07", "--align-period-ms", "45", "--align-phase", "20",
                  "--align-calibration", "10", "--duration", "3s"});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "align: calibrated over 10 events")) << result.out;
    // The last report is taken, from the longest time after calibration. "align: tick " has 12
    // characters, so report + 12 is where the number starts, and stod stops at the first character
    // that does not belong to it.
    const size_t report = result.out.rfind("align: tick ");
    ASSERT_NE(report, std::string::npos) << result.out;
    const double phase = std::stod(result.out.substr(report + 12));
    EXPECT_GE(phase, 0.0);
    EXPECT_LE(phase, 100.0);
    EXPECT_FALSE(contains(result.out, "SetWaitableTimer failed"))
        << "align_tick only while the PLC runs";
}

TEST(HostProgram, AFailingPythonInitFileStopsTheStart) {
    write("boom.py", "raise ValueError('no recipe table')\n");
    const auto result = run_host({"run", "--python-init", "boom.py", "--duration", "1s"});
    ASSERT_FALSE(result.timed_out);
    // The status is 1 in either build: with an interpreter the script raises, without one the
    // option itself cannot be carried out. Only the message differs.
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
#if KORVEL1_HOST_HAS_PYTHON
    EXPECT_TRUE(contains(result.err, "ValueError: no recipe table")) << result.err;
#else
    EXPECT_TRUE(contains(result.err, "needs a build with an embedded Python interpreter"))
        << result.err;
#endif
    EXPECT_FALSE(std::filesystem::exists("retain_buffer_file")) << "the PLC must not have run";
}

// Names quoted in errors come from outside: an escape sequence in one is
// shown, never sent to the terminal.
TEST(HostProgram, ErrorsShowControlBytesOfWhatTheyQuoteEscaped) {
    // The argument holds a real ESC byte. The message is expected to hold four visible characters
    // in its place, a backslash, x, 1 and b, and stderr no ESC byte at all.
    auto result = run_host({"run", "--force", "IN\x1b[2JX=1"});
    EXPECT_EQ(result.exit_code, 2) << result.err;
    EXPECT_TRUE(contains(result.err, "unknown variable 'IN\\x1b[2JX'")) << result.err;
    EXPECT_FALSE(contains(result.err, "\x1b")) << result.err;

    // The same bytes in a console command are answered with an error on stdout, and the console
    // carries on to stop, so the status here is 0 and not 2.
    result = run_host({"console"}, "force \x1b]0;owned\x07=1\nstop\n");
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "\\x1b]0;owned\\x07")) << result.out;
    EXPECT_FALSE(contains(result.out, "\x1b]0;")) << result.out;
}

// Retained values that could not be saved are the run's failure, not only
// a line on stderr: the status, the summary and the exit status say so.
TEST(HostProgram, RetainSavesThatFailAreShownAndFailTheRun) {
    // A directory under the file's name makes the saves fail without any need for special rights
    // or a full disk.
    std::filesystem::create_directory("retain_buffer_file"); // no file can be made there
    const auto result = run_host({"run", "--duration", "1500ms", "--trace", "OUT07"});
    ASSERT_FALSE(result.timed_out);
    // The PLC itself ran to its duration; it is the failed saves alone that turn the status into
    // 1.
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "warning: the retained values could not be saved"))
        << result.out;
    EXPECT_TRUE(contains(result.out, " retain saves failed")) << result.out;
    EXPECT_TRUE(contains(result.err, "the final retain save failed")) << result.err;

    // Saves that work change nothing of a run's outcome.
    std::filesystem::remove("retain_buffer_file");
    const auto fine = run_host({"run", "--duration", "300ms", "--trace", "OUT07"});
    EXPECT_EQ(fine.exit_code, 0) << fine.out << fine.err;
    EXPECT_FALSE(contains(fine.out, "retain saves failed")) << fine.out;
}

// A directory in the backup's place: every save keeps a complete current
// file, but none has a backup, and the run says so and fails.
TEST(HostProgram, RetainSavesWithoutABackupAreShownAndFailTheRun) {
    std::filesystem::create_directory("retain_buffer_file.bak");
    for (const bool as_json : {false, true}) {
        SCOPED_TRACE(as_json ? "--json" : "lines");
        std::vector<std::string> arguments{"run", "--plc-id", "4B31", "--duration", "1500ms"};
        if (as_json) arguments.push_back("--json");
        const auto result = run_host(arguments);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
        EXPECT_TRUE(contains(result.err, "Failed to move retain file to backup")) << result.err;
        EXPECT_TRUE(contains(result.err, "saved without a backup")) << result.err;
        if (as_json)
            EXPECT_TRUE(contains(result.out, "\"without_backup\":")) << result.out;
        else
            EXPECT_TRUE(contains(result.out, " retain saves had no backup")) << result.out;
        EXPECT_FALSE(contains(result.out, "retain saves failed")) << result.out;
        EXPECT_EQ(read_file("retain_buffer_file").size(), 12u + 2 + 8) << "the current file";
    }
    std::filesystem::remove("retain_buffer_file.bak");
    const auto fine = run_host({"run", "--plc-id", "4B31", "--duration", "300ms"});
    EXPECT_EQ(fine.exit_code, 0) << fine.out << fine.err;
    EXPECT_FALSE(contains(fine.out, "had no backup")) << fine.out;
}

// A NUL byte ends a C string, but not a Python file: Python's own error,
// never a file silently cut short at that byte.
TEST(HostProgram, APythonInitFileWithANulByteIsRefusedByPython) {
#if KORVEL1_HOST_HAS_PYTHON
    // The length is given because a std::string made from the bare literal would end at the NUL
    // after 6 bytes. 6 + 1 + 34 = 41 keeps the NUL and the line after it. A file cut short at the
    // NUL would be just "x = 1" and would succeed; one read past it would raise ValueError.
    // Python's complaint about null bytes is distinct from both.
    write("nul.py", std::string("x = 1\n\0raise ValueError('after the NUL')\n", 41));
    const auto result = run_host({"run", "--python-init", "nul.py", "--duration", "1s"});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_TRUE(contains(result.err, "the Python init file 'nul.py' failed: ")) << result.err;
    EXPECT_TRUE(contains(result.err, "null bytes")) << result.err;
    EXPECT_FALSE(std::filesystem::exists("retain_buffer_file")) << "the PLC must not have run";
#else
    GTEST_SKIP() << "this build has no Python interpreter";
#endif
}

// A trace file that cannot take its writes (a full disk) is a failed run,
// with the system's reason; the PLC still stops with its final save.
TEST(HostProgram, ATraceFileThatCannotBeWrittenFailsTheRun) {
    // On Linux /dev/full can be opened, but writes to it fail with "No space left on device". The
    // failure therefore comes while the run is under way, and the status is 1, unlike the 2 for a
    // trace file that cannot be created.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    for (const char *option : {"--vcd", "--csv"}) {
        SCOPED_TRACE(option);
        const auto result =
            run_host({"run", option, "/dev/full", "--duration", "500ms", "--trace", "OUT07"});
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
        const std::string kind = std::string(option) == "--vcd" ? "VCD" : "CSV";
        EXPECT_TRUE(contains(result.err, "cannot write the " + kind +
                                             " file '/dev/full': No space left on device"))
            << result.err;
        EXPECT_TRUE(contains(result.out, "stopped (duration reached)")) << result.out;
        // A trace that fails must not cost the retained values: the final save is complete, here
        // without identity bytes.
        expect_complete_retain_file(0);
    }
}

// Every line of a --json run is one object; answers them in order.
std::vector<json> json_lines(const std::string &out) {
    std::vector<json> objects;
    size_t begin = 0;
    while (begin < out.size()) {
        size_t end = out.find('\n', begin);
        // A last line without a newline is taken up to the end of the text; begin then lies past
        // the end and the loop stops.
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(begin, end - begin);
        begin = end + 1;
        // With exceptions switched off, parse answers text that is not JSON with a discarded
        // value, which is no object. An empty or stray line is thus reported by the check below
        // with its text instead of throwing out of the test.
        json object = json::parse(line, nullptr, false);
        EXPECT_TRUE(object.is_object()) << "not a JSON object: " << line;
        objects.push_back(std::move(object));
    }
    return objects;
}

// The summary's cycle figures hang together: min <= mean <= max and so on.
void expect_consistent_cycles(const json &cycles, uint64_t at_least_run) {
    SCOPED_TRACE(cycles.dump());
    // The key is checked for before it is read, because operator[] on a const json must not be
    // given a missing key. Unsigned also rules out negative and fractional counts.
    for (const char *key : {"run", "seen", "lost"})
        ASSERT_TRUE(cycles.contains(key) && cycles[key].is_number_unsigned()) << key;
    EXPECT_GE(cycles["run"].get<uint64_t>(), at_least_run);
    EXPECT_GT(cycles["seen"].get<uint64_t>(), 0u);
    // The host can miss cycles that the library ran, but it cannot see more than were run.
    EXPECT_LE(cycles["seen"].get<uint64_t>(), cycles["run"].get<uint64_t>());
    // Each row names a group of the summary and three of its figures in rising order. Lateness is
    // given in percentiles, so p50 and p99 take the places of min and mean.
    const struct {
        const char *group, *low, *middle, *high;
    } triples[] = {{"period_ns", "min", "mean", "max"},
                   {"lateness_ns", "p50", "p99", "max"},
                   {"work_ns", "min", "mean", "max"}};
    for (const auto &t : triples) {
        ASSERT_TRUE(cycles.contains(t.group)) << t.group;
        const json &g = cycles[t.group];
        EXPECT_LE(g[t.low].get<uint64_t>(), g[t.middle].get<uint64_t>()) << t.group;
        EXPECT_LE(g[t.middle].get<uint64_t>(), g[t.high].get<uint64_t>()) << t.group;
    }
    EXPECT_GT(cycles["work_ns"]["max"].get<uint64_t>(), 0u);
}

TEST(HostProgram, JsonRunWritesOnlyObjectsAndEndsWithTheSummary) {
    // 2 s at 1 ms: about 2000 cycles, of which a loaded machine may lose many.
    const auto result =
        run_host({"run", "--duration", "2", "--tick-ms", "1", "--json", "--force", "IN13=TRUE"});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    const std::vector<json> objects = json_lines(result.out);
    ASSERT_FALSE(objects.empty());
    const json &summary = objects.back();
    EXPECT_EQ(summary["type"], "summary");
    EXPECT_EQ(summary["exit_status"], 0);
    expect_consistent_cycles(summary["cycles"], 200);
    size_t changes = 0;
    for (const json &object : objects)
        if (object["type"] == "change" && object["name"] == "IN13") {
            ++changes;
            EXPECT_EQ(object["value"], true);
            EXPECT_EQ(object["forced"], true);
            EXPECT_EQ(object["forced_by"], "command line");
        }
    EXPECT_EQ(changes, 1u) << "one object for the one change of a forced input";
}

// One PLC per directory: a second start beside a running one is refused
// before it touches a file, naming the first; the lock dies with its holder,
// so after a kill without warning the next start runs.
TEST(HostProgram, ASecondPlcInTheSameDirectoryIsRefusedUntilTheFirstIsGone) {
    HostProcess first({"run", "--plain", "--trace", "OUT07"}, "first");
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(first.wait_for_output("OUT07 = ", 60s)) << first.output_so_far();

    const auto second = run_host({"run", "--duration", "1", "--vcd", "second.vcd"});
    EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
    EXPECT_TRUE(contains(second.err, "another korvel1-host (PID " +
                                         std::to_string(first.process_id()) + ") runs the PLC"))
        << second.err;
    EXPECT_FALSE(std::filesystem::exists("second.vcd")) << "the refused one wrote no file";

    first.kill();
    const auto third = run_host({"run", "--duration", "1", "--trace", "OUT07"});
    EXPECT_EQ(third.exit_code, 0) << third.out << third.err;
    EXPECT_TRUE(contains(third.out, "stopped (duration reached)")) << third.out;
}

// The console with --json: stdout holds objects only, the answers among the
// changes, each with the command it answers.
TEST(HostProgram, JsonConsoleAnswersAreObjectsAmongTheChanges) {
    const auto result = run_host({"console", "--json", "--trace", "IN08"},
                                 "force IN08=TRUE\nshow IN08\nfrobnicate\nstop\n");
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    const std::vector<json> objects = json_lines(result.out);
    ASSERT_FALSE(objects.empty());
    std::vector<json> answers;
    bool forced_change = false;
    for (const json &object : objects) {
        if (object["type"] == "answer") answers.push_back(object);
        if (object["type"] == "change" && object["name"] == "IN08" && object["value"] == true)
            forced_change = true;
    }
    ASSERT_EQ(answers.size(), 3u) << result.out;
    EXPECT_EQ(answers[0]["command"], "force IN08=TRUE");
    EXPECT_EQ(answers[0]["text"], "forced IN08=TRUE");
    EXPECT_EQ(answers[0]["error"], false);
    EXPECT_EQ(answers[1]["command"], "show IN08");
    ASSERT_EQ(answers[1]["lines"].size(), 2u) << answers[1];
    EXPECT_TRUE(contains(answers[1]["lines"][1].get<std::string>(), "IN08 = TRUE  (forced)"));
    EXPECT_EQ(answers[2]["command"], "frobnicate");
    EXPECT_EQ(answers[2]["error"], true);
    EXPECT_TRUE(forced_change) << result.out;
    EXPECT_EQ(objects.back()["type"], "summary");
}

// vars names the retained variables, which only the library knows: the
// edge memories of the R_TRIG blocks, and nothing else.
TEST(HostProgram, VarsShowsWhichVariablesAreRetainedAsTextAndJson) {
    const auto text = run_host({"vars"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(role +retained\r?\n)")))
        << "a column for it";
    const std::regex retained_row(R"(\n +120  R_TRIG0\.M +BOOL +block field +retained\r?\n)");
    EXPECT_TRUE(std::regex_search(text.out, retained_row)) << text.out;
    const std::regex plain_row(R"(\n +8  IN08 +BOOL +input\r?\n)");
    EXPECT_TRUE(std::regex_search(text.out, plain_row)) << text.out;

    const auto json_run = run_host({"vars", "--json"});
    ASSERT_EQ(json_run.exit_code, 0) << json_run.err;
    const std::vector<json> objects = json_lines(json_run.out);
    ASSERT_EQ(objects.size(), static_cast<size_t>(KORVEL1_VARIABLE_COUNT));
    std::vector<std::string> retained;
    for (size_t n = 0; n < objects.size(); ++n) {
        EXPECT_EQ(objects[n]["index"], n);
        if (objects[n]["retained"].get<bool>()) retained.push_back(objects[n]["name"]);
    }
    EXPECT_EQ(retained,
              (std::vector<std::string>{"R_TRIG0.M", "R_TRIG1.M", "R_TRIG2.M", "R_TRIG3.M",
                                        "R_TRIG4.M", "R_TRIG5.M", "R_TRIG6.M", "R_TRIG7.M"}));
    EXPECT_EQ(objects[8], json({{"index", 8},
                                {"name", "IN08"},
                                {"type", "BOOL"},
                                {"role", "input"},
                                {"retained", false}}));

    // Without the library there is nobody to ask: a failure, not a guess.
    const auto missing = run_host({"vars", "--library", "no-such-library"});
    EXPECT_EQ(missing.exit_code, 1) << missing.out << missing.err;
    EXPECT_TRUE(contains(missing.err, "no-such-library")) << missing.err;
}

// An option that the command does not use stops it with exit status 2.
TEST(HostProgram, AnOptionTheCommandDoesNotUseEndsWithStatusTwo) {
    const auto result = run_host({"vars", "--tick-ms", "5"});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_TRUE(contains(result.err, "--tick-ms is not an option of vars")) << result.err;
}

TEST(HostProgram, JsonScenarioRunHasItsStepsExpectsAndAFailingStatus) {
    // The first expect is met at the start, where SEQ_MODE is still FALSE. The second wants TRUE
    // between 300 and 500 ms, which does not come, so the run ends with one expect held and one
    // failed.
    write("fails.scn", "at 0: force IN09=TRUE\n"
                       "at 0: expect SEQ_MODE=FALSE within 200 ms\n"
                       "at 300 ms: expect SEQ_MODE=TRUE within 200 ms\n");
    const auto result = run_host({"run", "--scenario", "fails.scn", "--json"});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    const std::vector<json> objects = json_lines(result.out);
    ASSERT_FALSE(objects.empty());
    std::vector<bool> held;
    size_t steps = 0;
    for (const json &object : objects) {
        if (object["type"] == "expect") held.push_back(object["held"].get<bool>());
        if (object["type"] == "step") ++steps;
    }
    // The objects come in the order in which the expects were decided, so the vector compares both
    // results and their order.
    EXPECT_EQ(held, (std::vector<bool>{true, false})) << result.out;
    EXPECT_GE(steps, 1u) << result.out;
    const json &summary = objects.back();
    EXPECT_EQ(summary["type"], "summary");
    EXPECT_EQ(summary["exit_status"], 1);
    EXPECT_EQ(summary["scenario"]["failed"], true);
    EXPECT_EQ(summary["scenario"]["expects_held"], 1);
}

TEST(HostProgram, APlcStoppedOnPurposeRaisesNoRateWarningAndItsFiguresCountFromTheStart) {
    // A second running, three stopped and two running again: the watch
    // looks about six times, none of them at a PLC that is slow.
    const auto result =
        run_host({"console"}, "wait 1 s\nplc stop\nwait 3 s\nplc start\nwait 2 s\nstop\n");
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "plc: started again")) << result.out;
    EXPECT_FALSE(contains(result.out, "warning: the PLC runs")) << result.out;
    // The library counts from the latest start; so does seen, while the
    // stop line counts every fill of the run.
    const std::string since = "cycles since the last plc start (2 starts): ";
    // The last occurrence is taken, so that the figures are those of the final report.
    const size_t at = result.out.rfind(since);
    ASSERT_NE(at, std::string::npos) << result.out;
    unsigned long run = 0, seen = 0, fills = 0;
    // sscanf returns the number of values it stored, so 2 confirms that the wording and both
    // numbers were found.
    ASSERT_EQ(std::sscanf(result.out.c_str() + at + since.size(), "%lu run, %lu seen", &run, &seen),
              2);
    const size_t stopped = result.out.rfind("stopped (stop) after ");
    ASSERT_NE(stopped, std::string::npos) << result.out;
    // %*d reads the duration without storing it, so only the fills count towards the result of 1.
    ASSERT_EQ(
        std::sscanf(result.out.c_str() + stopped, "stopped (stop) after %*d ms, %lu fills", &fills),
        1);
    // 2 s at 20 ms are about 100 cycles; 40 leaves room for a slow machine.
    EXPECT_GE(run, 40u) << "about 2 s of 20 ms cycles";
    EXPECT_LE(seen, run);
    // At least three quarters of the cycles must have been seen, written in whole numbers to avoid
    // rounding: with run = 100, seen has to be 75 or more.
    EXPECT_GE(seen * 4, run * 3);
    // The second before the stop adds about 50 fills that seen no longer counts; 20 of them are
    // enough to show that the two figures start from different points.
    EXPECT_GE(fills, seen + 20) << "the first start's second of fills is in the run's count";
}

// (tick, time in ms) of each CSV row.
std::vector<std::pair<uint32_t, double>> csv_times(const std::string &csv) {
    std::vector<std::pair<uint32_t, double>> rows;
    // begin is the position of the newline before a row, so the search for the first one skips the
    // header. In "tick,time_ms\n5,100.5\n" begin is 12, the next newline is at 20, and 20 - 12 - 1
    // = 7 characters give the row "5,100.5".
    size_t begin = csv.find('\n');
    // The second condition ends the loop at the newline that closes the last row, where no further
    // row follows.
    while (begin != std::string::npos && begin + 1 < csv.size()) {
        const std::string row = csv.substr(begin + 1, csv.find('\n', begin + 1) - begin - 1);
        const size_t comma = row.find(',');
        // stoul and stod stop at the comma after their number, so columns after the second have no
        // effect.
        if (comma != std::string::npos)
            rows.emplace_back(static_cast<uint32_t>(std::stoul(row)),
                              std::stod(row.substr(comma + 1)));
        begin = csv.find('\n', begin + 1);
    }
    return rows;
}

// The objects of one type for one variable, in order.
std::vector<json> of_type(const std::vector<json> &objects, const std::string &type,
                          const std::string &name = "") {
    // The type is compared first and the name only when one is asked for, so objects without a
    // name, such as those of a capture, are not asked for theirs.
    std::vector<json> found;
    for (const json &object : objects)
        if (object["type"] == type && (name.empty() || object["name"] == name))
            found.push_back(object);
    return found;
}

// The last CSV row of a recording in microseconds, as the VCD writes them.
uint64_t last_row_us(const std::string &csv) {
    const auto rows = csv_times(csv);
    return rows.empty() ? 0 : static_cast<uint64_t>(std::llround(rows.back().second * 1000.0));
}

TEST(HostProgram, RecordingsEndWithTheRunsLastFillAndTimeColumnsSayTheirUnit) {
    const struct {
        const char *how;
        std::vector<std::string> arguments;
    } cases[] = {
        {"a whole run", {"--trace", "STEP1", "TON0.ET"}},
        {"a whole run in virtual time", {"--virtual-time", "--trace", "STEP1", "TON0.ET"}},
        // Held from the first fill, its window reaches past the run's end.
        {"a capture",
         {"--trace", "TON0.ET", "--capture", "STEP1=FALSE", "--pre", "0", "--post", "60s"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        std::vector<std::string> arguments{"run",   "--plc-id", "4B31",  "--duration", "600ms",
                                           "--vcd", "end.vcd",  "--csv", "end.csv"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto result = run_host(arguments);
        ASSERT_FALSE(result.timed_out);
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        const auto vcd = korvel1::test::read_vcd(read_file("end.vcd"));
        ASSERT_TRUE(vcd.ok) << vcd.error;
        const std::string csv = read_file("end.csv");
        const uint64_t last = last_row_us(csv);
        ASSERT_GT(last, 300000u) << csv;
        // The CSV rounds to the microsecond where the VCD cuts.
        EXPECT_LE(vcd.end_time, last);
        EXPECT_GE(vcd.end_time + 1, last);
        const auto *step1 = vcd.find("KORVEL1.STEP1");
        ASSERT_NE(step1, nullptr);
        EXPECT_LT(step1->changes.back().first + 200000, vcd.end_time)
            << "STEP1 stays FALSE: its last change is at the start";
        const std::string header = csv.substr(0, csv.find('\n'));
        EXPECT_TRUE(contains(header, ",TON0.ET_ns")) << header;
        EXPECT_FALSE(contains(header, ",STEP1_")) << header;
    }
}

TEST(HostProgram, JsonRunHasAnObjectForEachForceReleaseWriteAndCapture) {
    // IN10 and IN09 are both forced TRUE and released, one with --restore and one without, so that
    // the two kinds of release can be compared in a single run. The stop at 800 ms leaves time for
    // the capture's 100 ms after the rise of IN09 at about 300 ms.
    write("commission.scn", "at 0 ms: force IN10=TRUE\n"
                            "at 200 ms: release --restore IN10\n"
                            "at 300 ms: force IN09=TRUE\n"
                            "at 400 ms: release IN09\n"
                            "at 500 ms: write OUT07=FALSE\n"
                            "at 800 ms: stop\n");
    const auto result = run_host({"run", "--scenario", "commission.scn", "--json", "--force",
                                  "IN08=TRUE", "--capture", "rise IN09", "--pre", "100ms", "--post",
                                  "100ms", "--vcd", "in09.vcd"});
    ASSERT_FALSE(result.timed_out);
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    const std::vector<json> objects = json_lines(result.out);
    ASSERT_FALSE(objects.empty());
    SCOPED_TRACE(result.out);

    const auto in08 = of_type(objects, "force", "IN08");
    ASSERT_EQ(in08.size(), 1u);
    EXPECT_EQ(in08[0]["by"], "command line");
    EXPECT_EQ(in08[0]["value"], true);
    EXPECT_EQ(in08[0]["before"], false);
    const auto forced10 = of_type(objects, "force", "IN10");
    ASSERT_EQ(forced10.size(), 1u);
    EXPECT_EQ(forced10[0]["by"], "scenario");

    // The restoring release puts FALSE back, the plain one leaves TRUE.
    const auto released10 = of_type(objects, "release", "IN10");
    const auto released09 = of_type(objects, "release", "IN09");
    ASSERT_EQ(released10.size(), 1u);
    ASSERT_EQ(released09.size(), 1u);
    EXPECT_EQ(released10[0]["restore"], true);
    EXPECT_EQ(released10[0]["restored"], true);
    EXPECT_EQ(released10[0]["value"], false);
    EXPECT_EQ(released09[0]["restore"], false);
    EXPECT_EQ(released09[0]["restored"], false);
    EXPECT_EQ(released09[0]["value"], true);
    EXPECT_GT(released10[0]["tick"].get<uint32_t>(), forced10[0]["tick"].get<uint32_t>());
    // The scenario releases IN10 at 200 ms, so an earlier time would mean that a step ran before
    // it was due.
    EXPECT_GE(released10[0]["time_ms"].get<double>(), 200.0);

    // The write names the cycle it stood in; OUT07 is FALSE in that one.
    const auto written = of_type(objects, "write", "OUT07");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["by"], "scenario");
    EXPECT_EQ(written[0]["value"], false);
    EXPECT_GE(written[0]["cycles"].get<uint32_t>(), 1u);
    // A write is exact when it stood for a single cycle; the flag and the count have to agree
    // either way.
    EXPECT_EQ(written[0]["exact"], written[0]["cycles"] == 1);
    // The program drives OUT07 itself, so the written FALSE is soon replaced. The last two changes
    // are therefore the FALSE of the write and the TRUE that follows it.
    const auto out07 = of_type(objects, "change", "OUT07");
    ASSERT_GE(out07.size(), 3u) << "TRUE, FALSE for the write, TRUE again";
    EXPECT_EQ(out07[out07.size() - 2]["value"], false);
    // Only for an exact write is there a single cycle to name, so the ticks are compared in that
    // case alone.
    if (written[0]["exact"] == true) {
        EXPECT_EQ(out07[out07.size() - 2]["tick"], written[0]["tick"]);
    }
    EXPECT_EQ(out07.back()["value"], true);

    // The capture's trigger and file, with the summary's account of it.
    const auto captures = of_type(objects, "capture");
    // One object for the trigger and one for the finished file, in that order.
    ASSERT_EQ(captures.size(), 2u);
    EXPECT_EQ(captures[0]["state"], "triggered");
    EXPECT_EQ(captures[1]["state"], "written");
    const json &capture = objects.back()["capture"];
    EXPECT_EQ(capture["state"], "written");
    EXPECT_EQ(capture["condition"], "rise IN09");
    EXPECT_EQ(capture["file"], "in09.vcd");
    const auto in09 = of_type(objects, "change", "IN09");
    // The trigger must be the first change of IN09 to TRUE; an initial FALSE in the list is passed
    // over.
    const auto rise = std::find_if(in09.begin(), in09.end(),
                                   [](const json &change) { return change["value"] == true; });
    ASSERT_NE(rise, in09.end());
    EXPECT_EQ(capture["trigger_tick"], (*rise)["tick"]);
    EXPECT_EQ(capture["fills"], captures[1]["fills"]);
    EXPECT_EQ(capture["missing"], 0);
    // 100 ms before the trigger and 100 ms after it: the captured span can be shorter than 200 ms
    // but not longer.
    EXPECT_LE(capture["to_ms"].get<double>() - capture["from_ms"].get<double>(), 200.0);
}

// The longest period between two cycle starts that the summary reports, in
// ms ("period: min 2.9 ms, mean 30 ms, max 41 ms"); 0 when there is none.
double longest_period_ms(const std::string &out) {
    // The three figures each carry their own unit, as in "min 2.9 ms, mean 30 ms", so the unit is
    // read together with the maximum.
    const std::regex line("period: min [^,]*, mean [^,]*, max ([0-9.]+) (ms|us|ns)");
    std::smatch match;
    if (!std::regex_search(out, match, line)) return 0;
    const double value = std::stod(match[1]);
    // Everything is brought to milliseconds: 850 us becomes 0.85 and 900000 ns becomes 0.9.
    return match[2] == "ms" ? value : match[2] == "us" ? value / 1e3 : value / 1e6;
}

TEST(HostProgram, AlignedToASlowerEventTheDefaultPhaseKeepsTheCycleGoing) {
    // A 30 ms event over a 20 ms tick: the ticks follow at 30 ms, about 100
    // in 3 s. A phase that starved the cycle gave about 7 per second, with
    // periods of about 140 ms. A run in which the machine held the PLC up
    // for over half a second (wine's server under a parallel test load
    // does) cannot judge the phase: it is made again, at most twice.
    korvel1::test::HostResult result;
    for (int attempt = 0; attempt < 3; ++attempt) {
        result =
            run_host({"run", "--align-period-ms", "30", "--align-calibration", "10", "--duration",
                      "3s", "--trace", "OUT07", "--csv", "run.csv", "--vcd", "run.vcd"});
        // A run that timed out is not repeated, and one without a period line counts as 0 and is
        // kept, so both reach the checks below. After a third attempt its result is judged as it
        // is.
        if (result.timed_out || longest_period_ms(result.out) < 500.0) break;
    }
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    const size_t figures = result.out.rfind("cycles: ");
    ASSERT_NE(figures, std::string::npos) << result.out;
    // "cycles: " has 8 characters, so the number starts at figures + 8. 60 lies between the
    // roughly 100 cycles of a run in step and the roughly 21 of a starved one.
    EXPECT_GE(std::stoul(result.out.substr(figures + 8)), 60u) << result.out;
    EXPECT_EQ(result.out.find("warning: the PLC runs"), std::string::npos) << result.out;

    // The trace files keep the cycles' real times: once aligned, about 30 ms
    // a tick (more where cycles were lost), where tick x nominal period
    // would give exactly 20.
    const auto rows = csv_times(read_file("run.csv"));
    ASSERT_GT(rows.size(), 40u);
    // Calibration takes ten events of 30 ms, about 300 ms, so the rows from 1500 ms on belong to
    // the aligned part of the run.
    const auto aligned = std::find_if(rows.begin(), rows.end(),
                                      [](const auto &row) { return row.second >= 1500.0; });
    // Some rows must come before 1500 ms; otherwise the times would not begin near the start of
    // the run.
    ASSERT_LT(std::distance(aligned, rows.end()), static_cast<std::ptrdiff_t>(rows.size()));
    // More than ten rows also means that aligned is not the end and that the two ticks below
    // differ, which the division needs.
    ASSERT_GT(std::distance(aligned, rows.end()), 10);
    // Time passed divided by ticks passed: 1500 ms at tick 50 and 3000 ms at tick 100 would give
    // 1500 / 50 = 30.
    const double ms_per_tick =
        (rows.back().second - aligned->second) / (rows.back().first - aligned->first);
    // The lower bound lies between the nominal 20 and the real 30, so times worked out from the
    // tick number would fail here. The upper one allows for lost cycles.
    EXPECT_GT(ms_per_tick, 25.0);
    EXPECT_LT(ms_per_tick, 100.0);
    const auto vcd = korvel1::test::read_vcd(read_file("run.vcd"));
    ASSERT_TRUE(vcd.ok) << vcd.error;
}

} // namespace
