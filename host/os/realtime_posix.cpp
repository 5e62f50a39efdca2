// Linux: SCHED_FIFO for the PLC thread (through the pthread_t the library
// exports), every page of the process locked in memory, and the thread's
// CPU affinity.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "os/realtime.h"

namespace korvel1::host {

namespace {

std::string reason(int error) {
    switch (error) {
    case EPERM:
        return std::string(std::strerror(error)) +
               ": needs root, CAP_SYS_NICE or a large enough RLIMIT_RTPRIO";
    default:
        return std::strerror(error);
    }
}

// Locks the pages the process has and will have, so the PLC thread never
// waits for a page fault; fails without root or a large RLIMIT_MEMLOCK.
std::string lock_memory() {
    // MCL_FUTURE extends the lock to later mappings. mlockall leaves its error in errno, while the
    // pthread calls below return theirs.
    if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0) return {};
    const int error = errno;
    return "warning: memory not locked (mlockall: " +
           std::string(error == ENOMEM || error == EPERM
                           ? std::string(std::strerror(error)) + "; RLIMIT_MEMLOCK too small"
                           : std::strerror(error)) +
           "); the run goes on without";
}

// An empty string means success, here as in lock_memory and pin; otherwise the result is the
// warning to show.
std::string set_fifo(pthread_t thread, int priority) {
    sched_param parameters{};
    parameters.sched_priority = priority;
    const int error = pthread_setschedparam(thread, SCHED_FIFO, &parameters);
    if (error == 0) return {};
    return "warning: real-time scheduling refused (SCHED_FIFO " + std::to_string(priority) + ": " +
           reason(error) + "); the PLC thread runs at normal priority";
}

std::string pin(pthread_t thread, uint32_t cpu) {
    // The fixed-size set has bits 0 to CPU_SETSIZE - 1, so a larger number cannot be expressed; a
    // smaller one the machine lacks is left for pthread_setaffinity_np to reject.
    if (cpu >= CPU_SETSIZE) return "warning: CPU " + std::to_string(cpu) + " does not exist";
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    const int error = pthread_setaffinity_np(thread, sizeof set, &set);
    if (error == 0) return {};
    return "warning: the PLC thread was not pinned to CPU " + std::to_string(cpu) + " (" +
           std::strerror(error) + "); it runs on any CPU";
}

} // namespace

// The parts are tried independently: a failed memory lock does not prevent SCHED_FIFO, and neither
// prevents pinning. Priority 0 skips the memory lock as well as the scheduling change.
std::vector<std::string> make_plc_thread_realtime(const PlcThreadExports &exports,
                                                  const RealtimeRequest &request) {
    // Zero covers both a null export and an export that answers 0, so one warning names both
    // causes.
    const uint64_t native = exports.native_id != nullptr ? exports.native_id() : 0;
    if (native == 0)
        return {"warning: real-time mode not available: the PLC library does not export "
                "korvel1_plc_thread_native, or its PLC thread is not running"};
    pthread_t thread{};
    // The id arrives as a 64-bit integer. Copying its bytes back works whether pthread_t is an
    // integer or a pointer, provided it is no wider than that.
    static_assert(sizeof thread <= sizeof native);
    std::memcpy(&thread, &native, sizeof thread);
    std::vector<std::string> lines;
    std::string done;
    if (request.priority != 0) {
        const std::string locked = lock_memory();
        if (!locked.empty()) lines.push_back(locked);
        const std::string fifo = set_fifo(thread, request.priority);
        if (fifo.empty())
            done = "SCHED_FIFO " + std::to_string(request.priority) +
                   (locked.empty() ? ", memory locked" : "");
        else
            lines.push_back(fifo);
    }
    if (request.cpu) {
        const std::string pinned = pin(thread, *request.cpu);
        if (pinned.empty())
            done +=
                (done.empty() ? "" : ", ") + std::string("on CPU ") + std::to_string(*request.cpu);
        else
            lines.push_back(pinned);
    }
    // The success line goes ahead of the warnings. Priority 50 and CPU 2, all granted, give
    // "SCHED_FIFO 50, memory locked, on CPU 2"; if only pinning succeeds, the line ends in "on CPU
    // 2".
    if (!done.empty()) lines.insert(lines.begin(), "real-time: the PLC thread runs " + done);
    return lines;
}

} // namespace korvel1::host
