// The Python request queue: the block step on the test's "PLC" thread against
// a script thread that loops on PythonIterator, and the stop protocol.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "iec/cells.h"
#include "korvel1.h"
#include "platform/platform.h"
#include "python/request_queue.h"
#include "python/script_host.h"
#include "support/sleep.h"

namespace {

using namespace korvel1::test;
using korvel1::iec::DEBUG_FLAG;
using korvel1::iec::FORCE_FLAG;
using korvel1::iec::RETAIN_FLAG;
using korvel1::python::kAnswered;
using korvel1::python::kBeingEvaluated;
using korvel1::python::kIdle;
using korvel1::python::kQueued;
using korvel1::python::kRequestSlots;
using korvel1::python::request_state;

constexpr int kEval = 0;
constexpr int kPoll = 1;

PYTHON_EVAL request_block(std::string_view script, IEC_BOOL req) {
    PYTHON_EVAL block{};
    block.SCRIPT.value = iec_string(script);
    block.REQ.value = req;
    return block;
}

using PythonQueue = PythonBridgeTest;

// Steps every block once per test cycle until each has collected a result.
bool cycle_until_all_done(std::vector<PYTHON_EVAL> &blocks) {
    const auto steps = [&](bool) {
        for (PYTHON_EVAL &block : blocks)
            __PythonEvalFB(kEval, &block);
    };
    return cycle_until(
        [&] {
            return std::all_of(blocks.begin(), blocks.end(),
                               [](const PYTHON_EVAL &b) { return b.DONE.value != 0; });
        },
        steps);
}

TEST_F(PythonQueue, EdgeWhileTheHostHoldsTheLockQueuesLaterWithTheScriptOfTheEdge) {
    PYTHON_EVAL block = request_block("edge script", 1);
    const auto step = [&](bool) { __PythonEvalFB(kEval, &block); };

    LockPython(); // the host holds the lock in this and the next cycle
    EXPECT_FALSE(run_cycle(step));
    block.SCRIPT.value = iec_string("later script");
    EXPECT_FALSE(run_cycle(step));
    EXPECT_EQ(request_state(block), kIdle);
    EXPECT_EQ(block.PENDING.value, 1);
    EXPECT_EQ(drain(python_wait_sem), 0) << "nothing was queued";
    UnLockPython();

    IEC_UDINT queued_state = kIdle;
    std::string handed_over;
    EXPECT_TRUE(run_cycle([&](bool) {
        step(true);
        queued_state = request_state(block);
        handed_over = text_of(block.EXCHANGE.value);
    }));
    EXPECT_EQ(queued_state, kQueued);
    EXPECT_EQ(handed_over, "edge script");

    ScriptHost host(echo_with("="));
    ASSERT_TRUE(cycle_until([&] { return block.DONE.value != 0; }, step));
    EXPECT_EQ(text_of(block.ANSWER.value), "=edge script");
    const auto seen = host.evaluations();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, "edge script");
    EXPECT_EQ(seen[0].identity, &block);
}

TEST_F(PythonQueue, EdgesWhileARequestIsOutstandingGiveNoSecondRequest) {
    PYTHON_EVAL block = request_block("once", 1);
    const auto step = [&](bool) { __PythonEvalFB(kEval, &block); };
    const auto toggle_req_twice = [&] {
        for (IEC_BOOL req : {0, 1, 0, 1}) {
            block.REQ.value = req;
            run_cycle(step);
        }
    };

    run_cycle(step); // queued; no script thread yet
    toggle_req_twice();

    Gate gate;
    ScriptHost host([&](const std::string &code) {
        gate.wait();
        return std::optional<std::string>("answer to " + code);
    });
    ASSERT_TRUE(host.wait_for_evaluations(1)); // now being evaluated
    toggle_req_twice();
    gate.open();

    ASSERT_TRUE(cycle_until([&] { return block.DONE.value != 0; }, step));
    EXPECT_EQ(text_of(block.ANSWER.value), "answer to once");
    for (int i = 0; i < 20; ++i)
        run_cycle(step);
    EXPECT_EQ(host.evaluation_count(), 1u);

    // Once answered, the next edge asks again.
    block.REQ.value = 0;
    run_cycle(step);
    EXPECT_EQ(block.DONE.value, 0) << "DONE falls with REQ";
    block.REQ.value = 1;
    ASSERT_TRUE(cycle_until([&] { return block.DONE.value != 0; }, step));
    EXPECT_EQ(host.evaluation_count(), 2u);
}

