// The console fed by a pipe faster than it carries out commands, and with
// lines of any length: what it holds stays bounded.
#include <gtest/gtest.h>

#include <string>

#include "host/host_process.h"

namespace {

using korvel1::test::read_file;
using korvel1::test::run_host_script;

// While the console waits, a writer pours lines into it; the console must
// hold only a bounded queue of them (the writer waits on the pipe), and a
// Ctrl-C still stops it cleanly.
TEST(ConsoleInput, AWriterFasterThanTheCommandsIsHeldBackNotQueuedWithoutEnd) {
    const std::string status = run_host_script(
        "blank=$(printf '%100s' '')\n"
        "{ echo 'wait 5 s'; yes \"$blank\" | head -n 5000000; } | \"$HOST\" console >out.txt "
        "2>err.txt &\n"
        "pid=$!\n"
        "sleep 1\n"
        "awk '/VmRSS/ {print $2}' /proc/$pid/status >rss-before\n"
        "sleep 2\n"
        "awk '/VmRSS/ {print $2}' /proc/$pid/status >rss-after\n"
        "kill -INT $pid\n"
        "wait $pid\n"
        "echo $? >status\n");
    EXPECT_EQ(status, "0") << read_file("out.txt") << read_file("err.txt");
    const long before_kb = std::stol("0" + read_file("rss-before"));
    const long after_kb = std::stol("0" + read_file("rss-after"));
    EXPECT_GT(before_kb, 0);
    // Unbounded, these 2 s of the writer add some 30 MB of queued lines.
    EXPECT_LT(after_kb - before_kb, 8 * 1024) << "resident memory of the console grew from "
                                              << before_kb << " kB to " << after_kb << " kB";
    EXPECT_NE(read_file("out.txt").find("stopped (interrupted)"), std::string::npos)
        << read_file("out.txt");
}

// A line of 10 MB is refused in a few words, not kept nor echoed whole; the
// commands after it are carried out.
TEST(ConsoleInput, ALineBeyondTheLongestIsIgnoredWithAnError) {
    const std::string status = run_host_script(
        "{ head -c 10000000 /dev/zero | tr '\\\\0' x; echo; echo 'show OUT07'; echo stop; } | "
        "\"$HOST\" console >out.txt 2>err.txt\n"
        "echo $? >status\n");
    EXPECT_EQ(status, "0") << read_file("err.txt");
    const std::string out = read_file("out.txt");
    EXPECT_NE(out.find("error: a line longer than 4096 bytes was ignored"), std::string::npos)
        << out.substr(0, 2000);
    EXPECT_NE(out.find("OUT07 = "), std::string::npos) << out.substr(0, 2000);
    EXPECT_LT(out.size(), 100000u) << "the long line came back";
}

} // namespace
