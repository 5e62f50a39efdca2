// The --config file: its lines read through the option table as the command
// line's words, each refusal naming the file and the line.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli/config_file.h"
#include "cli/options.h"

namespace {

using namespace korvel1::host;

// Replaces the file on each call, so no lines of an earlier case remain. Binary mode keeps "\r\n"
// as written on every platform, and the temporary stream is closed before parse_options opens the
// file.
ParsedOptions parse_with(const std::string &text, const std::vector<std::string> &arguments) {
    std::ofstream("korvel1.conf", std::ios::binary) << text;
    return parse_options(arguments);
}

// One file with each form a line may take: a comment of its own, a comment after a value, an empty
// line, an indent, a tab as separator and a Windows line end. None of these may end up in a value.
TEST(ConfigFile, LinesAreTheOptionsWithoutTheirDashes) {
    const ParsedOptions parsed = parse_with("# the machine in hall 2\n"
                                            "plc-id 4B31   # its identity\n"
                                            "\n"
                                            "  tick-ms\t10\r\n"
                                            "trace STEP1 OUT07\n"
                                            "log-message line 3 started\n"
                                            "modbus 0.0.0.0:502\n"
                                            "modbus-read-only\n"
                                            "realtime 70\n"
                                            "plain\n",
                                            {"run", "--config", "korvel1.conf"});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    const Options &o = parsed.options;
    EXPECT_EQ(o.plc_id, "4B31");
    EXPECT_EQ(o.tick_ms, 10u);
    // The outputs follow the 14 inputs IN00 to IN13, so OUT07 is at 14 + 7 = 21. STEP1 is at 40.
    EXPECT_EQ(o.trace, (std::vector<uint32_t>{40, 7 + 14}));
    // This option takes the rest of its line as one value, spaces included, while trace splits its
    // line into names.
    EXPECT_EQ(o.log_messages, (std::vector<std::string>{"line 3 started"}));
    EXPECT_TRUE(o.modbus);
    // The one value of the modbus line is split at its colon into address and port.
    EXPECT_EQ(o.modbus_settings.address, "0.0.0.0");
    EXPECT_EQ(o.modbus_settings.port, 502);
    EXPECT_TRUE(o.modbus_settings.read_only);
    EXPECT_EQ(o.realtime_priority, 70);
    EXPECT_TRUE(o.plain);
}

// The file's lines stand where --config stands: what follows sets a value
// again, what comes before is set again by the file; lists add up.
TEST(ConfigFile, ItsOptionsStandWhereConfigStands) {
    // The same text serves both orders, so only the place of --config decides whether tick-ms ends
    // as 5 or as 10.
    const std::string text = "tick-ms 10\ntrace STEP1\n";
    const ParsedOptions after =
        parse_with(text, {"run", "--config", "korvel1.conf", "--tick-ms", "5", "--trace", "STEP2"});
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_EQ(after.options.tick_ms, 5u);
    // A list is added to, not replaced: 40 comes from the file and 41 from the command line behind
    // it.
    EXPECT_EQ(after.options.trace, (std::vector<uint32_t>{40, 41}));
    // Also covers the form with an equals sign, which has to act like the two separate words.
    const ParsedOptions before =
        parse_with(text, {"run", "--tick-ms", "5", "--config=korvel1.conf"});
    ASSERT_TRUE(before.ok) << before.error;
    EXPECT_EQ(before.options.tick_ms, 10u);
    // The options read from the file go with the command as given ones do.
    const ParsedOptions vars = parse_with(text, {"vars", "--config", "korvel1.conf"});
    // Here the refusal is about --config itself, which vars does not take, and not about the
    // options in the file.
    EXPECT_FALSE(vars.ok);
    EXPECT_EQ(vars.error, "--config is not an option of vars");
    // An option that needs another one is held to that even when it comes from the file:
    // modbus-clients without modbus is refused.
    const ParsedOptions alone =
        parse_with("modbus-clients 2\n", {"run", "--config", "korvel1.conf"});
    EXPECT_FALSE(alone.ok);
    EXPECT_NE(alone.error.find("go with --modbus"), std::string::npos) << alone.error;
}

TEST(ConfigFile, ABadLineIsRefusedWithTheFileAndItsNumber) {
    const struct {
        const char *text;
        const char *error;
        const char *hint; // "": none
    } cases[] = {
        {"plc-id 4B31\ntick-ms fast\n",
         "korvel1.conf:2: --tick-ms 'fast': expected a whole number 1..60000", ""},
        {"\n# x\ntickms 5\n", "korvel1.conf:3: unknown option 'tickms'", "did you mean 'tick-ms'?"},
        {"--plain\n", "korvel1.conf:1: write the option as 'plain', without the leading dashes",
         ""},
        {"plain yes\n", "korvel1.conf:1: option '--plain' takes no value", ""},
        {"trace STEP1 IN99\n", "korvel1.conf:1: --trace: unknown variable 'IN99'", ""},
        {"trace\n", "korvel1.conf:1: --trace needs at least one variable name", ""},
        {"plc-id\n", "korvel1.conf:1: --plc-id needs a value", ""},
        {"config other.conf\n", "korvel1.conf:1: config cannot be given in a configuration file",
         ""},
        {"help\n", "korvel1.conf:1: help cannot be given in a configuration file", ""},
        {"run\n", "korvel1.conf:1: unknown option 'run'", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedOptions parsed = parse_with(c.text, {"run", "--config", "korvel1.conf"});
        ASSERT_FALSE(parsed.ok);
        // Position 0 means that the error begins with the expected text, file name and line number
        // first; more may follow.
        EXPECT_EQ(parsed.error.find(c.error), 0u) << parsed.error;
        // A row without a hint leaves parsed.hint unchecked.
        if (*c.hint != '\0') {
            EXPECT_EQ(parsed.hint, c.hint);
        }
    }
    const ParsedOptions missing = parse_options({"run", "--config", "missing.conf"});
    ASSERT_FALSE(missing.ok);
    // Compared only up to the colon, so the reason given after it may differ between platforms.
    EXPECT_EQ(missing.error.find("cannot read the configuration file 'missing.conf': "), 0u)
        << missing.error;
}

// A '#' begins a comment only at the start of a word; a value may hold one.
TEST(ConfigFile, ACommentBeginsAtAWordThatStartsWithAHash) {
    // The same vector goes through all three calls. It still holds a word when the comment line is
    // read and has to be empty afterwards, so each call replaces the old words.
    std::vector<std::string> words;
    std::string error;
    ASSERT_TRUE(config_line_words("log-message run#2 of the day # why", words, error));
    // Name and text are joined into one word with an equals sign, so a text with spaces stays one
    // value. The hash inside run#2 is kept, and the space before the comment is dropped.
    EXPECT_EQ(words, (std::vector<std::string>{"--log-message=run#2 of the day"}));
    ASSERT_TRUE(config_line_words("   # only a comment", words, error));
    EXPECT_TRUE(words.empty());
    ASSERT_TRUE(config_line_words("force IN08=TRUE  INW0=7", words, error));
    // Here each value stays a word of its own, and two spaces in a row make no empty word.
    EXPECT_EQ(words, (std::vector<std::string>{"--force", "IN08=TRUE", "INW0=7"}));
}

} // namespace
