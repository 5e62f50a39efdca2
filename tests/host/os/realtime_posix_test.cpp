// The real-time mode's system calls on Linux, on a thread of the test
// standing in for the PLC thread: what a refusal looks like, and a pin to a
// CPU that is not there.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "os/realtime.h"

namespace {

using korvel1::host::make_plc_thread_realtime;
using korvel1::host::PlcThreadExports;
using korvel1::host::RealtimeRequest;

bool any_line_contains(const std::vector<std::string> &lines, const std::string &part) {
    for (const std::string &line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// A thread that waits until told to end: the stand-in for the PLC thread.
class StandIn {
  public:
    StandIn()
        : thread_([this] {
              while (!quit_.load())
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }) {}
    ~StandIn() {
        quit_ = true;
        thread_.join();
    }
    std::thread &thread() { return thread_; }

  private:
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

uint64_t stand_in_native = 0;
uint64_t stand_in_thread() { return stand_in_native; }

// Takes capabilities out of the calling thread's effective set: Linux keeps
// capabilities per thread, so the rest of the test process keeps its own.
bool drop_from_this_thread(std::initializer_list<int> capabilities) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    for (int capability : capabilities)
        data[capability / 32].effective &= ~(1u << (capability % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

TEST(Realtime, ARefusedPolicyIsExplainedAndTheThreadKeepsItsScheduling) {
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur >= 99)
        GTEST_SKIP() << "RLIMIT_RTPRIO allows every priority here: nothing can be refused";
    StandIn stand_in;
    pthread_t target = stand_in.thread().native_handle();
    std::memcpy(&stand_in_native, &target, sizeof target);
    PlcThreadExports exports{};
    exports.native_id = stand_in_thread;

    std::vector<std::string> lines;
    std::thread without_privilege([&] {
        ASSERT_TRUE(drop_from_this_thread({CAP_SYS_NICE, CAP_IPC_LOCK}));
        lines = make_plc_thread_realtime(exports, RealtimeRequest{99, std::nullopt});
    });
    without_privilege.join();
    munlockall(); // in case this process was small enough to lock without privilege

    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    EXPECT_TRUE(any_line_contains(lines, "warning: real-time scheduling refused (SCHED_FIFO 99"))
        << text;
    EXPECT_TRUE(any_line_contains(lines, "the PLC thread runs at normal priority")) << text;
    EXPECT_FALSE(any_line_contains(lines, "real-time: the PLC thread runs SCHED_FIFO")) << text;
    int policy = -1;
    sched_param parameters{};
    ASSERT_EQ(pthread_getschedparam(target, &policy, &parameters), 0);
    EXPECT_EQ(policy, SCHED_OTHER);
}

TEST(Realtime, APinToACpuThatDoesNotExistIsExplained) {
    StandIn stand_in;
    pthread_t target = stand_in.thread().native_handle();
    std::memcpy(&stand_in_native, &target, sizeof target);
    PlcThreadExports exports{};
    exports.native_id = stand_in_thread;
    const auto lines = make_plc_thread_realtime(exports, RealtimeRequest{0, 1023u});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("was not pinned to CPU 1023"), std::string::npos) << lines[0];
}

} // namespace
