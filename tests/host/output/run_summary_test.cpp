// The closing summary, one structure made into the lines for people and the
// JSON object for machines: every server's counts reach both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/server_counters.h"
#include "output/json_lines.h"
#include "output/run_summary.h"

namespace {

using namespace korvel1::host;
using nlohmann::json;

// One filled summary serves as the common input: served_summary builds it, and each test changes
// its own copy before rendering it as text or, through json_summary, as a parsed object. Within
// each server's group the counts set here differ from one another, so two swapped fields show up
// as a wrong number. The web server's turned-away count is left unset and must appear as 0.
RunSummary served_summary() {
    RunSummary s;
    s.reason = "interrupted";
    s.elapsed_ms = 2500;
    s.fills = 120;
    ModbusCounters modbus;
    modbus.answered = 7;
    modbus.refused = 1;
    modbus.malformed = 2;
    modbus.connections = 3;
    modbus.turned_away = 4;
    modbus.idle_closed = 5;
    WebCounters web;
    web.requests = 11;
    web.refused = 2;
    web.streams = 3;
    web.slow_dropped = 1;
    s.servers = {modbus_counter_group(modbus), web_counter_group(web)};
    return s;
}

// What write_summary printed, parsed.
json json_summary(const RunSummary &summary) {
    // The EXPECT records a failed tmpfile and the return then gives a null json, so the caller's
    // own checks fail instead of a null stream being used.
    std::FILE *file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return {};
    JsonLines(file).write_summary(summary);
    std::rewind(file);
    std::string text;
    // The character stays an int until it is compared, because as a char the byte 0xFF could pass
    // for EOF.
    for (int c; (c = std::fgetc(file)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one line: " << text;
    // With exceptions off, text that does not parse gives a discarded value, for which is_object()
    // is false.
    return json::parse(text, nullptr, false);
}

// The expected text takes the cycle figures from cycle_summary_text itself, so this test fixes
// their place between the first line and the servers but not their wording.
TEST(RunSummary, TheTextHasAServerLineEachAfterTheCycleFigures) {
    RunSummary summary = served_summary();
    summary.scenario.played = true;
    summary.scenario.report = "scenario x.scn: all 2 expects held (4 steps)";
    EXPECT_EQ(summary_text(summary),
              "stopped (interrupted) after 2500 ms, 120 fills\n" +
                  cycle_summary_text(summary.cycles) +
                  "\nmodbus: 7 requests answered, 1 refused, 2 malformed frames dropped; 3 "
                  "clients, 4 turned away, 5 closed for silence"
                  "\nweb: 11 requests, 2 refused; 3 event streams, 1 dropped for reading too "
                  "slowly; 0 connections turned away"
                  "\nscenario x.scn: all 2 expects held (4 steps)");
    // A failed scenario's report is printed on stderr instead.
    summary.scenario.failed = true;
    // With the servers gone and the report held back, the text must end right after the cycle
    // figures, with no newline left over.
    summary.servers.clear();
    EXPECT_EQ(summary_text(summary), "stopped (interrupted) after 2500 ms, 120 fills\n" +
                                         cycle_summary_text(summary.cycles));
}

TEST(RunSummary, TheJsonObjectHasEachServersCountsUnderItsName) {
    const json object = json_summary(served_summary());
    // Stop here if it is no object: operator[] on a const json needs the key to be there, since it
    // cannot insert one.
    ASSERT_TRUE(object.is_object());
    EXPECT_EQ(object["type"], "summary");
    EXPECT_EQ(object["modbus"], json({{"answered", 7},
                                      {"refused", 1},
                                      {"malformed", 2},
                                      {"clients", 3},
                                      {"turned_away", 4},
                                      {"idle_closed", 5}}));
    EXPECT_EQ(object["web"], json({{"requests", 11},
                                   {"refused", 2},
                                   {"streams_opened", 3},
                                   {"slow_streams_dropped", 1},
                                   {"turned_away", 0}}));
    // A server that did not run has no key at all, rather than a group of zeros.
    RunSummary unserved = served_summary();
    unserved.servers.clear();
    const json plain = json_summary(unserved);
    EXPECT_FALSE(plain.contains("modbus"));
    EXPECT_FALSE(plain.contains("web"));
}

TEST(RunSummary, TheJsonObjectHasTheFirstFillsClockReadingWhenThereWasOne) {
    RunSummary summary = served_summary();
    EXPECT_FALSE(json_summary(summary).contains("first_fill_clock_ns")) << "no fill, no field";
    // The reading is far beyond 32 bits and must reach the JSON as the exact integer.
    summary.first_fill_clock_ns = 123456789012345;
    EXPECT_EQ(json_summary(summary)["first_fill_clock_ns"], 123456789012345);
}

// A group's line names only counts it has: none is left unfilled.
TEST(RunSummary, EveryMarkOfAServerLineIsFilled) {
    for (const CounterGroup &group : served_summary().servers) {
        SCOPED_TRACE(group.name);
        const std::string line = counter_line(group);
        // An opening brace left in the line would be a place in the group's text for which no
        // count was found.
        EXPECT_EQ(line.find('{'), std::string::npos) << line;
        EXPECT_TRUE(line.starts_with(group.name + ": ")) << line;
    }
}

} // namespace
