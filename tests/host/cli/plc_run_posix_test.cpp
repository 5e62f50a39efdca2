// korvel1-host's run on Linux, watched from outside: the scheduling of
// every thread of the process as the kernel reports it through /proc.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/host_process.h"
#include "host/os/thread_scheduling_posix.h"

namespace {

using namespace std::chrono_literals;
using korvel1::test::HostProcess;

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The real-time mode: the PLC thread, and no other, runs SCHED_FIFO at the
// priority asked and pinned to the CPU asked, or the run says why not.
TEST(HostProgram, RealtimeModeSchedulesOnlyThePlcThreadOrSaysWhyNot) {
    const bool permitted = korvel1::test::realtime_scheduling_permitted();
    HostProcess host(
        {"run", "--trace", "OUT07", "--realtime=70", "--cpu", "0", "--duration", "3s", "--plain"});
    ASSERT_TRUE(host.started());
    // Both the report and the warning name the mode; either comes once the
    // PLC thread's scheduling has been set or refused.
    ASSERT_TRUE(host.wait_for_output("real-time", 30s)) << host.output_so_far();
    const std::vector<korvel1::test::ThreadScheduling> threads =
        korvel1::test::thread_scheduling(host.process_id());
    const auto result = host.finish(30s);
    ASSERT_FALSE(result.timed_out) << result.out;
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    ASSERT_GE(threads.size(), 2u) << "the host's own threads and the PLC thread";
    int fifo = 0;
    for (const auto &thread : threads) {
        if (thread.policy != SCHED_FIFO) continue;
        ++fifo;
        EXPECT_EQ(thread.priority, 70);
        EXPECT_EQ(thread.only_cpu, 0) << "pinned to CPU 0";
    }
    if (permitted) {
        EXPECT_EQ(fifo, 1) << "the PLC thread and no other";
        EXPECT_TRUE(contains(result.out, "real-time: the PLC thread runs SCHED_FIFO 70"))
            << result.out;
    } else {
        EXPECT_EQ(fifo, 0);
        EXPECT_TRUE(contains(result.out, "warning: real-time scheduling refused")) << result.out;
    }
    EXPECT_TRUE(contains(result.out, "stopped")) << result.out;
}

// A reader that never takes the output: the run ends a few seconds after
// the stop with status 1 and says why on stderr.
TEST(HostProgram, AStdoutNeverReadEndsTheRunAndSaysWhy) {
    // A pipe that nobody reads: 1 ms cycles and three running timers fill
    // it within about a second.
    const std::string status = korvel1::test::run_host_script(
        "mkfifo out\n"
        "exec 3<>out\n"
        "$HOST run --plain --tick-ms 1 --trace TON0.ET TON1.ET TON2.ET --duration 2 "
        ">out 2>err.txt\n"
        "echo $? > status\n");
    EXPECT_EQ(status, "1");
    const std::string err = korvel1::test::read_file("err.txt");
    EXPECT_TRUE(contains(err, "the standard output was not being read")) << err;
    EXPECT_TRUE(contains(err, "exit status 1")) << err;
}

} // namespace