// Several pollers with REQ held against a live script thread: every locked
// cycle that collects a result queues the next request in the same step,
// DONE is TRUE exactly in the locked cycles that collect, and every answer
// the host gave reaches its block once, in order.
TEST_F(PythonQueue, PollersWithReqHeldAskBackToBackAndCollectEveryAnswerOnce) {
    constexpr int kBlocks = 4;
    constexpr size_t kAnswersEach = 20;
    std::vector<PYTHON_EVAL> blocks(kBlocks);
    std::vector<std::vector<std::string>> collected(kBlocks);
    int sequence = 0;
    bool in_step_checks_hold = true;

    const auto steps = [&](bool locked) {
        ++sequence;
        for (int i = 0; i < kBlocks; ++i) {
            PYTHON_EVAL &block = blocks[i];
            block.SCRIPT.value =
                iec_string("b" + std::to_string(i) + ":" + std::to_string(100000 + sequence));
            const IEC_UDINT before = locked ? request_state(block) : kIdle;
            __PythonEvalFB(kPoll, &block);
            if (!locked) continue;
            const bool collects = before == kAnswered;
            in_step_checks_hold &= (block.DONE.value != 0) == collects;
            if (collects) {
                // REQ held: the request latched meanwhile goes out at once.
                if (block.REQ.value != 0) in_step_checks_hold &= request_state(block) == kQueued;
                collected[i].push_back(text_of(block.ANSWER.value));
            }
        }
    };
    const auto each_collected = [&](size_t count) {
        return std::all_of(collected.begin(), collected.end(),
                           [&](const auto &answers) { return answers.size() >= count; });
    };

    for (PYTHON_EVAL &block : blocks)
        block.REQ.value = 1;
    ScriptHost host(echo_with("="));
    ASSERT_TRUE(cycle_until([&] { return each_collected(kAnswersEach); }, steps));

    // Let the outstanding and latched requests drain.
    for (PYTHON_EVAL &block : blocks)
        block.REQ.value = 0;
    const auto all_idle = [&] {
        bool idle = true;
        run_cycle([&](bool locked) {
            steps(locked);
            for (const PYTHON_EVAL &block : blocks)
                idle &= locked && request_state(block) == kIdle && block.PENDING.value == 0;
        });
        return idle;
    };
    ASSERT_TRUE(cycle_until(all_idle, [](bool) {}));
    EXPECT_TRUE(in_step_checks_hold);

    std::map<void *, std::vector<std::string>> asked;
    for (const Evaluation &seen : host.evaluations())
        asked[seen.identity].push_back("=" + seen.code);
    for (int i = 0; i < kBlocks; ++i) {
        SCOPED_TRACE("block " + std::to_string(i));
        EXPECT_EQ(collected[i], asked[&blocks[i]]);
        EXPECT_TRUE(std::is_sorted(collected[i].begin(), collected[i].end()));
        EXPECT_EQ(std::set<std::string>(collected[i].begin(), collected[i].end()).size(),
                  collected[i].size());
    }
}

TEST_F(PythonQueue, PollWhoseReqFallsStillQueuesTheLatchedRequestOnce) {
    PYTHON_EVAL block = request_block("first", 1);
    const auto step = [&](bool) { __PythonEvalFB(kPoll, &block); };
    run_cycle(step); // "first" queued
    block.SCRIPT.value = iec_string("second");
    run_cycle(step); // "second" latched
    block.REQ.value = 0;
    run_cycle(step);

    ScriptHost host(echo_with("="));
    const auto settled = [&] {
        bool idle = false;
        run_cycle([&](bool locked) {
            step(locked);
            idle = locked && request_state(block) == kIdle && block.PENDING.value == 0;
        });
        return idle;
    };
    ASSERT_TRUE(cycle_until(settled, [](bool) {}));
    for (int i = 0; i < 20; ++i)
        run_cycle(step);

    const auto seen = host.evaluations();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].code, "first");
    EXPECT_EQ(seen[1].code, "second");
    EXPECT_EQ(text_of(block.ANSWER.value), "=second");
}

