// The PLC thread's native handle on Windows: the PLC thread's own handle,
// while it runs.
#include <gtest/gtest.h>

#include <cstdint>

#include "korvel1.h"
#include "runtime/cycle.h"
#include "support/sleep.h"

namespace {

TEST(Lifecycle, TheNativeThreadHandleNamesThePlcThreadWhileItRuns) {
    EXPECT_EQ(korvel1_plc_thread_native(), 0u) << "before the start";
    common_ticktime__ = 1000000;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    korvel1::test::sleep_ms(20);
    const uint64_t native = korvel1_plc_thread_native();
    EXPECT_NE(native, 0u);
    EXPECT_EQ(native, reinterpret_cast<uintptr_t>(PLC_thread));
    stopPLC();
    EXPECT_EQ(korvel1_plc_thread_native(), 0u) << "after the stop";
}

} // namespace
