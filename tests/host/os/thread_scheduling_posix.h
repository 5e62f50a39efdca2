// What the kernel says about a process's threads: policy, priority and the
// one CPU a thread is pinned to, read through /proc and the scheduler calls.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace korvel1::test {

struct ThreadScheduling {
    long tid;
    int policy;   // SCHED_OTHER, SCHED_FIFO, ...
    int priority; // 0 for the normal policies
    int only_cpu; // the CPU of a thread pinned to exactly one, else -1
};

inline std::vector<ThreadScheduling> thread_scheduling(long pid) {
    std::vector<ThreadScheduling> threads;
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto &entry : std::filesystem::directory_iterator(tasks, error)) {
        const long tid = std::stol(entry.path().filename().string());
        sched_param parameters{};
        const int policy = sched_getscheduler(static_cast<pid_t>(tid));
        if (policy < 0 || sched_getparam(static_cast<pid_t>(tid), &parameters) != 0) continue;
        cpu_set_t set;
        int only_cpu = -1;
        if (sched_getaffinity(static_cast<pid_t>(tid), sizeof set, &set) == 0 &&
            CPU_COUNT(&set) == 1)
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                if (CPU_ISSET(cpu, &set)) only_cpu = cpu;
        threads.push_back(
            {tid, policy & ~SCHED_RESET_ON_FORK, parameters.sched_priority, only_cpu});
    }
    return threads;
}

// Whether this process may give a thread a real-time policy (root,
// CAP_SYS_NICE or RLIMIT_RTPRIO), tried on a thread of its own.
inline bool realtime_scheduling_permitted() {
    bool permitted = false;
    std::thread probe([&] {
        sched_param parameters{};
        parameters.sched_priority = 70;
        permitted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
    });
    probe.join();
    return permitted;
}

} // namespace korvel1::test
