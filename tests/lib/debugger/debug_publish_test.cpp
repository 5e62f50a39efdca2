// Debug publishing, forcing and the retain traversals: what a fill puts into
// the debug buffer, when it happens, how forcing acts on each kind of cell,
// what the retain traversals save and restore, and the wake-up at stop.
//
// The DebugCycle tests drive the cycle's debugger step directly on the test
// thread, with the synchronisation objects created as startPLC creates them;
// the RunningPlc tests go through startPLC/stopPLC and the real PLC thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "debugger/debugger_tables.h"
#include "iec/cells.h"
#include "korvel1.h"
#include "platform/platform.h"
#include "retain/retain_store.h"
#include "support/sleep.h"

namespace {

using korvel1::test::cell_flags;
using korvel1::test::register_variable;
using korvel1::test::reset_variables;
using korvel1::test::ScopedTable;
namespace iec = korvel1::iec;
namespace plat = korvel1::platform;

using Bytes = std::vector<uint8_t>;

constexpr size_t kBufferBytes = 332; // debug_buffer: one of each value
constexpr uint8_t kTraceAndForce = iec::DEBUG_FLAG | iec::FORCE_FLAG;
constexpr uint32_t kEdgeMemoryIndex[8] = {120, 125, 130, 135, 140, 145, 150, 155};

R_TRIG &edge_detector(int k) {
    static R_TRIG *const all[8] = {&RES0__INSTANCE0.R_TRIG0, &RES0__INSTANCE0.R_TRIG1,
                                   &RES0__INSTANCE0.R_TRIG2, &RES0__INSTANCE0.R_TRIG3,
                                   &RES0__INSTANCE0.R_TRIG4, &RES0__INSTANCE0.R_TRIG5,
                                   &RES0__INSTANCE0.R_TRIG6, &RES0__INSTANCE0.R_TRIG7};
    return *all[k];
}

Bytes read_file(const char *path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t little_endian_u32(const Bytes &bytes, size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           static_cast<uint32_t>(bytes[at + 3]) << 24;
}

template <typename T> Bytes bytes_of(const T &value) {
    const auto *start = reinterpret_cast<const uint8_t *>(&value);
    return Bytes(start, start + sizeof value);
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The retained values of a complete retain file, after checking its frame:
// data size and identity length in the header, identity, trailing CRC.
Bytes retained_data(const Bytes &identity) {
    korvel1::retain::testing::wait_for_saves();
    const Bytes file = read_file(rb_file);
    const size_t header = 8 + identity.size();
    EXPECT_GE(file.size(), header + 4) << "retain file missing or truncated";
    if (file.size() < header + 4) return {};
    const uint32_t data_size = little_endian_u32(file, 0);
    EXPECT_EQ(file.size(), header + data_size + 4);
    EXPECT_EQ(little_endian_u32(file, 4), identity.size());
    EXPECT_EQ(Bytes(file.begin() + 8, file.begin() + header), identity);
    const uint32_t body = static_cast<uint32_t>(file.size() - 4);
    EXPECT_EQ(GenerateCRC32Sum(file.data(), body, 0), little_endian_u32(file, body));
    return Bytes(file.begin() + header, file.begin() + body);
}

// The stored bytes of the newest message of a level, or "" when there is none.
std::string newest_log_message(uint8_t level) {
    const uint32_t count = GetLogCount(level);
    if (count == 0) return "";
    char text[128] = {};
    uint32_t tick = 0, sec = 0, nsec = 0;
    const uint32_t size = GetLogMessage(level, count - 1, text, sizeof text, &tick, &sec, &nsec);
    return std::string(text, size < sizeof text ? size : sizeof text);
}

// Keeps what every test here changes in the library's global state, and puts
// it back: the program instance, the flags, the exported settings.
class LibraryState : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_tick_ = __tick;
        saved_ticktime_ = common_ticktime__;
        saved_id_ = PLC_ID;
        PLC_ID = nullptr;
        __DEBUG = 0;
        config_init__();
    }
    void TearDown() override {
        ResetDebugVariables();
        config_init__();
        __DEBUG = 0;
        PLC_shutdown = 0;
        PLC_ID = saved_id_;
        common_ticktime__ = saved_ticktime_;
        __tick = saved_tick_;
    }

  private:
    uint32_t saved_tick_ = 0;
    uint64_t saved_ticktime_ = 0;
    char *saved_id_ = nullptr;
};

class DebugCycle : public LibraryState {
  protected:
    void SetUp() override {
        LibraryState::SetUp();
        debug_sem = plat::semaphore_create(1, 1);
        debug_wait_sem = plat::semaphore_create(0, 1);
        __DEBUG = 1;
        start();
    }
    void TearDown() override {
        if (started_) stop();
        close_semaphores();
        LibraryState::TearDown();
    }

    // The debugger's part of startPLC and stopPLC.
    void start() {
        korvel1::test::init_debug();
        started_ = true;
    }
    // Without a cycle in between, the read stream that a successful check
    // leaves open for the restore is still open: the first cycle would close it.
    void stop() {
        if (retain_buffer != nullptr) {
            std::fclose(retain_buffer);
            retain_buffer = nullptr;
        }
        __cleanup_debug();
        started_ = false;
    }
    void restart() {
        stop();
        start();
    }
    static void close_semaphores() {
        for (korvel1_handle *handle : {&debug_sem, &debug_wait_sem}) {
            plat::handle_close(*handle);
            *handle = nullptr;
        }
    }

