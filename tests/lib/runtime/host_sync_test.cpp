// The debug section, the debug-data signal, the Python lock and signal and
// the compare-exchange operations, through the exported functions only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "korvel1.h"
#include "platform/platform.h"
#include "runtime/host_sync.h"

namespace {

namespace plat = korvel1::platform;

// Creates the four semaphores as startPLC does, without a PLC thread, and
// closes and clears them again as stopPLC does.
class HostSync : public ::testing::Test {
  protected:
    void SetUp() override {
        debug_sem = plat::semaphore_create(1, 1);
        debug_wait_sem = plat::semaphore_create(0, 1);
        python_sem = plat::semaphore_create(1, 1);
        python_wait_sem = plat::semaphore_create(0, 1);
        __DEBUG = 0;
    }
    void TearDown() override {
        for (korvel1_handle *handle :
             {&debug_sem, &debug_wait_sem, &python_sem, &python_wait_sem}) {
            plat::handle_close(*handle);
            *handle = nullptr;
        }
        __DEBUG = 0;
    }
    static bool taken(korvel1_handle semaphore) {
        if (plat::wait_for(semaphore, 0) != plat::kWaitObject0) return false;
        plat::semaphore_release(semaphore);
        return true;
    }
};

TEST_F(HostSync, TryEnterWithDebuggingOffFailsAndLeavesTheSectionFree) {
    EXPECT_EQ(TryEnterDebugSection(), 0);
    EXPECT_TRUE(taken(debug_sem));
}

TEST_F(HostSync, SuspendedHostKeepsThePlcOutUntilResume) {
    EXPECT_EQ(suspendDebug(0), 0);
    EXPECT_EQ(__DEBUG, 1);
    EXPECT_EQ(TryEnterDebugSection(), 0);
    resumeDebug();
    EXPECT_EQ(TryEnterDebugSection(), 1);
    LeaveDebugSection();
    EXPECT_TRUE(taken(debug_sem));
}

TEST_F(HostSync, ResumeWithoutSuspendEnablesAndLeavesCountAtOne) {
    resumeDebug();
    EXPECT_EQ(__DEBUG, 1);
    ASSERT_EQ(plat::wait_for(debug_sem, 0), plat::kWaitObject0);
    EXPECT_NE(plat::wait_for(debug_sem, 0), plat::kWaitObject0) << "count went above 1";
    plat::semaphore_release(debug_sem);
}

TEST_F(HostSync, SuspendWithDisableSwitchesOffAndFreesTheSection) {
    __DEBUG = 1;
    EXPECT_EQ(suspendDebug(1), 0);
    EXPECT_EQ(__DEBUG, 0);
    EXPECT_TRUE(taken(debug_sem));
}

// The host switches debugging off after the PLC thread's first look found
// it on and before it took the section: an answer of 1 would let a fill run
// with debugging off. The pause puts the switch exactly there.
void switch_debugging_off() { EXPECT_EQ(suspendDebug(1), 0); }

TEST_F(HostSync, DebuggingSwitchedOffJustBeforeTheSectionIsTakenIsNotEntered) {
    resumeDebug();
    korvel1::testing::set_debug_section_pause(switch_debugging_off);
    const int entered = TryEnterDebugSection();
    korvel1::testing::set_debug_section_pause(nullptr);
    EXPECT_EQ(entered, 0) << "entered with debugging off";
    EXPECT_EQ(__DEBUG, 0);
    EXPECT_TRUE(taken(debug_sem)) << "the section was left held";
    if (entered != 0) LeaveDebugSection();
}

// The cycle's way into the section answers as TryEnterDebugSection does and
// leaves the section as free as it found it.
TEST_F(HostSync, TheCyclesEntryAnswersAsTheExportDoes) {
    struct Case {
        const char *what;
        void (*before)();
        bool entered;
        bool host_holds;
    };
    const Case cases[] = {
        {"debugging off", [] {}, false, false},
        {"debugging on", [] { resumeDebug(); }, true, false},
        {"a host holds the section", [] { suspendDebug(0); }, false, true},
        {"debugging switched off by the host",
         [] {
             resumeDebug();
             suspendDebug(1);
         },
         false, false},
        {"no semaphore (no run)",
         [] {
             resumeDebug();
             plat::handle_close(debug_sem);
             debug_sem = nullptr;
         },
         false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        c.before();
        const bool entered = korvel1::cycle_enters_debug_section();
        EXPECT_EQ(entered, c.entered);
        if (entered) {
            EXPECT_EQ(TryEnterDebugSection(), 0) << "a host got in beside the cycle";
            korvel1::cycle_leaves_debug_section();
        }
        if (c.host_holds) resumeDebug();
        if (debug_sem != nullptr) {
            EXPECT_TRUE(taken(debug_sem)) << "the section was left held";
            __DEBUG = 1;
            EXPECT_EQ(TryEnterDebugSection(), 1) << "the section was left held";
            LeaveDebugSection();
        }
    }
}

TEST_F(HostSync, DebuggingSwitchedOffJustBeforeTheCycleEntersIsNotEntered) {
    resumeDebug();
    korvel1::testing::set_debug_section_pause(switch_debugging_off);
    const bool entered = korvel1::cycle_enters_debug_section();
    korvel1::testing::set_debug_section_pause(nullptr);
    EXPECT_FALSE(entered) << "entered with debugging off";
    EXPECT_EQ(__DEBUG, 0);
    if (entered) korvel1::cycle_leaves_debug_section();
    __DEBUG = 1;
    EXPECT_EQ(TryEnterDebugSection(), 1) << "the section was left held";
    LeaveDebugSection();
}

// A host that suspends while the cycle is inside takes the semaphore, then
// waits for the cycle to leave before it may change what is traced.
TEST_F(HostSync, AHostSuspendingDuringTheCyclesFillWaitsUntilTheCycleLeaves) {
    resumeDebug();
    ASSERT_TRUE(korvel1::cycle_enters_debug_section());
    std::atomic<bool> suspended{false};
    std::thread host([&] {
        suspendDebug(0);
        suspended.store(true);
    });
    while (taken(debug_sem)) // the host has the semaphore once a try fails
        std::this_thread::yield();
    EXPECT_FALSE(suspended.load()) << "the host got in while the cycle was inside";
    korvel1::cycle_leaves_debug_section();
    host.join();
    EXPECT_TRUE(suspended.load());
    EXPECT_FALSE(korvel1::cycle_enters_debug_section()) << "the host holds the section";
    resumeDebug();
    EXPECT_TRUE(korvel1::cycle_enters_debug_section());
    korvel1::cycle_leaves_debug_section();
}

TEST_F(HostSync, TwoTransfersWakeOneWaiterWithTheSecondTick) {
    __tick = 7;
    InitiateDebugTransfer();
    __tick = 8;
    InitiateDebugTransfer();
    uint32_t tick = 0;
    EXPECT_EQ(WaitDebugData(&tick), 0);
    EXPECT_EQ(tick, 8u);
    EXPECT_NE(plat::wait_for(debug_wait_sem, 50), plat::kWaitObject0) << "signals must coalesce";
}

TEST_F(HostSync, PythonLockAndSignal) {
    EXPECT_EQ(TryLockPython(), 1);
    EXPECT_EQ(TryLockPython(), 0);
    UnLockPython();
    LockPython();
    EXPECT_EQ(TryLockPython(), 0);
    UnLockPython();
    UnBlockPythonCommands();
    UnBlockPythonCommands();
    EXPECT_EQ(WaitPythonCommands(), 0);
    EXPECT_NE(plat::wait_for(python_wait_sem, 0), plat::kWaitObject0);
}

TEST_F(HostSync, ClosedObjectsFailAtOnce) {
    TearDown();
    uint32_t tick = 12345;
    __tick = 99;
    InitiateDebugTransfer(); // release on a null handle: no effect
    EXPECT_EQ(WaitDebugData(&tick), 1);
    EXPECT_EQ(tick, 99u);
    EXPECT_NE(WaitPythonCommands(), 0);
    EXPECT_EQ(TryEnterDebugSection(), 0);
    EXPECT_EQ(TryLockPython(), 0);
}

// A host's hold lives with the run's semaphores: a suspend or a lock
// without a run holds nothing, and a hold left at a stop does not keep the
// next run's cycles out.
TEST_F(HostSync, NoHoldOutlivesTheRunsSemaphores) {
    TearDown();
    EXPECT_EQ(suspendDebug(0), 0);
    LockPython();
    SetUp();
    __DEBUG = 1;
    EXPECT_TRUE(korvel1::cycle_enters_debug_section()) << "a failed suspend left a hold";
    korvel1::cycle_leaves_debug_section();
    EXPECT_TRUE(korvel1::cycle_tries_python_lock()) << "a failed lock left a hold";
    korvel1::cycle_leaves_python_lock();

    EXPECT_EQ(suspendDebug(0), 0);
    LockPython();
    TearDown();
    SetUp();
    korvel1::forget_holds(); // as startPLC does with its new semaphores
    __DEBUG = 1;
    EXPECT_TRUE(korvel1::cycle_enters_debug_section()) << "the last run's hold kept the section";
    korvel1::cycle_leaves_debug_section();
    EXPECT_TRUE(korvel1::cycle_tries_python_lock()) << "the last run's hold kept the lock";
    korvel1::cycle_leaves_python_lock();
}

// The cycle's hold of the Python lock keeps hosts out, and a host's hold
// keeps the cycle out, as the semaphore alone did.
TEST_F(HostSync, TheCycleAndTheScriptThreadTakeTurnsAtThePythonLock) {
    ASSERT_TRUE(korvel1::cycle_tries_python_lock());
    EXPECT_EQ(TryLockPython(), 0) << "a host got the lock beside the cycle";
    EXPECT_TRUE(taken(python_sem)) << "a refused try kept the semaphore";
    std::atomic<bool> locked{false};
    std::thread script([&] {
        LockPython();
        locked.store(true);
    });
    while (taken(python_sem)) // the script thread has the semaphore once a try fails
        std::this_thread::yield();
    EXPECT_FALSE(locked.load()) << "the script thread got in while the cycle held the lock";
    korvel1::cycle_leaves_python_lock();
    script.join();
    EXPECT_TRUE(locked.load());
    EXPECT_FALSE(korvel1::cycle_tries_python_lock()) << "the script thread holds the lock";
    UnLockPython();
    EXPECT_TRUE(korvel1::cycle_tries_python_lock());
    korvel1::cycle_leaves_python_lock();
}

TEST(AtomicCompareExchange, SwapsOnlyOnMatch) {
    int32_t word = 0;
    EXPECT_EQ(AtomicCompareExchange(&word, 0, 1), 0);
    EXPECT_EQ(word, 1);
    EXPECT_EQ(AtomicCompareExchange(&word, 0, 1), 1);
    EXPECT_EQ(word, 1);
}

TEST(AtomicCompareExchange64, LowHalfMatchIsNoMatch) {
    int64_t word = (int64_t{5} << 32) | 9;
    EXPECT_EQ(AtomicCompareExchange64(&word, 9, 1), (int64_t{5} << 32) | 9);
    EXPECT_EQ(word, (int64_t{5} << 32) | 9);
    EXPECT_EQ(AtomicCompareExchange64(&word, (int64_t{5} << 32) | 9, -1), (int64_t{5} << 32) | 9);
    EXPECT_EQ(word, -1);
}

TEST(AtomicCompareExchange64, NoLostUpdateUnderContention) {
    constexpr int kThreads = 4;
    constexpr int kIncrements = 20000;
    alignas(8) int64_t counter = 0;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kIncrements; ++i) {
                // Each increment crosses the 32-bit boundary every 2^32 steps;
                // add a high-half step too so both halves change together.
                for (;;) {
                    const int64_t seen = std::atomic_ref<int64_t>(counter).load();
                    const int64_t next = seen + (int64_t{1} << 32) + 1;
                    if (AtomicCompareExchange64(&counter, seen, next) == seen) break;
                }
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    constexpr int64_t total = int64_t{kThreads} * kIncrements;
    EXPECT_EQ(counter, (total << 32) + total);
}

} // namespace