// Results as the host hands them back, all requested in one cycle.
TEST_F(PythonQueue, ResultsAreDeliveredWholeUpTo126CharactersAndNullIsEmpty) {
    struct Case {
        const char *script;
        std::optional<std::string> result;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"null", std::nullopt, ""},
        {"empty", std::string(), ""},
        {"short", std::string("42"), "42"},
        {"126", std::string(126, 'a'), std::string(126, 'a')},
        {"127", std::string(126, 'b') + "X", std::string(126, 'b')},
        {"1000", std::string(1000, 'c'), std::string(126, 'c')},
    };
    std::vector<PYTHON_EVAL> blocks;
    std::map<std::string, std::optional<std::string>> results;
    for (const Case &c : cases) {
        blocks.push_back(request_block(c.script, 1));
        blocks.back().ANSWER.value = iec_string("stale answer");
        blocks.back().EXCHANGE.flags = DEBUG_FLAG | RETAIN_FLAG;
        blocks.back().ANSWER.flags = DEBUG_FLAG;
        results[c.script] = c.result;
    }
    ScriptHost host([&](const std::string &code) { return results.at(code); });
    ASSERT_TRUE(cycle_until_all_done(blocks));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].script);
        EXPECT_EQ(text_of(blocks[i].ANSWER.value), cases[i].answer);
        EXPECT_EQ(blocks[i].ANSWER.value.len, cases[i].answer.size());
        EXPECT_EQ(blocks[i].EXCHANGE.flags, DEBUG_FLAG | RETAIN_FLAG);
        EXPECT_EQ(blocks[i].ANSWER.flags, DEBUG_FLAG);
    }
}

// The host reads a NUL-terminated text. A full 126-character code has no
// byte for the NUL inside EXCHANGE (the next byte is its flags byte), and a
// length byte above 126 is garbage that must not reach past the cell.
TEST_F(PythonQueue, CodeTextsReachTheHostTerminatedWithoutTouchingOtherBytes) {
    struct Case {
        const char *name;
        IEC_STRING script;
        std::string expected;
        bool inside_exchange;
    };
    IEC_STRING overlong{};
    overlong.len = 200;
    std::memset(overlong.body, 'q', sizeof overlong.body);
    const std::vector<Case> cases = {
        {"empty", iec_string(""), "", true},
        {"short", iec_string("x = 1"), "x = 1", true},
        {"125", iec_string(std::string(125, 'm')), std::string(125, 'm'), true},
        {"126", iec_string(std::string(126, 'n')), std::string(126, 'n'), false},
        {"length byte 200", overlong, std::string(126, 'q'), false},
    };
    std::vector<PYTHON_EVAL> blocks(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        blocks[i].SCRIPT.value = cases[i].script;
        blocks[i].REQ.value = 1;
        blocks[i].EXCHANGE.flags = DEBUG_FLAG | RETAIN_FLAG;
        blocks[i].LATCHED_SCRIPT.flags = DEBUG_FLAG;
    }
    ScriptHost host([](const std::string &) { return std::optional<std::string>("ok"); });
    ASSERT_TRUE(cycle_until_all_done(blocks));

    const auto seen = host.evaluations();
    ASSERT_EQ(seen.size(), cases.size());
    for (const Evaluation &evaluation : seen) {
        const auto index =
            static_cast<size_t>(static_cast<PYTHON_EVAL *>(evaluation.identity) - blocks.data());
        ASSERT_LT(index, cases.size());
        const Case &c = cases[index];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(evaluation.code, c.expected);
        if (c.inside_exchange) {
            EXPECT_EQ(evaluation.text,
                      reinterpret_cast<const char *>(blocks[index].EXCHANGE.value.body));
        }
        EXPECT_EQ(blocks[index].EXCHANGE.flags, DEBUG_FLAG | RETAIN_FLAG);
        EXPECT_EQ(blocks[index].LATCHED_SCRIPT.flags, DEBUG_FLAG);
        EXPECT_EQ(blocks[index].LATCHED_SCRIPT.value.len, c.script.len);
    }
}