    static void cycle() { korvel1::test::publish_debug(); }
    static void saving_cycle() {
        PLC_shutdown = 1; // the store saves at once, as in a final cycle
        korvel1::test::publish_debug();
        PLC_shutdown = 0;
    }

    // True when a fill (or the stop) has raised the debug-data signal; the
    // signal stays raised for the next GetDebugData.
    static bool signalled() {
        if (plat::wait_for(debug_wait_sem, 0) != plat::kWaitObject0) return false;
        plat::semaphore_release(debug_wait_sem);
        return true;
    }

    // GetDebugData without blocking the test when nothing was handed over.
    static Bytes fetch(uint32_t *tick_out = nullptr) {
        EXPECT_TRUE(signalled()) << "no fill was handed over";
        if (!signalled()) return {};
        uint32_t tick = 0, size = 0xDEAD;
        void *buffer = nullptr;
        EXPECT_EQ(GetDebugData(&tick, &size, &buffer), 0);
        EXPECT_EQ(buffer, static_cast<void *>(debug_buffer));
        EXPECT_LE(size, 332u);
        if (tick_out != nullptr) *tick_out = tick;
        return Bytes(debug_buffer, debug_buffer + size);
    }

    bool started_ = false;
};

// ---- What a fill holds --------------------------------------------------------------

TEST_F(DebugCycle, FillHoldsTracedValuesInIndexOrder) {
    struct Case {
        const char *what;
        std::vector<uint32_t> registered; // in the order of registration
        Bytes expected;
    };
    RES0__INSTANCE0.IN03.value = 0x33;
    RES0__INSTANCE0.IN05.value = 0x55;
    RES0__INSTANCE0.TON0.IN.value = 1;
    RES0__INSTANCE0.TON0.PT.value = {0x01020304, 0x0A0B0C0D};
    RES0__INSTANCE0.INW0.value = 0x1234;
    RES0__INSTANCE0.TON0.STATE.value = -2;
    RES0__INSTANCE0.TMPW1.value = 0xBEEF;
    const Case cases[] = {
        {"indices 5 and 3", {5, 3}, {0x33, 0x55}},
        {"a TIME takes 8 bytes", {59, 58}, {1, 4, 3, 2, 1, 0xD, 0xC, 0xB, 0xA}},
        {"UINT, SINT, UINT", {157, 62, 24}, {0x34, 0x12, 0xFE, 0xEF, 0xBE}},
        {"nothing traced", {}, {}},
    };
    uint32_t tick = 4000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ResetDebugVariables();
        for (const uint32_t index : c.registered)
            RegisterDebugVariable(index, nullptr);
        __tick = ++tick;
        cycle();
        uint32_t fill_tick = 0;
        EXPECT_EQ(fetch(&fill_tick), c.expected);
        EXPECT_EQ(fill_tick, tick);
        FreeDebugData();
    }
}

TEST_F(DebugCycle, TracingEveryVariableFillsTheWholeBuffer) {
    for (uint32_t index = 0; index < 158; ++index)
        RegisterDebugVariable(index, nullptr);
    RES0__INSTANCE0.IN00.value = 0xA0;
    RES0__INSTANCE0.INW0.value = 0x2468;
    RES0__INSTANCE0.TON0.EN.value = 0xE0;
    RES0__INSTANCE0.TON0.PT.value = {7, 299999999};
    RES0__INSTANCE0.TMPW1.value = 0x9876;
    cycle();
    const Bytes fill = fetch();
    ASSERT_EQ(fill.size(), 332u);
    // 24 BOOLs, then four UINTs, then 28 BOOLs: TON0 starts at byte 60.
    EXPECT_EQ(fill[0], 0xA0);
    EXPECT_EQ(Bytes(fill.begin() + 24, fill.begin() + 26), bytes_of(uint16_t{0x2468}));
    EXPECT_EQ(fill[60], 0xE0);
    EXPECT_EQ(Bytes(fill.begin() + 63, fill.begin() + 71), bytes_of(IecTime{7, 299999999}));
    EXPECT_EQ(Bytes(fill.end() - 2, fill.end()), bytes_of(uint16_t{0x9876}));
}

