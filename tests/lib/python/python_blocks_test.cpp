// The PYTHON_EVAL, PYTHON_POLL and PYTHON_GEAR blocks: initialisation, the
// EN/ENO rule, PYTHON_GEAR's period counting, and requests through the queue.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "iec/cells.h"
#include "korvel1.h"
#include "python/request_queue.h"
#include "python/script_host.h"

namespace {

using namespace korvel1::test;
using korvel1::iec::DEBUG_FLAG;
using korvel1::iec::FORCE_FLAG;
using korvel1::iec::RETAIN_FLAG;
using korvel1::python::kAnswered;
using korvel1::python::request_state;

// ---- The cells of a record, in record order ---------------------------------------------

struct CellView {
    std::string name;
    uint8_t *value;
    size_t size;
    uint8_t *flags;
};

template <typename Cell> CellView view(const std::string &name, Cell &cell) {
    return {name, reinterpret_cast<uint8_t *>(&cell.value), sizeof cell.value, &cell.flags};
}

std::vector<CellView> cells_of(PYTHON_EVAL &b, const std::string &prefix = "") {
    return {view(prefix + "EN", b.EN),
            view(prefix + "ENO", b.ENO),
            view(prefix + "REQ", b.REQ),
            view(prefix + "SCRIPT", b.SCRIPT),
            view(prefix + "DONE", b.DONE),
            view(prefix + "ANSWER", b.ANSWER),
            view(prefix + "REQ_STATE", b.REQ_STATE),
            view(prefix + "EXCHANGE", b.EXCHANGE),
            view(prefix + "LATCHED_SCRIPT", b.LATCHED_SCRIPT),
            view(prefix + "REQ_PREV", b.REQ_PREV),
            view(prefix + "PENDING", b.PENDING)};
}

std::vector<CellView> cells_of(PYTHON_GEAR &g) {
    std::vector<CellView> cells = {view("EN", g.EN),         view("ENO", g.ENO),
                                   view("CYCLES", g.CYCLES), view("REQ", g.REQ),
                                   view("SCRIPT", g.SCRIPT), view("DONE", g.DONE),
                                   view("ANSWER", g.ANSWER)};
    for (const CellView &cell : cells_of(g.EVAL_BLOCK, "EVAL_BLOCK."))
        cells.push_back(cell);
    for (const CellView &cell :
         {view("CYCLE_COUNT", g.CYCLE_COUNT), view("NEXT_COUNT", g.NEXT_COUNT),
          view("PERIOD_DUE", g.PERIOD_DUE), view("COUNT_SEL", g.COUNT_SEL), view("FIRE", g.FIRE)})
        cells.push_back(cell);
    return cells;
}

// ---- The three block types behind one face ------------------------------------------------

struct BlockType {
    const char *name;
    void (*init)(void *record, IEC_BOOL retain);
    void (*body)(void *record);
    std::vector<CellView> (*cells)(void *record);
};

template <typename Record, void (*Init)(Record *, IEC_BOOL), void (*Body)(Record *)>
constexpr BlockType block_type(const char *name) {
    return {name, [](void *r, IEC_BOOL retain) { Init(static_cast<Record *>(r), retain); },
            [](void *r) { Body(static_cast<Record *>(r)); },
            [](void *r) { return cells_of(*static_cast<Record *>(r)); }};
}

const BlockType kEvalType =
    block_type<PYTHON_EVAL, PYTHON_EVAL_init__, PYTHON_EVAL_body__>("PYTHON_EVAL");
const BlockType kPollType =
    block_type<PYTHON_POLL, PYTHON_POLL_init__, PYTHON_POLL_body__>("PYTHON_POLL");
const BlockType kGearType =
    block_type<PYTHON_GEAR, PYTHON_GEAR_init__, PYTHON_GEAR_body__>("PYTHON_GEAR");

// Storage for any of the three records (PYTHON_GEAR holds a PYTHON_EVAL).
struct AnyRecord {
    alignas(PYTHON_GEAR) uint8_t bytes[sizeof(PYTHON_GEAR)];
};

using PythonBlocks = PythonBridgeTest;

// ---- Initialisation ----------------------------------------------------------------------

TEST_F(PythonBlocks, InitialisationStoresInitialValuesAndOnlyEverAddsRetain) {
    for (const BlockType *type : {&kEvalType, &kPollType, &kGearType}) {
        for (IEC_BOOL retain : {0, 1}) {
            SCOPED_TRACE(std::string(type->name) + (retain ? " retain" : " no retain"));
            AnyRecord record;
            std::memset(&record, 0x5A, sizeof record);
            const auto cells = type->cells(&record);
            for (const CellView &cell : cells)
                *cell.flags = DEBUG_FLAG | FORCE_FLAG;

            type->init(&record, retain);

            const uint8_t flags = DEBUG_FLAG | FORCE_FLAG | (retain ? RETAIN_FLAG : 0);
            for (const CellView &cell : cells) {
                SCOPED_TRACE(cell.name);
                const bool enable = cell.name.ends_with("EN") || cell.name.ends_with("ENO");
                std::vector<uint8_t> expected(cell.size, 0);
                if (enable) expected[0] = 1;
                EXPECT_EQ(std::vector<uint8_t>(cell.value, cell.value + cell.size), expected);
                EXPECT_EQ(*cell.flags, flags);
            }
        }
    }
}

// ---- EN FALSE -------------------------------------------------------------------------------

TEST_F(PythonBlocks, DisabledBlockClearsEnoAndChangesNothingElse) {
    for (const BlockType *type : {&kEvalType, &kPollType, &kGearType}) {
        SCOPED_TRACE(type->name);
        AnyRecord record;
        std::memset(&record, 0, sizeof record);
        type->init(&record, 0);
        // Inputs that would make an enabled block ask and count.
        for (const CellView &cell : type->cells(&record)) {
            if (cell.name == "REQ" || cell.name == "CYCLES") cell.value[0] = 1;
            if (cell.name == "SCRIPT")
                *reinterpret_cast<IEC_STRING *>(cell.value) = iec_string("go");
            if (cell.name == "EN") cell.value[0] = 0;
        }
        AnyRecord before;
        std::memcpy(&before, &record, sizeof record);

        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(run_cycle([&](bool) { type->body(&record); }));

        EXPECT_EQ(drain(python_wait_sem), 0) << "nothing queued";
        for (const CellView &cell : type->cells(&record)) {
            SCOPED_TRACE(cell.name);
            const auto offset = cell.value - reinterpret_cast<uint8_t *>(&record);
            const uint8_t *old = reinterpret_cast<uint8_t *>(&before) + offset;
            std::vector<uint8_t> expected(old, old + cell.size);
            if (cell.name == "ENO") expected[0] = 0;
            EXPECT_EQ(std::vector<uint8_t>(cell.value, cell.value + cell.size), expected);
        }
    }
}

// A request already in the queue is answered while the block is disabled and
// collected by the first enabled call in a locked cycle.
TEST_F(PythonBlocks, RequestOfADisabledBlockIsCollectedWhenItIsEnabledAgain) {
    PYTHON_EVAL block{};
    PYTHON_EVAL_init__(&block, 0);
    block.REQ.value = 1;
    block.SCRIPT.value = iec_string("while disabled");
    const auto step = [&](bool) { PYTHON_EVAL_body__(&block); };
    run_cycle(step);
    block.EN.value = 0;

    ScriptHost host(echo_with("="));
    const auto answered = [&] {
        bool done = false;
        run_cycle([&](bool locked) { done = locked && request_state(block) == kAnswered; });
        return done;
    };
    ASSERT_TRUE(cycle_until(answered, step));
    EXPECT_EQ(block.DONE.value, 0);
    EXPECT_EQ(text_of(block.ANSWER.value), "");

    block.EN.value = 1;
    ASSERT_TRUE(cycle_until([&] { return block.DONE.value != 0; }, step));
    EXPECT_EQ(text_of(block.ANSWER.value), "=while disabled");
    EXPECT_EQ(block.ENO.value, 1);
}

// ---- EVAL asks per edge, POLL while REQ is held --------------------------------------------

TEST_F(PythonBlocks, EvalAsksOncePerEdgeAndPollAsksWhileReqIsHeld) {
    PYTHON_EVAL eval{}, poll{};
    PYTHON_EVAL_init__(&eval, 0);
    PYTHON_POLL_init__(&poll, 0);
    eval.SCRIPT.value = iec_string("eval");
    poll.SCRIPT.value = iec_string("poll");
    eval.REQ.value = poll.REQ.value = 1;
    ScriptHost host(echo_with("="));
    const auto steps = [&](bool) {
        PYTHON_EVAL_body__(&eval);
        PYTHON_POLL_body__(&poll);
    };
    const auto asked = [&](const std::string &code) {
        size_t count = 0;
        for (const Evaluation &seen : host.evaluations())
            count += seen.code == code;
        return count;
    };
    ASSERT_TRUE(cycle_until([&] { return asked("poll") >= 5 && eval.DONE.value != 0; }, steps));
    EXPECT_EQ(asked("eval"), 1u);
    EXPECT_EQ(text_of(eval.ANSWER.value), "=eval");
    EXPECT_EQ(text_of(poll.ANSWER.value), "=poll");
}

// ---- PYTHON_GEAR ----------------------------------------------------------------------------

// Counting needs no lock: outside a locked cycle EVAL_BLOCK only latches.
TEST_F(PythonBlocks, GearCountsItsCallsAndPulsesEveryCyclesCalls) {
    struct Case {
        IEC_UINT cycles;
        IEC_BOOL req;
        int calls;
        std::vector<int> pulse_calls;      // calls (from 1) with EVAL_BLOCK.REQ TRUE
        std::vector<IEC_UINT> cycle_count; // CYCLE_COUNT after each call, when listed
    };
    const std::vector<Case> cases = {
        {3, 1, 6, {3, 6}, {1, 2, 0, 1, 2, 0}},
        {1, 1, 4, {1, 2, 3, 4}, {0, 0, 0, 0}},
        {2, 0, 4, {}, {1, 0, 1, 0}},
        {0, 1, 2 * 65536, {65536, 2 * 65536}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("CYCLES " + std::to_string(c.cycles) + " REQ " + std::to_string(c.req));
        PYTHON_GEAR gear{};
        PYTHON_GEAR_init__(&gear, 0);
        gear.CYCLES.value = c.cycles;
        gear.REQ.value = c.req;
        std::vector<int> pulses;
        std::vector<IEC_UINT> counts;
        for (int call = 1; call <= c.calls; ++call) {
            PYTHON_GEAR_body__(&gear);
            if (gear.EVAL_BLOCK.REQ.value != 0) pulses.push_back(call);
            if (!c.cycle_count.empty()) counts.push_back(gear.CYCLE_COUNT.value);
        }
        EXPECT_EQ(pulses, c.pulse_calls);
        EXPECT_EQ(counts, c.cycle_count);
    }
}

TEST_F(PythonBlocks, ForcedCycleCountHoldsPeriodDue) {
    struct Case {
        IEC_UINT forced_count;
        IEC_BOOL period_due;
    };
    for (const Case c : {Case{2, 1}, Case{0, 0}, Case{65535, 0}}) {
        SCOPED_TRACE("forced CYCLE_COUNT " + std::to_string(c.forced_count));
        PYTHON_GEAR gear{};
        PYTHON_GEAR_init__(&gear, 0);
        gear.CYCLES.value = 3;
        gear.REQ.value = 1;
        gear.CYCLE_COUNT.value = c.forced_count;
        gear.CYCLE_COUNT.flags = FORCE_FLAG;
        for (int call = 0; call < 5; ++call) {
            PYTHON_GEAR_body__(&gear);
            EXPECT_EQ(gear.CYCLE_COUNT.value, c.forced_count);
            EXPECT_EQ(gear.PERIOD_DUE.value, c.period_due);
            EXPECT_EQ(gear.FIRE.value, c.period_due);
        }
    }
}

TEST_F(PythonBlocks, GearAsksTheHostAndPassesDoneAndAnswerOn) {
    PYTHON_GEAR gear{};
    PYTHON_GEAR_init__(&gear, 0);
    gear.CYCLES.value = 2;
    gear.REQ.value = 1;
    gear.SCRIPT.value = iec_string("gear code");
    ScriptHost host(echo_with("="));
    bool done_follows = true;
    const auto step = [&](bool) {
        PYTHON_GEAR_body__(&gear);
        done_follows &= gear.DONE.value == gear.EVAL_BLOCK.DONE.value;
    };
    ASSERT_TRUE(cycle_until([&] { return gear.DONE.value != 0; }, step));
    EXPECT_TRUE(done_follows);
    EXPECT_EQ(text_of(gear.ANSWER.value), "=gear code");
    const auto seen = host.evaluations();
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, "gear code");
    EXPECT_EQ(seen[0].identity, &gear.EVAL_BLOCK);
}

} // namespace
