// korvel1-host under the signals that a closed terminal, a dropped ssh
// session or a reader that stops early (`| head`) send: each must end the
// run as Ctrl-C does, through the stop and its final cycle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "host/host_process.h"
#include "korvel1.h"
#include "support/test_paths.h"

namespace {

using korvel1::test::read_file;

std::string run_script(const std::string &script) { return korvel1::test::run_host_script(script); }

void expect_complete_retain_file() {
    const std::string file = read_file("retain_buffer_file");
    ASSERT_EQ(file.size(), 12u + 2u + 8u);
    EXPECT_EQ(GenerateCRC32Sum(file.data(), static_cast<uint32_t>(file.size()), 0), 0x2144DF1Cu);
}

TEST(HangUp, SighupStopsTheRunWithItsFinalCycle) {
    const std::string status = run_script(
        "\"$HOST\" run --plc-id 4B31 --trace OUT07 >out.txt 2>err.txt &\n"
        "pid=$!\n"
        "for i in $(seq 600); do grep -q 'OUT07 = TRUE' out.txt && break; sleep 0.1; done\n"
        "for i in $(seq 600); do [ -s retain_buffer_file ] && break; sleep 0.1; done\n"
        "kill -HUP $pid\n"
        "wait $pid\n"
        "echo $? >status\n");
    EXPECT_EQ(status, "0") << read_file("out.txt") << read_file("err.txt");
    EXPECT_NE(read_file("out.txt").find("stopped (interrupted)"), std::string::npos)
        << read_file("out.txt");
    expect_complete_retain_file();
}

TEST(HangUp, AReaderThatStopsEarlyEndsTheRunAsAnInterrupt) {
    std::ofstream scenario("toggle.scn");
    for (int i = 1; i <= 200; ++i)
        scenario << "at " << i * 100 << " ms: force IN08=" << (i % 2 ? "TRUE" : "FALSE") << "\n";
    scenario.close();
    const std::string status = run_script(
        "\"$HOST\" run --plc-id 4B31 --trace IN08 --scenario toggle.scn 2>err.txt | head -c 1 "
        ">/dev/null\n"
        "echo ${PIPESTATUS[0]} >status\n");
    // 1: stopped before the scenario was done; a SIGPIPE death gives 141.
    EXPECT_EQ(status, "1") << "not ended through the stop\n" << read_file("err.txt");
    expect_complete_retain_file();
}

// A reader that stops taking the output without closing it (a full pipe):
// the run still ends, after its final cycle, within a few seconds.
TEST(HangUp, AReaderThatStopsReadingDoesNotKeepTheHostAlive) {
    const std::string status = run_script(
        "{ \"$HOST\" run --plc-id 4B31 --duration 1s --tick-ms 1 --trace all --plain "
        "2>err.txt; echo $? >host-status; } | sleep 40 &\n"
        "reader=$!\n"
        "for i in $(seq 200); do [ -s host-status ] && break; sleep 0.1; done\n"
        "if [ -s host-status ]; then cp host-status status; else echo blocked >status; fi\n"
        "kill $reader\n"
        "wait\n");
    // 1: the output did not get out; the PLC's part ended as usual.
    EXPECT_EQ(status, "1") << read_file("err.txt");
    expect_complete_retain_file();
}

// The console's answers to a reader that has stopped reading: Ctrl-C still
// ends the run through its final cycle instead of waiting on the output.
TEST(HangUp, CtrlCStopsAConsoleWhoseAnswersAreNotRead) {
    const std::string status = run_script(
        "until_ended='for i in $(seq 300); do [ -s host-status ] && break; sleep 0.1; done'\n"
        "{ for i in $(seq 300); do echo vars; done; eval \"$until_ended\"; } |\n"
        "  { \"$HOST\" console --plc-id 4B31 <&0 2>err.txt & echo $! >host-pid; wait $!;\n"
        "    echo $? >host-status; } |\n"
        "  { eval \"$until_ended\"; } &\n"
        "for i in $(seq 300); do [ -s retain_buffer_file.bak ] && break; sleep 0.1; done\n"
        "kill -INT $(cat host-pid)\n"
        "for i in $(seq 200); do [ -s host-status ] && break; sleep 0.1; done\n"
        "if [ -s host-status ]; then cp host-status status; else echo blocked >status;\n"
        "  kill -KILL $(cat host-pid); fi\n"
        "wait\n");
    // 1: the answers did not get out; the PLC's part ended as usual.
    EXPECT_EQ(status, "1") << read_file("err.txt");
    expect_complete_retain_file();
}

} // namespace