// A fill walks the traced indices when few are traced and scans the whole
// table when many are: both give the values of exactly the traced entries
// in index order, whatever order they were registered in, and a reset
// leaves none of the earlier ones behind.
TEST_F(DebugCycle, AFillOfAnyNumberTracedHoldsExactlyThoseInIndexOrder) {
    std::mt19937 random(2811);
    auto *instance = reinterpret_cast<uint8_t *>(&RES0__INSTANCE0);
    for (uint32_t index = 0; index < 158; ++index) {
        const iec::CellLayout cell = iec::kKorvel1Layout[index];
        for (uint32_t b = 0; b < iec::type_size(cell.type_code); ++b)
            instance[cell.offset + b] = static_cast<uint8_t>(random());
    }
    for (const uint32_t count : {1u, 2u, 7u, 47u, 48u, 49u, 50u, 120u, 158u, 3u}) {
        SCOPED_TRACE("traced " + std::to_string(count));
        std::vector<uint32_t> indices(158);
        for (uint32_t index = 0; index < 158; ++index)
            indices[index] = index;
        std::shuffle(indices.begin(), indices.end(), random);
        indices.resize(count);
        ResetDebugVariables();
        for (const uint32_t index : indices)
            RegisterDebugVariable(index, nullptr);
        std::sort(indices.begin(), indices.end());
        Bytes expected;
        for (const uint32_t index : indices) {
            const iec::CellLayout cell = iec::kKorvel1Layout[index];
            expected.insert(expected.end(), instance + cell.offset,
                            instance + cell.offset + iec::type_size(cell.type_code));
        }
        cycle();
        EXPECT_EQ(fetch(), expected);
        FreeDebugData();
    }
}

// A host may run the exported iterator over the table itself, as often as
// it likes: it never writes past the buffer's end.
TEST_F(DebugCycle, TheExportedDebugIteratorStopsAtTheBuffersEnd) {
    for (uint32_t index = 0; index < 158; ++index)
        RegisterDebugVariable(index, nullptr);
    cycle();
    ASSERT_EQ(fetch().size(), 332u);
    for (int pass = 0; pass < 3; ++pass)
        __for_each_variable_do(DebugIterator);
    InitiateDebugTransfer();
    EXPECT_EQ(fetch().size(), 332u) << "the cursor went past the buffer";
}

