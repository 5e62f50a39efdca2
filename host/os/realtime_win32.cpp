// Windows: time-critical priority for the PLC thread through the exported
// PLC_thread handle, and its affinity. The priority number has no meaning
// here; memory is not locked (the working set is the system's to manage).
#include <windows.h>

#include "os/realtime.h"

namespace korvel1::host {

std::vector<std::string> make_plc_thread_realtime(const PlcThreadExports &exports,
                                                  const RealtimeRequest &request) {
    HANDLE thread = exports.handle != nullptr ? static_cast<HANDLE>(*exports.handle) : nullptr;
    if (thread == nullptr) return {"warning: real-time mode not available: no PLC thread handle"};
    std::vector<std::string> lines;
    std::string done;
    if (request.priority != 0) {
        if (SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL))
            done = "at time-critical priority";
        else
            lines.push_back("warning: time-critical priority refused (error " +
                            std::to_string(GetLastError()) +
                            "); the PLC thread runs at normal priority");
    }
    if (request.cpu) {
        const DWORD_PTR mask =
            *request.cpu < 8 * sizeof(DWORD_PTR) ? static_cast<DWORD_PTR>(1) << *request.cpu : 0;
        if (mask != 0 && SetThreadAffinityMask(thread, mask) != 0)
            done +=
                (done.empty() ? "" : ", ") + std::string("on CPU ") + std::to_string(*request.cpu);
        else
            lines.push_back("warning: the PLC thread was not pinned to CPU " +
                            std::to_string(*request.cpu) + "; it runs on any CPU");
    }
    if (!done.empty()) lines.insert(lines.begin(), "real-time: the PLC thread runs " + done);
    return lines;
}

} // namespace korvel1::host