// A forced EXCHANGE keeps its bytes: the host gets a terminated copy of it
// and its result is not stored, so the block collects the forced text.
TEST_F(PythonQueue, ForcedExchangeIsHandedOutTerminatedAndNeverChanged) {
    PYTHON_EVAL block = request_block("real code", 1);
    block.EXCHANGE.value = iec_string("forced");
    std::memset(block.EXCHANGE.value.body + 6, 'X', sizeof block.EXCHANGE.value.body - 6);
    block.EXCHANGE.flags = FORCE_FLAG | DEBUG_FLAG;
    const IEC_STRING_CELL forced = block.EXCHANGE;

    ScriptHost host(echo_with("="));
    const auto step = [&](bool) { __PythonEvalFB(kEval, &block); };
    ASSERT_TRUE(cycle_until([&] { return block.DONE.value != 0; }, step));
    const auto seen = host.evaluations();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, "forced");
    EXPECT_EQ(text_of(block.ANSWER.value), "forced");
    EXPECT_EQ(std::memcmp(&block.EXCHANGE.value, &forced.value, sizeof forced.value), 0);
    EXPECT_EQ(block.EXCHANGE.flags, forced.flags);
}

TEST_F(PythonQueue, SeveralRequestsInOneCycleGiveOneSignal) {
    // A signal that can count past 1, so that a second raise would show.
    plat::handle_close(python_wait_sem);
    python_wait_sem = plat::semaphore_create(0, 8);
    ASSERT_NE(python_wait_sem, nullptr);

    std::vector<PYTHON_EVAL> blocks(5);
    const auto steps_for = [&](size_t first, size_t count) {
        return [&blocks, first, count](bool) {
            for (size_t i = first; i < first + count; ++i) {
                blocks[i].REQ.value = 1;
                __PythonEvalFB(kEval, &blocks[i]);
            }
        };
    };
    EXPECT_TRUE(run_cycle(steps_for(0, 3)));
    EXPECT_EQ(drain(python_wait_sem), 1) << "three requests in one cycle";
    EXPECT_TRUE(run_cycle(steps_for(0, 3)));
    EXPECT_EQ(drain(python_wait_sem), 0) << "no new request";

    LockPython();
    EXPECT_FALSE(run_cycle(steps_for(3, 2)));
    EXPECT_EQ(drain(python_wait_sem), 0) << "latched only, the host held the lock";
    UnLockPython();
    EXPECT_TRUE(run_cycle(steps_for(3, 2)));
    EXPECT_EQ(drain(python_wait_sem), 1) << "the two latched requests queued together";
}

// After stop PythonIterator neither waits for the lock or the signal nor
// hands out the request still in the queue.
TEST_F(PythonQueue, IteratorAfterStopAnswersNullAtOnce) {
    PYTHON_EVAL block = request_block("left over", 1);
    run_cycle([&](bool) { __PythonEvalFB(kEval, &block); });
    __cleanup_py_ext();
    drain(python_wait_sem);

    LockPython(); // a call that went for the lock would block
    for (char *result : {static_cast<char *>(nullptr), const_cast<char *>("late result")}) {
        auto call = std::async(std::launch::async, [result] {
            void *identity = nullptr;
            return PythonIterator(result, &identity);
        });
        const bool at_once = call.wait_for(kPatience) == std::future_status::ready;
        EXPECT_TRUE(at_once);
        if (!at_once) { // free it so that the test ends
            UnLockPython();
            UnBlockPythonCommands();
        }
        EXPECT_EQ(call.get(), nullptr);
    }
    EXPECT_EQ(request_state(block), kQueued);
    UnLockPython();
}