// Most cycles fill without a retain save under way, some with one; the two
// must hand the host the same bytes, and neither may write past its end.
TEST_F(DebugCycle, AFillIsTheSameWithAndWithoutASaveAndWritesNothingPastItsEnd) {
    struct Case {
        const char *what;
        std::vector<uint32_t> traced;
        std::vector<uint32_t> forced; // forced to 1 (BOOL) or 0x0101 (UINT)
    };
    const Case cases[] = {
        {"a few, retained edge memories among them", {3, 24, 59, 120, 125, 157}, {}},
        {"forced values and retained ones", {0, 120, 155}, {5, 130, 26}},
        {"every variable", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ResetDebugVariables();
        config_init__();
        if (c.traced.empty() && c.forced.empty())
            for (uint32_t index = 0; index < 158; ++index)
                RegisterDebugVariable(index, nullptr);
        for (const uint32_t index : c.traced)
            RegisterDebugVariable(index, nullptr);
        uint16_t forced_value = 0x0101;
        for (const uint32_t index : c.forced)
            RegisterDebugVariable(index, &forced_value);
        for (int k = 0; k < 8; ++k)
            edge_detector(k).M.value = static_cast<uint8_t>(k & 1);
        RES0__INSTANCE0.INW0.value = 0x4321;
        RES0__INSTANCE0.TON0.PT.value = {5, 123456789};

        std::memset(debug_buffer, 0x5A, kBufferBytes);
        saving_cycle();
        const Bytes with_save = fetch();
        EXPECT_EQ(retained_data({}), (Bytes{0, 1, 0, 1, 0, 1, 0, 1})) << "the save itself";
        FreeDebugData();
        for (size_t at = with_save.size(); at < kBufferBytes; ++at)
            ASSERT_EQ(debug_buffer[at], 0x5A) << "byte " << at << " past a saving fill";

        std::memset(debug_buffer, 0x5A, kBufferBytes);
        cycle();
        const Bytes without_save = fetch();
        FreeDebugData();
        EXPECT_EQ(without_save, with_save);
        for (size_t at = without_save.size(); at < kBufferBytes; ++at)
            ASSERT_EQ(debug_buffer[at], 0x5A) << "byte " << at << " past a fill";
    }
}

TEST_F(DebugCycle, EmptyFillsComeOncePerHandBack) {
    FreeDebugData(); // handing back a free buffer changes nothing
    cycle();
    EXPECT_EQ(fetch().size(), 0u)
        << "nothing traced: an empty fill, the host is woken all the same";
    cycle();
    EXPECT_FALSE(signalled()) << "no second fill before FreeDebugData";
    FreeDebugData();
    FreeDebugData();
    cycle();
    EXPECT_TRUE(signalled());
    EXPECT_EQ(fetch().size(), 0u);
    cycle();
    EXPECT_FALSE(signalled());
}

// One traced variable: every hand-back gets the next cycle's fill, to a
// host that asks after the cycle as well as to one already waiting for it.
TEST_F(DebugCycle, WithOneTracedVariableTheHostGetsEveryFill) {
    RegisterDebugVariable(3, nullptr);
    for (uint8_t round = 1; round <= 100; ++round) {
        RES0__INSTANCE0.IN03.value = round;
        cycle();
        ASSERT_EQ(fetch(), Bytes{round}) << "round " << int{round};
        FreeDebugData();
    }
    for (uint8_t round = 1; round <= 100; ++round) {
        RES0__INSTANCE0.IN03.value = round;
        std::atomic<bool> got{false};
        Bytes fill;
        std::thread host([&] {
            uint32_t tick = 0, size = 0;
            void *buffer = nullptr;
            if (GetDebugData(&tick, &size, &buffer) == 0)
                fill.assign(debug_buffer, debug_buffer + size);
            FreeDebugData();
            got.store(true);
        });
        cycle(); // the one fill; until the host frees the buffer no other
        while (!got.load())
            std::this_thread::yield();
        host.join();
        ASSERT_EQ(fill, Bytes{round}) << "round " << int{round};
    }
}

TEST_F(DebugCycle, HeldBufferIsNotTouched) {
    RegisterDebugVariable(3, nullptr);
    RES0__INSTANCE0.IN03.value = 0x31;
    cycle();
    EXPECT_EQ(fetch(), Bytes{0x31});
    RES0__INSTANCE0.IN03.value = 0x32;
    for (int i = 0; i < 3; ++i)
        cycle();
    EXPECT_FALSE(signalled());
    EXPECT_EQ(debug_buffer[0], 0x31) << "the PLC wrote into a buffer the host holds";
    FreeDebugData();
    cycle();
    EXPECT_EQ(fetch(), Bytes{0x32});
}

TEST_F(DebugCycle, NoFillWhileDebuggingIsOffOrTheHostHoldsTheSection) {
    RegisterDebugVariable(3, nullptr);
    __DEBUG = 0;
    cycle();
    EXPECT_FALSE(signalled()) << "debugging off";
    EXPECT_EQ(suspendDebug(0), 0);
    cycle();
    EXPECT_FALSE(signalled()) << "section held by the host";
    resumeDebug();
    cycle();
    EXPECT_EQ(fetch().size(), 1u);
}

// The cycle publishes and saves what its own body computed: a host sees a
// change in the fill of the cycle that made it, and the final cycle's save
// holds the final body's values.
TEST_F(DebugCycle, ACyclesFillAndSaveHoldWhatItsOwnBodyComputed) {
    RegisterDebugVariable(18, nullptr); // OUT04, which the body copies from IN09
    RES0__INSTANCE0.IN09.value = 1;
    RES0__INSTANCE0.IN12.value = 1; // R_TRIG0.CLK, and with it R_TRIG0.M
    PLC_shutdown = 1;               // the save of a final cycle
    __run();
    PLC_shutdown = 0;
    EXPECT_EQ(fetch(), Bytes{1}) << "OUT04 as the body of this cycle set it";
    const Bytes saved = retained_data({});
    ASSERT_EQ(saved.size(), 8u);
    EXPECT_EQ(saved[0], 1) << "R_TRIG0.M as the body of this cycle set it";
}

// The cycle runs its own pass over the table instead of the exported
// iterators; over any set of flags and values both must give the same fill,
// the same retain file and the same variables afterwards.
class PassAgainstIterators : public DebugCycle {
  protected:
    struct Outcome {
        Bytes fill;     // empty when no fill was made
        Bytes file;     // the current retain file
        Bytes instance; // every value and flags byte afterwards
    };

    static Bytes instance_bytes() {
        const auto *start = reinterpret_cast<const uint8_t *>(&RES0__INSTANCE0);
        return Bytes(start, start + sizeof RES0__INSTANCE0);
    }

    // Random values, and a random mix of tracing, forcing and retaining:
    // traced and forced as a host does it, retained as the program does.
    void scramble() {
        ResetDebugVariables();
        uint32_t index = 0;
        for (const dbgvardsc_t &entry : korvel1::debugger::dbgvardsc) {
            const korvel1::debugger::CellPlaces places = korvel1::debugger::cell_places(entry);
            auto *value = static_cast<uint8_t *>(places.real_value);
            for (uint32_t b = 0; b < iec::type_size(entry.type_code); ++b)
                value[b] = static_cast<uint8_t>(random_());
            const uint32_t pick = random_();
            iec::clear_flags(*places.flags, iec::RETAIN_FLAG);
            if ((pick & 24) == 24) iec::set_flags(*places.flags, iec::RETAIN_FLAG);
            if ((pick & 6) == 6)
                RegisterDebugVariable(index, value);
            else if (pick & 1)
                RegisterDebugVariable(index, nullptr);
            ++index;
        }
    }

    // One publish from the same variables, by the cycle's pass or through
    // the exported iterators (a table of the same entries elsewhere). A
    // saving one is forced through the shutdown flag; without it no save is
    // due so soon after the last, and the pass takes its path for cycles
    // without a save.
    Outcome publish_from(const Bytes &variables, bool by_iterators, bool saving) {
        std::memcpy(&RES0__INSTANCE0, variables.data(), variables.size());
        // Another filler for each way, so that a byte left unwritten shows.
        std::memset(debug_buffer, by_iterators ? 0x5A : 0xA5,
                    korvel1::debugger::kDebugBufferCapacity);
        std::remove(rb_file);
        PLC_shutdown = saving ? 1 : 0;
        if (by_iterators) {
            korvel1::debugger::publish_debug(*iterators_);
        } else {
            __publish_debug();
        }
        PLC_shutdown = 0;
        korvel1::retain::testing::wait_for_saves();
        Outcome outcome{{}, read_file(rb_file), instance_bytes()};
        if (signalled()) outcome.fill = fetch();
        FreeDebugData();
        return outcome;
    }

    // The flags go back as they were: the retained ones would otherwise stay
    // for the next test of this process.
    void TearDown() override {
        std::memcpy(&RES0__INSTANCE0, initial_.data(), initial_.size());
        DebugCycle::TearDown();
    }

    void SetUp() override {
        DebugCycle::SetUp();
        initial_ = instance_bytes();
        std::copy(std::begin(korvel1::debugger::dbgvardsc), std::end(korvel1::debugger::dbgvardsc),
                  copy_);
        iterators_ = korvel1::debugger::table_of(copy_, 158);
    }

    std::mt19937 random_{1303};
    Bytes initial_;
    dbgvardsc_t copy_[158] = {};
    std::optional<korvel1::debugger::VariableTable> iterators_;
};

TEST_F(PassAgainstIterators, SameFillSameRetainFileSameVariables) {
    ASSERT_TRUE(iterators_.has_value());
    for (int trial = 0; trial < 60; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        scramble();
        std::remove(rb_file);
        std::remove(rb_file_bckp);
        restart(); // the retained size of the new flags; nothing to load
        plat::wait_for(debug_wait_sem, 0);
        const Bytes variables = instance_bytes();
        for (const bool debugging : {true, false}) {
            for (const bool saving : {true, false}) {
                SCOPED_TRACE(std::string(debugging ? "debug traversal" : "retain traversal") +
                             (saving ? ", saving" : ", not saving"));
                __DEBUG = debugging ? 1 : 0;
                const Outcome by_pass = publish_from(variables, false, saving);
                const Outcome by_iterators = publish_from(variables, true, saving);
                EXPECT_EQ(by_pass.fill, by_iterators.fill);
                // A save that a slow machine made due anyway is one of them only.
                if (saving) {
                    EXPECT_EQ(by_pass.file, by_iterators.file);
                }
                EXPECT_TRUE(by_pass.instance == by_iterators.instance) << "the variables differ";
                EXPECT_EQ(by_pass.fill.empty(), !debugging);
            }
        }
        __DEBUG = 1;
    }
}

// ---- Forcing and release ----------------------------------------------------------------

TEST_F(DebugCycle, ForcingActsOnEachKindOfCell) {
    IEC_UINT_CELL value{0, iec::RETAIN_FLAG};
    IEC_UINT ref_target = 0, out_target = 0;
    korvel1_ref_cell<IEC_UINT> ref{&ref_target, iec::RETAIN_FLAG, 0};
    korvel1_ref_cell<IEC_UINT> out{&out_target, iec::RETAIN_FLAG, 0};
    dbgvardsc_t table[] = {{&value, 12}, {&ref, 32}, {&out, 52}};
    ScopedTable scoped(table);

    struct Case {
        const char *what;
        uint32_t index;
        IEC_UINT *real;      // the variable the application reads and writes
        bool real_is_forced; // value cell: the value is the forced storage
        bool written_through;
    };
    const Case cases[] = {
        {"value cell", 0, &value.value, true, false},
        {"reference cell", 1, &ref_target, false, false},
        {"output reference cell", 2, &out_target, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset_variables();
        FreeDebugData();
        *c.real = 0x0101;
        IEC_UINT forced = 0xF00D;
        register_variable(c.index, &forced);
        forced = 0; // the library keeps its own copy
        EXPECT_EQ(cell_flags(&table[c.index]) & 0x07, kTraceAndForce | iec::RETAIN_FLAG);
        const bool shows_forced_now = c.real_is_forced || c.written_through;
        EXPECT_EQ(*c.real, shows_forced_now ? 0xF00D : 0x0101) << "at registration";

        // The application writes its variable; a forced value cell skips it.
        if (c.real_is_forced) {
            iec::assign(value, IEC_UINT{0x0202});
        } else {
            *c.real = 0x0202;
        }
        cycle();
        EXPECT_EQ(fetch(), bytes_of(IEC_UINT{0xF00D})) << "the buffer shows the forced value";
        EXPECT_EQ(*c.real, shows_forced_now ? 0xF00D : 0x0202) << "after a fill";

        if (!c.real_is_forced) *c.real = 0x0303;
        cycle(); // buffer held: the retain traversal
        EXPECT_EQ(*c.real, shows_forced_now ? 0xF00D : 0x0303) << "after a cycle without fill";

        reset_variables();
        EXPECT_EQ(cell_flags(&table[c.index]) & 0x07, iec::RETAIN_FLAG) << "release keeps RETAIN";
        const IEC_UINT kept = *c.real;
        FreeDebugData();
        cycle();
        EXPECT_EQ(*c.real, kept) << "release keeps the value";
        EXPECT_EQ(fetch().size(), 0u) << "nothing traced any more";
        FreeDebugData();
        if (c.real_is_forced) {
            iec::assign(value, IEC_UINT{0x0404});
            EXPECT_EQ(value.value, 0x0404) << "the next assignment after release overwrites";
        }
    }
}

TEST_F(DebugCycle, TracingAForcedVariableKeepsTheForce) {
    IEC_BOOL forced = 0x5A;
    RegisterDebugVariable(3, &forced);
    RegisterDebugVariable(3, nullptr);
    EXPECT_EQ(RES0__INSTANCE0.IN03.flags & kTraceAndForce, kTraceAndForce);
    iec::assign(RES0__INSTANCE0.IN03, false);
    EXPECT_EQ(RES0__INSTANCE0.IN03.value, 0x5A);
}

TEST_F(DebugCycle, IndicesOutsideTheTableAndSkippedEntriesChangeNothing) {
    // The bytes themselves: a copy of the record need not copy its padding.
    const auto bytes = [] {
        std::array<uint8_t, sizeof(KORVEL1)> copy;
        std::memcpy(copy.data(), &RES0__INSTANCE0, copy.size());
        return copy;
    };
    const auto before = bytes();
    IEC_TIME forced{1, 2};
    for (const uint32_t index : {158u, 159u, 1000u, 0xFFFFFFFFu}) {
        RegisterDebugVariable(index, &forced);
        RegisterDebugVariable(index, nullptr);
    }
    EXPECT_TRUE(bytes() == before);

    IEC_TIME_CELL skipped{{5, 6}, 0}, unknown{{7, 8}, 0};
    dbgvardsc_t table[] = {{&skipped, 60}, {&unknown, 61}};
    ScopedTable scoped(table);
    register_variable(0, &forced);
    register_variable(1, &forced);
    register_variable(1, nullptr);
    EXPECT_EQ(skipped.flags, 0);
    EXPECT_EQ(unknown.flags, 0);
    EXPECT_EQ(skipped.value.tv_sec, 5);
    EXPECT_EQ(unknown.value.tv_sec, 7);
}

// ---- Strings ----------------------------------------------------------------------------

IEC_STRING make_string(uint8_t length, char fill) {
    IEC_STRING text{};
    text.len = length;
    std::memset(text.body, fill, sizeof text.body);
    return text;
}

TEST_F(DebugCycle, StringsAreTracedAsLengthPlusOneAndNeverLongerThan127) {
    IEC_STRING_CELL text{{}, iec::DEBUG_FLAG};
    dbgvardsc_t table[] = {{&text, 16}};
    ScopedTable scoped(table);
    struct Case {
        uint8_t length;
        size_t traced;
        uint8_t shown_length;
    };
    // A length byte above 126 cannot come from forcing; the application
    // side could still leave one, and it must not take the fill past the value.
    const Case cases[] = {{0, 1, 0}, {5, 6, 5}, {126, 127, 126}, {127, 127, 126}, {255, 127, 126}};
    for (const Case &c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        text.value = make_string(c.length, 'x');
        cycle();
        const Bytes fill = fetch();
        ASSERT_EQ(fill.size(), c.traced);
        EXPECT_EQ(fill[0], c.shown_length);
        EXPECT_EQ(Bytes(fill.begin() + 1, fill.end()), Bytes(c.traced - 1, 'x'));
        FreeDebugData();
    }
}

TEST_F(DebugCycle, ForcedStringsLongerThan126AreRefused) {
    IEC_STRING target = make_string(4, 't');
    korvel1_ref_cell<IEC_STRING> out{&target, 0, make_string(1, 'f')};
    dbgvardsc_t table[] = {{&out, 56}};
    ScopedTable scoped(table);
    for (const uint8_t length : {127, 200, 255}) {
        IEC_STRING forced = make_string(length, 'z');
        register_variable(0, &forced);
        EXPECT_EQ(out.flags, 0) << "length " << int{length};
        EXPECT_EQ(out.forced_value.len, 1);
        EXPECT_EQ(target.len, 4);
    }
    IEC_STRING forced = make_string(3, 'a');
    register_variable(0, &forced);
    EXPECT_EQ(out.flags, kTraceAndForce);
    EXPECT_EQ(target.len, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(target.body), 3), "aaa");
    target = make_string(9, 'p');
    cycle();
    EXPECT_EQ(fetch(), (Bytes{3, 'a', 'a', 'a'}));
    EXPECT_EQ(target.len, 3) << "a forced output string is written through in every cycle";
    EXPECT_EQ(std::string(reinterpret_cast<char *>(target.body), 3), "aaa");
}

// ---- Retained values ------------------------------------------------------------------

// Retained entries of several kinds between others that are not retained.
struct RetainedCells {
    IEC_BOOL_CELL flag{0xA1, iec::RETAIN_FLAG};
    IEC_TIME_CELL traced_time{{1, 2}, iec::DEBUG_FLAG};
    IEC_TIME time_target{11, 12};
    korvel1_ref_cell<IEC_TIME> time_ref{&time_target, iec::RETAIN_FLAG, {99, 98}};
    IEC_STRING_CELL text{{}, iec::RETAIN_FLAG};
    IEC_BOOL_CELL skipped{0x5C, iec::RETAIN_FLAG};
    IEC_UINT out_target = 0x0001;
    korvel1_ref_cell<IEC_UINT> out{&out_target, iec::RETAIN_FLAG, 0};
    dbgvardsc_t table[6] = {{&flag, 15}, {&traced_time, 10}, {&time_ref, 30},
                            {&text, 16}, {&skipped, 60},     {&out, 52}};
    RetainedCells() {
        text.value = make_string(2, 0);
        text.value.body[0] = 'h';
        text.value.body[1] = 'i';
        time_ref.flags |= iec::FORCE_FLAG; // a forced reference: its real variable is saved
    }
    // Full sizes in index order; the string with all its 127 bytes.
    Bytes expected() const {
        return join(
            {{0xA1}, bytes_of(IecTime{11, 12}), bytes_of(text.value), bytes_of(IEC_UINT{0xBEEF})});
    }
};

TEST_F(DebugCycle, EveryCycleSavesRetainedValuesPackedInIndexOrder) {
    RetainedCells cells;
    ScopedTable scoped(cells.table);
    restart(); // the store takes the retained size of the installed table
    IEC_UINT forced = 0xBEEF;
    register_variable(5, &forced);
    struct Case {
        const char *what;
        void (*prepare)();
        bool fills;
    };
    const Case cases[] = {
        {"debug traversal", [] { FreeDebugData(); }, true},
        {"buffer held by the host", [] {}, false},
        {"debugging off",
         [] {
             FreeDebugData();
             __DEBUG = 0;
         },
         false},
        {"section held by the host", [] { suspendDebug(0); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(rb_file);
        cells.out_target = 0x0001;
        c.prepare();
        saving_cycle();
        EXPECT_EQ(signalled(), c.fills);
        if (c.fills) fetch();
        EXPECT_EQ(cells.out_target, 0xBEEF) << "forced output written through";
        EXPECT_EQ(retained_data({}), cells.expected()) << "the forced output is saved forced";
    }
    resumeDebug();
}

TEST_F(DebugCycle, RestartRestoresRetainedValuesIntoTheirRealVariables) {
    RetainedCells cells;
    ScopedTable scoped(cells.table);
    restart();
    IEC_UINT forced = 0xBEEF;
    register_variable(5, &forced);
    saving_cycle();
    reset_variables();

    cells.flag.value = 0;
    cells.time_target = {0, 0};
    cells.time_ref.forced_value = {0, 0};
    cells.text.value = make_string(0, 0);
    cells.out_target = 0;
    cells.skipped.value = 0;
    const uint32_t logged = GetLogCount(1);
    restart();
    EXPECT_EQ(GetLogCount(1), logged) << "a valid file was found";
    EXPECT_EQ(cells.flag.value, 0xA1);
    EXPECT_EQ(cells.time_target.tv_sec, 11);
    EXPECT_EQ(cells.time_target.tv_nsec, 12);
    EXPECT_EQ(cells.time_ref.forced_value.tv_sec, 0)
        << "the real variable is restored, not the forced value";
    EXPECT_EQ(bytes_of(cells.text.value), bytes_of(RetainedCells().text.value));
    EXPECT_EQ(cells.out_target, 0xBEEF);
    EXPECT_EQ(cells.skipped.value, 0) << "a skipped entry has no place in the retained data";
}

TEST_F(DebugCycle, NoValidFileLogsAndKeepsTheInitialValues) {
    std::remove(rb_file);
    std::remove(rb_file_bckp);
    const uint32_t logged = GetLogCount(1);
    RES0__INSTANCE0.R_TRIG0.M.value = 1;
    restart();
    EXPECT_EQ(GetLogCount(1), logged + 1);
    const char expected[] = "RETAIN memory invalid - defaults used";
    EXPECT_EQ(newest_log_message(1), std::string(expected, sizeof expected))
        << "with its zero byte";
    EXPECT_EQ(RES0__INSTANCE0.R_TRIG0.M.value, 1);
}

TEST_F(DebugCycle, TheProgramRetainsItsEightEdgeMemoriesAtOffsets0To7) {
    char identity[] = "A5C3F";
    PLC_ID = identity;
    restart(); // with the identity
    for (int k = 0; k < 8; ++k)
        edge_detector(k).M.value = static_cast<uint8_t>(0x10 + k);
    RES0__INSTANCE0.R_TRIG0.Q.value = 0x77; // not retained
    saving_cycle();
    EXPECT_EQ(retained_data({0xA5, 0xC3}), (Bytes{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}));

    config_init__();
    for (int k = 0; k < 8; ++k)
        ASSERT_EQ(edge_detector(k).M.value, 0) << "initial value";
    restart();
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(edge_detector(k).M.value, 0x10 + k)
            << "R_TRIG" << k << ".M, index " << kEdgeMemoryIndex[k];
    }
    EXPECT_EQ(RES0__INSTANCE0.R_TRIG0.Q.value, 0);
}

// ---- Stop ---------------------------------------------------------------------------------

TEST_F(DebugCycle, StopWakesTheWaitingHostWithNoBytesAndTheLastTick) {
    RegisterDebugVariable(3, nullptr);
    __tick = 77;
    cycle();
    EXPECT_EQ(fetch().size(), 1u); // held from now on: no more fills
    std::atomic<int> status{-1};
    uint32_t tick = 0, size = 0xDEAD;
    void *buffer = nullptr;
    std::thread host([&] { status = GetDebugData(&tick, &size, &buffer); });
    __tick = 78;
    cycle();
    korvel1::test::sleep_ms(20);
    EXPECT_EQ(status.load(), -1) << "woken without a fill";
    stop();
    host.join();
    EXPECT_EQ(status.load(), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(tick, 78u);
    EXPECT_EQ(buffer, static_cast<void *>(debug_buffer));
}

TEST_F(DebugCycle, FailedWaitLeavesTheOutputsAlone) {
    stop();
    close_semaphores();
    uint32_t tick = 0, size = 0xDEAD;
    void *buffer = &tick;
    EXPECT_NE(GetDebugData(&tick, &size, &buffer), 0);
    EXPECT_EQ(size, 0xDEADu);
    EXPECT_EQ(buffer, static_cast<void *>(&tick));
}

// ---- With the PLC thread -------------------------------------------------------------

class RunningPlc : public LibraryState {
  protected:
    void SetUp() override {
        LibraryState::SetUp();
        common_ticktime__ = 2000000; // 2 ms
    }
    void TearDown() override {
        if (running_) stopPLC();
        LibraryState::TearDown();
    }
    void start() {
        ASSERT_EQ(startPLC(0, nullptr), 0);
        running_ = true;
    }
    void stop() {
        stopPLC();
        running_ = false;
    }
    bool running_ = false;
};

TEST_F(RunningPlc, HostTracesAndForcesTheRunningProgram) {
    start();
    ASSERT_EQ(suspendDebug(0), 0);
    IEC_BOOL on = 1;
    RegisterDebugVariable(9, &on);      // IN09, which the program copies to OUT04
    RegisterDebugVariable(18, nullptr); // OUT04
    RegisterDebugVariable(3, nullptr);  // IN03
    resumeDebug();

    uint32_t previous_tick = 0;
    for (int fill = 0; fill < 6; ++fill) {
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
        const Bytes bytes(debug_buffer, debug_buffer + size);
        FreeDebugData();
        ASSERT_EQ(size, 3u);
        EXPECT_EQ(bytes[0], 0) << "IN03 keeps its initial value";
        EXPECT_EQ(bytes[1], 1);
        // The first fill may come from a cycle whose program ran before the force.
        if (fill > 0) {
            EXPECT_EQ(bytes[2], 1) << "OUT04 follows the forced IN09";
            EXPECT_GT(tick, previous_tick);
        }
        previous_tick = tick;
    }
    ASSERT_EQ(suspendDebug(0), 0);
    ResetDebugVariables();
    resumeDebug();
    stop();
    EXPECT_EQ(RES0__INSTANCE0.IN09.value, 1) << "release keeps the forced value";
    EXPECT_EQ(RES0__INSTANCE0.IN09.flags & kTraceAndForce, 0);
}

// The body runs before the debugger publishes: the first fill already
// shows what the first execution computed (READY, and with it OUT07, comes
// up TRUE from the all-FALSE start).
TEST_F(RunningPlc, TheFirstFillShowsTheFirstExecutionsValues) {
    RegisterDebugVariable(21, nullptr); // OUT07
    __DEBUG = 1;
    // Read before the PLC thread exists: a start continues the tick.
    const uint32_t tick_before = __tick;
    start();
    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    ASSERT_EQ(size, 1u);
    EXPECT_EQ(debug_buffer[0], 1) << "the fill came before its cycle's body";
    EXPECT_EQ(tick, tick_before + 1) << "not the first cycle's fill";
    FreeDebugData();
    stop();
}

TEST_F(RunningPlc, StopReleasesAHostWaitingForData) {
    start();
    ASSERT_EQ(suspendDebug(0), 0);
    RegisterDebugVariable(0, nullptr);
    resumeDebug();
    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    ASSERT_EQ(size, 1u);
    // Not handed back: no fill comes any more, the host waits until the stop.
    std::atomic<int> status{-1};
    std::thread host([&] { status = GetDebugData(&tick, &size, &buffer); });
    korvel1::test::sleep_ms(100);
    EXPECT_EQ(status.load(), -1) << "a fill came while the host held the buffer";
    stop();
    host.join();
    EXPECT_EQ(status.load(), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(tick, __tick) << "the tick of the final cycle";
    FreeDebugData();
}

TEST_F(RunningPlc, ForcedEdgeMemoriesSurviveARestart) {
    char identity[] = "0102";
    PLC_ID = identity;
    start();
    ASSERT_EQ(suspendDebug(0), 0);
    for (int k = 0; k < 8; ++k) {
        IEC_BOOL value = static_cast<IEC_BOOL>(0x10 + k);
        RegisterDebugVariable(kEdgeMemoryIndex[k], &value);
    }
    resumeDebug();
    korvel1::test::sleep_ms(20);
    stop(); // the final cycle saves
    EXPECT_EQ(retained_data({0x01, 0x02}), (Bytes{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}));

    start(); // initialises every M to 0, then restores the file
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(edge_detector(k).M.value, 0x10 + k) << "R_TRIG" << k << ".M";
    }
    stop();
}

} // namespace
