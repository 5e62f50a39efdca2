// The real-time mode on every system: a library without the export. The
// system calls themselves, on a thread of the test standing in for the PLC
// thread, are tested in realtime_posix_test and realtime_win32_test; the
// permitted case runs end to end in plc_run_posix_test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/realtime.h"

namespace {

using korvel1::host::make_plc_thread_realtime;
using korvel1::host::PlcThreadExports;
using korvel1::host::RealtimeRequest;

TEST(Realtime, ALibraryWithoutTheThreadExportIsNamedAndNothingChanges) {
    const PlcThreadExports exports{};
    const auto lines = make_plc_thread_realtime(exports, RealtimeRequest{80, 0u});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("warning: real-time mode not available"), std::string::npos)
        << lines[0];
}

} // namespace
