// The PLC thread's native handle on Windows: the PLC thread's own handle,
// while it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "korvel1.h"
#include "runtime/cycle.h"
#include "support/eventually.h"

namespace {

TEST(Lifecycle, TheNativeThreadHandleNamesThePlcThreadWhileItRuns) {
    EXPECT_EQ(korvel1_plc_thread_native(), 0u) << "before the start";
    common_ticktime__ = 1000000;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    EXPECT_TRUE(korvel1::test::eventually([] { return korvel1_plc_thread_native() != 0; },
                                          std::chrono::seconds(5)));
    const uint64_t native = korvel1_plc_thread_native();
    EXPECT_EQ(native, reinterpret_cast<uintptr_t>(PLC_thread));
    stopPLC();
    EXPECT_EQ(korvel1_plc_thread_native(), 0u) << "after the stop";
}

} // namespace
