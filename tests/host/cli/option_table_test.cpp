// The option table: every row is reachable, listed in --help with the word it
// takes, and one that needs a word refuses to go without it by naming itself,
// so that a row added later cannot be half done.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cli/option_table.h"
#include "cli/options.h"

namespace {

using namespace korvel1::host;

TEST(OptionTable, EveryRowIsFoundByItsNameAndNamesAreUnique) {
    std::set<std::string> names;
    for (const OptionRow &row : option_table()) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(is_option_word(row.name));
        EXPECT_TRUE(names.insert(row.name).second) << "listed twice";
        EXPECT_EQ(find_option(row.name), &row);
    }
    EXPECT_EQ(find_option("--no-such-option"), nullptr);
    for (const CommandRow &row : command_table())
        EXPECT_EQ(find_command(row.name), &row);
}

TEST(OptionTable, HelpListsEveryListedRowWithItsArgument) {
    const std::string help = usage_text();
    for (const OptionRow &row : option_table()) {
        if (row.help == nullptr) continue;
        SCOPED_TRACE(row.name);
        EXPECT_NE(help.find("  " + option_syntax(row) + " "), std::string::npos) << help;
    }
    for (const CommandRow &row : command_table())
        EXPECT_NE(help.find("  " + std::string(row.name) + " "), std::string::npos) << row.name;
}

// A default is written where its setting is declared; the help only points
// at it, so a row that marks a default without saying where it is (or the
// reverse) would show a wrong or a missing value.
TEST(OptionTable, EveryMarkedDefaultIsFilledInFromTheSettings) {
    size_t marked = 0;
    for (const OptionRow &row : option_table()) {
        SCOPED_TRACE(row.name);
        const bool has_mark = row.help != nullptr &&
                              std::string_view(row.help).find(kDefaultMark) != std::string::npos;
        EXPECT_EQ(has_mark, row.default_text != nullptr);
        if (!has_mark) continue;
        ++marked;
        EXPECT_EQ(option_help(row).find(kDefaultMark), std::string::npos);
        EXPECT_NE(option_help(row).find("default " + row.default_text(Options{})),
                  std::string::npos)
            << option_help(row);
    }
    EXPECT_GE(marked, 9u);
    EXPECT_EQ(std::string(usage_text()).find(kDefaultMark), std::string::npos);
    EXPECT_NE(std::string(usage_text()).find("silent this long (default 60 s)"), std::string::npos);
    EXPECT_NE(std::string(usage_text()).find("(1..99, default 80)"), std::string::npos);
}

TEST(OptionTable, AnOptionThatTakesAWordRefusesToGoWithoutOneAndSaysWhich) {
    for (const OptionRow &row : option_table()) {
        if (*row.argument == '\0' || *row.argument == '[') continue; // none, or optional
        SCOPED_TRACE(row.name);
        for (const auto &arguments : {std::vector<std::string>{"run", row.name},
                                      std::vector<std::string>{"run", row.name, "--plain"}}) {
            const ParsedOptions parsed = parse_options(arguments);
            EXPECT_FALSE(parsed.ok);
            EXPECT_NE(parsed.error.find(row.name), std::string::npos) << parsed.error;
        }
    }
}

} // namespace
