// The model of holds in virtual time: pulses over pulses, forces and a
// peer's values, releases during a pulse, and what the library is told.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "driver/holds.h"
#include "host/fake_library.h"
#include "values/catalogue.h"

namespace {

using namespace korvel1::host;
using korvel1::test::FakeLibrary;

const uint32_t kIn12 = *find_variable("IN12");

Change pulse(int64_t ms, const char *by) { return Change::pulse(kIn12, ms, Holder(by)); }
Change force(bool on, const char *by) {
    return Change::force(kIn12, boolean_value(on), Holder(by));
}
Change set(bool on) { return Change::set(kIn12, boolean_value(on), Holder::modbus()); }

// What IN12 is at a fill: its value as the library has it, who forces it,
// who sets it ("" for nobody) and whether a pulse still runs.
struct State {
    std::string value, forced_by, set_by;
    bool pulsing = false;
};

struct Step {
    int64_t at_ms;
    Change change;
};

struct Expect {
    int64_t at_ms;
    State state;
};

// The library as an input sees it: every write stays until the next, a
// release leaves the value where it is.
void take(FakeLibrary &library, const HoldEffect &effect) {
    for (const auto &[index, value] : effect.writes)
        library.set_value(index, value);
}

State state_of(const Holds &holds, const FakeLibrary &library) {
    const auto forced = holds.held().forces().find(kIn12);
    const auto set = holds.held().sets().find(kIn12);
    return {truth(library.value(kIn12)) ? "TRUE" : "FALSE",
            forced == holds.held().forces().end() ? "" : forced->second.by.name(),
            set == holds.held().sets().end() ? "" : set->second.by.name(),
            holds.pulses().count(kIn12) > 0};
}

// Fills every 10 ms from 0: the pulses due end first, then the steps of
// that fill go in, as the driver does it.
void play(const std::vector<Step> &steps, const std::vector<Expect> &expects) {
    Holds holds;
    FakeLibrary library;
    const Holds::Reader read = [&library](uint32_t index) {
        return std::optional<RawValue>(library.value(index));
    };
    size_t next_step = 0, next_expect = 0;
    for (int64_t ms = 0; next_expect < expects.size(); ms += 10) {
        const HoldStamp at{static_cast<uint32_t>(ms / 10), ms * 1000000};
        holds.end_pulses(at);
        for (; next_step < steps.size() && steps[next_step].at_ms == ms; ++next_step)
            holds.apply(steps[next_step].change, at, read);
        take(library, holds.take_effect());
        for (; next_expect < expects.size() && expects[next_expect].at_ms == ms; ++next_expect) {
            const State &want = expects[next_expect].state;
            const State got = state_of(holds, library);
            SCOPED_TRACE("at " + std::to_string(ms) + " ms");
            EXPECT_EQ(got.value, want.value);
            EXPECT_EQ(got.forced_by, want.forced_by);
            EXPECT_EQ(got.set_by, want.set_by);
            EXPECT_EQ(got.pulsing, want.pulsing);
        }
    }
}

TEST(Holds, PulsesEndOnlyWhatTheyDidThemselves) {
    const struct {
        const char *name;
        std::vector<Step> steps;
        std::vector<Expect> expects;
    } cases[] = {
        {"a longer pulse over a running one lengthens it",
         {{0, pulse(100, "web")}, {50, pulse(500, "console")}},
         {{200, {"TRUE", "web", "", true}},
          {540, {"TRUE", "web", "", true}},
          {550, {"FALSE", "", "", false}}}},
        {"a shorter pulse over a running one leaves its end",
         {{0, pulse(5000, "web")}, {500, pulse(100, "web")}},
         {{1000, {"TRUE", "web", "", true}},
          {4990, {"TRUE", "web", "", true}},
          {5000, {"FALSE", "", "", false}}}},
        {"a pulse after the end of another is one of its own",
         {{0, pulse(100, "web")}, {200, pulse(100, "console")}},
         {{100, {"FALSE", "", "", false}},
          {250, {"TRUE", "console", "", true}},
          {300, {"FALSE", "", "", false}}}},
        {"a pulse over a force puts the force back at its end",
         {{0, force(false, "console")}, {10, pulse(100, "web")}},
         {{50, {"TRUE", "web", "", true}}, {110, {"FALSE", "console", "", false}}}},
        {"a pulse over a peer's value gives way to it, set anew during the pulse",
         {{0, set(false)}, {10, pulse(100, "web")}, {50, set(true)}},
         {{50, {"TRUE", "web", "Modbus", true}}, {110, {"TRUE", "", "Modbus", false}}}},
        {"a force made during a pulse survives the pulse's end",
         {{0, pulse(2000, "web")}, {500, force(false, "console")}},
         {{600, {"FALSE", "console", "", false}}, {2500, {"FALSE", "console", "", false}}}},
        {"a force of the pulse's own holder survives it too",
         {{0, pulse(2000, "web")}, {500, force(true, "web")}},
         {{2500, {"TRUE", "web", "", false}}}},
        {"a release during a pulse ends it: the input keeps TRUE, no FALSE later",
         {{0, pulse(500, "web")}, {100, Change::release(kIn12)}},
         {{100, {"TRUE", "", "", false}}, {600, {"TRUE", "", "", false}}}},
        {"release with restore during a pulse: back to the value before it",
         {{0, pulse(500, "web")}, {100, Change::release(kIn12, true)}},
         {{100, {"FALSE", "", "", false}}, {600, {"FALSE", "", "", false}}}},
        {"restore of a pulse over a force: back to the value before the force",
         {{0, force(true, "console")}, {10, pulse(500, "web")}, {100, Change::release_all(true)}},
         {{100, {"FALSE", "", "", false}}, {600, {"FALSE", "", "", false}}}},
        {"a pulse counts from the time it is given",
         {{50, Change::pulse(kIn12, 100, Holder::scenario(), 0)}},
         {{90, {"TRUE", "scenario", "", true}}, {100, {"FALSE", "", "", false}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        play(c.steps, c.expects);
    }
}

TEST(Holds, APulseSaysWhatItDidAndItsEndSaysNothingAfterALaterForce) {
    Holds holds;
    const auto texts = [&holds] {
        std::vector<std::string> out;
        for (const Note &note : holds.take_notes())
            out.push_back(note.text);
        return out;
    };
    holds.apply(pulse(100, "web"), {1, 0});
    holds.apply(pulse(100, "web"), {2, 50000000});
    EXPECT_EQ(texts(), (std::vector<std::string>{"IN12 forced to TRUE by web"}))
        << "a lengthening is no new force";
    holds.end_pulses({6, 100000000});
    EXPECT_EQ(texts(), (std::vector<std::string>{}));
    holds.end_pulses({8, 150000000});
    EXPECT_EQ(texts(), (std::vector<std::string>{"IN12 forced to FALSE by web",
                                                 "released IN12 (forced by web), keeps FALSE"}));

    holds.apply(pulse(100, "web"), {10, 200000000});
    holds.apply(force(true, "console"), {11, 250000000});
    texts();
    holds.take_effect();
    holds.end_pulses({20, 400000000});
    EXPECT_EQ(texts(), (std::vector<std::string>{}));
    const HoldEffect effect = holds.take_effect();
    EXPECT_TRUE(effect.writes.empty() && !effect.release_needed) << "the library is told nothing";
    EXPECT_EQ(holds.held().forces().at(kIn12).by, Holder::console());
}

TEST(Holds, AFrontEndNamesItselfAndIsShownByThatName) {
    Holds holds;
    holds.apply(Change::force(kIn12, boolean_value(true), Holder("mqtt")), {});
    holds.apply(Change::set(*find_variable("INW0"), RawValue{kWordCode, {7}}, Holder("opcua")), {});
    EXPECT_EQ(holds.held().forces().at(kIn12).by.name(), "mqtt");
    const std::vector<Note> notes = holds.take_notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].text, "IN12 forced to TRUE by mqtt");
    EXPECT_EQ(notes[1].text, "INW0 set to 7 over opcua");
}

} // namespace
