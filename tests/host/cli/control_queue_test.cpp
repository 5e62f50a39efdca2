// Commands from a server thread carried out on the control thread: each
// answered to its asker, none carried out after the run closed the queue,
// and one that nobody takes is withdrawn, so it never runs late.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "cli/control_queue.h"

namespace {

using korvel1::host::Action;
using korvel1::host::ActionKind;
using korvel1::host::ControlQueue;

Action action_of(ActionKind kind) {
    Action action;
    action.kind = kind;
    return action;
}

TEST(ControlQueue, EachAskerGetsTheAnswerToItsOwnCommand) {
    ControlQueue queue;
    std::string stop_answer, start_answer;
    std::thread stop([&] { stop_answer = queue.ask(action_of(ActionKind::PlcStop), 10000); });
    std::thread start([&] { start_answer = queue.ask(action_of(ActionKind::PlcStart), 10000); });
    std::atomic<int> served{0};
    // The control thread's loop: serves what waits, then lets the askers in.
    while (served < 2) {
        queue.serve([&](const Action &action) {
            ++served;
            return action.kind == ActionKind::PlcStop ? "stopped" : "started";
        });
        std::this_thread::yield();
    }
    stop.join();
    start.join();
    EXPECT_EQ(stop_answer, "stopped");
    EXPECT_EQ(start_answer, "started");
}

TEST(ControlQueue, AClosedQueueRefusesAndCarriesOutNothing) {
    ControlQueue queue;
    queue.close();
    EXPECT_EQ(queue.ask(action_of(ActionKind::PlcStop), 10000),
              "error: the run is ending; nothing was done");
    bool ran = false;
    queue.serve([&](const Action &) {
        ran = true;
        return "";
    });
    EXPECT_FALSE(ran);
}

TEST(ControlQueue, ACommandNobodyTookIsWithdrawnAtItsDeadline) {
    ControlQueue queue;
    const std::string answer = queue.ask(action_of(ActionKind::PlcStop), 20);
    EXPECT_NE(answer.find("nothing was done"), std::string::npos) << answer;
    bool ran = false;
    queue.serve([&](const Action &) {
        ran = true;
        return "";
    });
    EXPECT_FALSE(ran) << "a withdrawn command must not run late";
}

} // namespace
