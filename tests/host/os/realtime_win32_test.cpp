// The real-time mode's system call on Windows: the PLC thread's priority,
// set through the handle the library exports.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "os/realtime.h"

namespace {

using korvel1::host::make_plc_thread_realtime;
using korvel1::host::PlcThreadExports;
using korvel1::host::RealtimeRequest;

korvel1_handle stand_in_handle = nullptr;

DWORD WINAPI wait_for_event(LPVOID event) {
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 0;
}

TEST(Realtime, ThePlcThreadGetsTimeCriticalPriorityThroughItsHandle) {
    // A Win32 thread of its own: std::thread's handle is not a HANDLE here.
    HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, wait_for_event, quit, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    stand_in_handle = thread;
    PlcThreadExports exports{};
    exports.handle = &stand_in_handle;
    const auto lines = make_plc_thread_realtime(exports, RealtimeRequest{80, std::nullopt});
    const bool reported = std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
        return line.find("real-time: the PLC thread runs at time-critical") != std::string::npos;
    });
    EXPECT_TRUE(reported) << (lines.empty() ? "" : lines[0]);
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_TIME_CRITICAL);
    SetEvent(quit);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(quit);
}

} // namespace
