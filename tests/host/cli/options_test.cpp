// The command line: what it accepts, and that a bad name or value stops it
// before anything is started or forced.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"
#include "values/catalogue.h"

namespace {

using namespace korvel1::host;

// One long command line carries many options at once, so the test also shows where each one stops
// taking words. --trace and --force accept several words and end at the next word that starts with
// a dash: "--force IN08=TRUE INW0=7 --duration" gives two forces, and --duration is read as an
// option of its own.
TEST(Options, RunOptionsAreResolved) {
    const ParsedOptions parsed = parse_options({"run",     "--plc-id",
                                                "4b31",    "--tick-ms",
                                                "10",      "--trace",
                                                "STEP1",   "ton0.et",
                                                "--force", "IN08=TRUE",
                                                "INW0=7",  "--duration",
                                                "2s",      "--vcd",
                                                "run.vcd", "--csv",
                                                "run.csv", "--log-message",
                                                "hello",   "--log-level",
                                                "3",       "--align-period-ms",
                                                "45",      "--align-phase",
                                                "20",      "--plain"});
    // An ASSERT leaves the test here, with the parser's reason printed, so a refused command line
    // does not also fail every field check below.
    ASSERT_TRUE(parsed.ok) << parsed.error;
    const Options &o = parsed.options;
    EXPECT_EQ(o.command, Command::Run);
    EXPECT_EQ(o.plc_id, "4b31");
    EXPECT_EQ(o.tick_ms, 10u);
    // Names are resolved to catalogue indices during parsing: STEP1 is 40 and ton0.et is 61, which
    // also shows that lower case is accepted. The numbers are tied to the order of the variables,
    // so a change to that order has to be carried over here.
    EXPECT_EQ(o.trace, (std::vector<uint32_t>{40, 61}));
    // The size must be asserted before the next line indexes the second element, which would be
    // out of range if the parser had kept one force.
    ASSERT_EQ(o.forces.size(), 2u);
    // The second force is INW0=7, so index 24 belongs to INW0. Forces keep the order in which they
    // were typed.
    EXPECT_EQ(o.forces[1].index, 24u);
    // The unit suffix is converted while parsing: "2s" is stored as 2000 ms.
    EXPECT_EQ(o.duration_ms, 2000);
    EXPECT_EQ(o.vcd, "run.vcd");
    EXPECT_EQ(o.log_messages, (std::vector<std::string>{"hello"}));
    EXPECT_EQ(o.log_level, 3);
    EXPECT_EQ(o.align.period_ms, 45u);
    EXPECT_EQ(o.align.phase_percent, 20);
    EXPECT_TRUE(o.plain);
    EXPECT_EQ(o.realtime_priority, 0) << "normal scheduling unless asked";
    // The CPU is an optional rather than a number with a default because 0 is itself a CPU that
    // can be asked for.
    EXPECT_FALSE(o.cpu.has_value());
    EXPECT_EQ(parse_options({"console"}).options.command, Command::Console);
    EXPECT_EQ(parse_options({"vars"}).options.command, Command::Vars);
    EXPECT_EQ(parse_options({"--help"}).options.command, Command::Help);
}

// A bare --realtime gives priority 80, and another value has to be joined with "=". The rows also
// pair it with --cpu in both orders, since neither option may disturb the other: "--cpu=2
// --realtime" gives 80 on CPU 2, while "--cpu 0" alone leaves the priority at 0.
TEST(Options, RealtimeTakesItsPriorityOnlyAttached) {
    const struct {
        std::vector<std::string> arguments;
        int priority;
        int cpu; // -1: not pinned
    } cases[] = {
        {{"run", "--realtime"}, 80, -1},
        {{"run", "--realtime=90"}, 90, -1},
        {{"run", "--realtime=1", "--cpu", "3"}, 1, 3},
        {{"run", "--cpu", "0"}, 0, 0},
        {{"run", "--cpu=2", "--realtime"}, 80, 2},
        {{"run", "--tick-ms=5", "--realtime=99"}, 99, -1},
    };
    for (const auto &c : cases) {
        const ParsedOptions parsed = parse_options(c.arguments);
        ASSERT_TRUE(parsed.ok) << parsed.error;
        EXPECT_EQ(parsed.options.realtime_priority, c.priority);
        // Folds "not pinned" into -1 so that one comparison covers both cases and a request for
        // CPU 0 still differs from no request.
        EXPECT_EQ(parsed.options.cpu.has_value() ? static_cast<int>(*parsed.options.cpu) : -1,
                  c.cpu);
    }
    // The priority is never taken from the next word: that is the command's.
    const ParsedOptions before_command = parse_options({"--realtime", "run"});
    // If --realtime took "run" as its priority, this would fail as a bad number or a missing
    // command.
    ASSERT_TRUE(before_command.ok) << before_command.error;
    EXPECT_EQ(before_command.options.command, Command::Run);
    // The "=" form is not special to --realtime: an option that takes its value as a separate word
    // accepts it attached as well.
    EXPECT_EQ(parse_options({"run", "--tick-ms=5"}).options.tick_ms, 5u);
}

// The long durations guard two different limits. 18446744073710 ms is just over 2^64 ns and would
// wrap to about 0.45 ms, ending the run almost at once. 9300000000000 ms is 9.3e18 ns, which fits
// 64 unsigned bits but exceeds the signed maximum of about 9.22e18. The idle timeout of 9300000000
// s is the same amount, given in seconds.
TEST(Options, BadInputIsNamedAndRefused) {
    const struct {
        std::vector<std::string> arguments;
        // A fragment of the message, not the whole of it. Two rows may therefore share one command
        // line to check two parts of the same error, as the first two do for the unknown name and
        // for "nothing was forced".
        const char *error_part;
    } cases[] = {
        {{"run", "--force", "IN08=TRUE", "IN99=TRUE"}, "unknown variable 'IN99'"},
        {{"run", "--force", "IN08=TRUE", "IN99=TRUE"}, "nothing was forced"},
        {{"run", "--force", "TON0.PT=soon"}, "bad TIME value 'soon'"},
        {{"run", "--trace", "STEP9"}, "unknown variable 'STEP9'"},
        {{"run", "--trace"}, "--trace needs"},
        {{"run", "--plc-id", "ABC"}, "pairs of hexadecimal digits"},
        {{"run", "--plc-id", "XY"}, "pairs of hexadecimal digits"},
        {{"run", "--tick-ms", "0"}, "--tick-ms '0'"},
        {{"run", "--duration", "forever"}, "--duration 'forever'"},
        // Beyond what a count of nanoseconds holds: refused, not a stop at once.
        {{"run", "--duration", "18446744073710ms"}, "--duration '18446744073710ms'"},
        {{"run", "--duration", "9300000000000ms"}, "--duration '9300000000000ms'"},
        {{"run", "--modbus", "1502", "--modbus-idle-timeout", "9300000000s"},
         "--modbus-idle-timeout '9300000000s'"},
        {{"run", "--align-phase", "120"}, "--align-phase '120'"},
        {{"run", "--frobnicate"}, "unknown option '--frobnicate'"},
        {{"walk"}, "unknown command 'walk'"},
        {{}, "no command given"},
        {{"run", "--vcd"}, "--vcd needs a value"},
        {{"run", "--realtime=0"}, "--realtime '0': expected a whole number 1..99"},
        {{"run", "--realtime=100"}, "--realtime '100'"},
        {{"run", "--realtime=high"}, "--realtime 'high'"},
        {{"run", "--realtime", "90"}, "unexpected argument '90'"},
        {{"run", "--cpu"}, "--cpu needs a value"},
        {{"run", "--cpu", "-1"}, "--cpu '-1'"},
        {{"run", "--plain=yes"}, "option '--plain' takes no value"},
        {{"run", "--frob=1"}, "unknown option '--frob'"},
        {{"run", "-x"}, "unknown option '-x'"},
        {{"run", "--trace", "NOPE*"}, "no variable matches 'NOPE*'"},
        // Options that go with another are refused where they come alone.
        {{"run", "--pre", "2s", "--vcd", "w.vcd"}, "--pre and --post go with --capture"},
        {{"run", "--capture", "rise STEP1"}, "--capture needs --vcd FILE"},
        {{"run", "--modbus-clients", "2"}, "go with --modbus"},
    };
    for (const auto &c : cases) {
        std::string line;
        for (const auto &a : c.arguments)
            line += a + " ";
        SCOPED_TRACE(line);
        const ParsedOptions parsed = parse_options(c.arguments);
        // EXPECT rather than ASSERT, so one wrongly accepted row does not keep the rows after it
        // from being tried.
        EXPECT_FALSE(parsed.ok);
        EXPECT_NE(parsed.error.find(c.error_part), std::string::npos) << parsed.error;
    }
}

// Help and version take precedence over the command wherever they stand, even after other options:
// "console --tick-ms 5 --version" resolves to Version, so no console would be started.
TEST(Options, HelpAndVersionWorkWithEveryCommand) {
    const struct {
        std::vector<std::string> arguments;
        Command command;
    } cases[] = {
        {{"-h"}, Command::Help},
        {{"--help"}, Command::Help},
        {{"help"}, Command::Help},
        {{"run", "-h"}, Command::Help},
        {{"run", "help"}, Command::Help},
        {{"console", "--help"}, Command::Help},
        {{"vars", "-h"}, Command::Help},
        {{"modbus-map", "--help"}, Command::Help},
        {{"--version"}, Command::Version},
        {{"run", "--version"}, Command::Version},
        {{"console", "--tick-ms", "5", "--version"}, Command::Version},
        {{"-h", "run"}, Command::Help}, // before the command: still help, nothing runs
        {{"--version", "console"}, Command::Version},
    };
    for (const auto &c : cases) {
        // back() needs at least one argument, so a row with an empty list cannot be added to this
        // table.
        SCOPED_TRACE(c.arguments.back());
        const ParsedOptions parsed = parse_options(c.arguments);
        ASSERT_TRUE(parsed.ok) << parsed.error;
        EXPECT_EQ(parsed.options.command, c.command);
    }
    EXPECT_EQ(parse_options({"help"}).options.help_topic, HelpTopic::Options);
    EXPECT_EQ(parse_options({"help", "console"}).options.help_topic, HelpTopic::Console);
    EXPECT_EQ(parse_options({"help", "scenario"}).options.help_topic, HelpTopic::Scenario);
    // The trailing --help must not reset the topic already chosen to the general option list.
    EXPECT_EQ(parse_options({"help", "scenario", "--help"}).options.help_topic,
              HelpTopic::Scenario);
    const std::string usage = usage_text();
    EXPECT_NE(usage.find("exit status:"), std::string::npos);
    EXPECT_NE(usage.find("2  bad input"), std::string::npos);
}

// An option is given to a command that reads it or refused with what the
// command takes: never accepted and ignored.
TEST(Options, AnOptionThatTheCommandDoesNotUseIsRefused) {
    // The option may come before its command, as in "--tick-ms 5 vars", so it can be judged only
    // once the command is known. The last row shows that a request for help outranks the refusal.
    const struct {
        std::vector<std::string> arguments;
        const char *error; // "": accepted
        // A fragment of the hint. An empty string is found in any text, so rows that leave it
        // empty do not check the hint.
        const char *hint;
    } cases[] = {
        {{"vars", "--tick-ms", "5"},
         "--tick-ms is not an option of vars",
         "vars takes --json and --library"},
        {{"vars", "--plc-id", "4B31"}, "--plc-id is not an option of vars", "vars takes"},
        {{"modbus-map", "--library", "x.so"},
         "--library is not an option of modbus-map",
         "modbus-map takes --modbus-map and --json;"},
        {{"modbus-map", "--duration", "1"}, "--duration is not an option of modbus-map", ""},
        {{"help", "--json"}, "--json is not an option of help", "help takes no options"},
        {{"--tick-ms", "5", "vars"}, "--tick-ms is not an option of vars", ""},
        {{"vars", "--json"}, "", ""},
        {{"vars", "--library", "x.so", "--json"}, "", ""},
        {{"modbus-map", "--json"}, "", ""},
        {{"console", "--json", "--tick-ms", "5"}, "", ""},
        {{"run", "--json", "--library", "x.so"}, "", ""},
        {{"vars", "--tick-ms", "5", "--help"}, "", ""}, // help wins
    };
    for (const auto &c : cases) {
        std::string line;
        for (const auto &a : c.arguments)
            line += a + " ";
        SCOPED_TRACE(line);
        const ParsedOptions parsed = parse_options(c.arguments);
        // Rows with an empty error expect success and have no message to compare, so they stop
        // here.
        if (*c.error == '\0') {
            EXPECT_TRUE(parsed.ok) << parsed.error;
            continue;
        }
        ASSERT_FALSE(parsed.ok);
        // The error is compared whole, unlike the hint below, so any change of its wording has to
        // be made in the table too.
        EXPECT_EQ(parsed.error, c.error);
        EXPECT_NE(parsed.hint.find(c.hint), std::string::npos) << parsed.hint;
    }
    // Acceptance alone would not show that the option had an effect, so the resulting field is
    // checked as well.
    EXPECT_TRUE(parse_options({"vars", "--json"}).options.json);
    // The general help has to state the same option list that the refusal gives as its hint.
    EXPECT_NE(std::string(usage_text()).find("vars takes --json and --library.\n"),
              std::string::npos);
}

// Each refusal carries one hint at most: the nearest words when some are
// near, else where help is; an option's own error explains itself.
TEST(Options, EachRefusalHasOneHint) {
    const struct {
        std::vector<std::string> arguments;
        // The start of the hint, so text may follow it. Misspelled words get the nearest name,
        // while "--frobnicate" has no near one and is sent to --help.
        const char *hint; // "": none, the error explains itself
    } cases[] = {
        {{"run", "--durration", "2"}, "did you mean '--duration'?"},
        {{"run", "--sceanrio", "x.scn"}, "did you mean '--scenario'?"},
        {{"run", "-trace", "STEP1"}, "did you mean '--trace'?"},
        {{"rnu"}, "did you mean 'run'?"},
        {{"consle"}, "did you mean 'console'?"},
        {{"walk"}, "the commands: vars, run, console"},
        {{"run", "--frobnicate"}, "see 'korvel1-host --help'"},
        {{"run", "extra"}, "see 'korvel1-host --help'"},
        {{"run", "examples/sequence.scn"}, "did you mean --scenario examples/sequence.scn?"},
        {{"help", "scenario", "console"}, "help takes 'console' or 'scenario'"},
        {{"run", "--trace", "IN88"}, ""},
        {{"run", "--tick-ms", "0"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.back());
        const ParsedOptions parsed = parse_options(c.arguments);
        ASSERT_FALSE(parsed.ok);
        // Position 0 means that the hint begins with the expected text. For an empty expectation
        // find returns 0 whatever the hint holds, which is why the next check is needed.
        EXPECT_EQ(parsed.hint.find(c.hint), 0u) << parsed.hint;
        if (*c.hint == '\0') {
            EXPECT_TRUE(parsed.hint.empty()) << parsed.hint;
        }
        EXPECT_EQ(parsed.error.find("see "), std::string::npos) << "the hint is not in the error";
    }
    // For a variable name the suggestion is part of the error itself, which is why the IN88 row
    // above expects an empty hint.
    EXPECT_NE(parse_options({"run", "--trace", "IN88"}).error.find("did you mean 'IN08'?"),
              std::string::npos);
}

} // namespace