TEST_F(PythonQueue, FirstCallWithAResultDropsIt) {
    PYTHON_EVAL block = request_block("code", 1);
    const auto step = [&](bool) { __PythonEvalFB(kEval, &block); };
    run_cycle(step);

    void *identity = nullptr;
    char stale[] = "stale";
    char *code = PythonIterator(stale, &identity); // queued: answers without waiting
    ASSERT_NE(code, nullptr);
    EXPECT_STREQ(code, "code");
    EXPECT_EQ(identity, &block);

    IEC_UDINT state = kIdle;
    std::string exchange;
    run_cycle([&](bool locked) {
        ASSERT_TRUE(locked);
        step(locked);
        state = request_state(block);
        exchange = text_of(block.EXCHANGE.value);
    });
    EXPECT_EQ(state, kBeingEvaluated);
    EXPECT_EQ(exchange, "code");
    EXPECT_EQ(block.DONE.value, 0);

    auto next = std::async(std::launch::async, [] {
        void *ignored = nullptr;
        char fresh[] = "fresh";
        return PythonIterator(fresh, &ignored); // delivers, then waits for more
    });
    ASSERT_TRUE(cycle_until([&] { return block.DONE.value != 0; }, step));
    EXPECT_EQ(text_of(block.ANSWER.value), "fresh");
    __cleanup_py_ext();
    EXPECT_EQ(next.get(), nullptr);
}

TEST_F(PythonQueue, IdentityPointerMayBeNull) {
    PYTHON_EVAL block = request_block("anonymous", 1);
    run_cycle([&](bool) { __PythonEvalFB(kEval, &block); });
    char *code = PythonIterator(nullptr, nullptr);
    ASSERT_NE(code, nullptr);
    EXPECT_STREQ(code, "anonymous");
}

TEST_F(PythonQueue, StopWakesAWaitingScriptThread) {
    ScriptHost host(echo_with("="));
    korvel1::test::sleep_ms(
        50); // most likely blocked in its wait by now; either way it must return
    EXPECT_FALSE(host.returned());
    __cleanup_py_ext();
    EXPECT_TRUE(host.wait_until_returned());
    EXPECT_EQ(host.evaluation_count(), 0u);
}

// More blocks than slots: the ones that find the next slot taken wait their
// turn; every block gets its own answer exactly once.
TEST_F(PythonQueue, MoreBlocksThanSlotsNeitherLoseNorOverwriteARequest) {
    constexpr size_t kBlocks = kRequestSlots + 3;
    std::vector<PYTHON_EVAL> blocks;
    for (size_t i = 0; i < kBlocks; ++i)
        blocks.push_back(request_block("block " + std::to_string(i), 1));
    const auto steps = [&](bool) {
        for (PYTHON_EVAL &block : blocks)
            __PythonEvalFB(kEval, &block);
    };

    size_t queued = 0;
    EXPECT_TRUE(run_cycle([&](bool locked) {
        steps(locked);
        for (const PYTHON_EVAL &block : blocks)
            queued += request_state(block) == kQueued;
    }));
    EXPECT_EQ(queued, size_t{kRequestSlots});

    ScriptHost host(echo_with("="));
    ASSERT_TRUE(cycle_until(
        [&] {
            return std::all_of(blocks.begin(), blocks.end(),
                               [](const PYTHON_EVAL &b) { return b.DONE.value != 0; });
        },
        steps));
    std::map<void *, std::vector<std::string>> asked;
    for (const Evaluation &seen : host.evaluations())
        asked[seen.identity].push_back(seen.code);
    for (size_t i = 0; i < kBlocks; ++i) {
        const std::string script = "block " + std::to_string(i);
        EXPECT_EQ(asked[&blocks[i]], std::vector<std::string>{script});
        EXPECT_EQ(text_of(blocks[i].ANSWER.value), "=" + script);
    }
}

// The real PLC: it tries the lock in every cycle and gives it back, and
// stopPLC ends a script thread that waits for requests.
TEST(PythonQueueWithPlc, CyclesReleaseTheLockAndStopEndsTheScriptThread) {
    ASSERT_EQ(startPLC(0, nullptr), 0);
    {
        ScriptHost host(echo_with("="));
        for (int i = 0; i < 5; ++i) {
            LockPython(); // the PLC releases the lock at the end of every cycle it took it
            korvel1::test::sleep_ms(5);
            UnLockPython();
            korvel1::test::sleep_ms(5);
        }
        stopPLC();
        EXPECT_TRUE(host.wait_until_returned());
        EXPECT_EQ(host.evaluation_count(), 0u);
    }
    void *identity = nullptr;
    EXPECT_EQ(PythonIterator(nullptr, &identity), nullptr);
}

} // namespace
