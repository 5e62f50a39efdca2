// The command line of korvel1-host as tables: each option row names the
// option, the word it takes, its line in --help and the handler that reads
// it into Options. Adding an option is one row in option_table.cpp (and its
// field in Options); --help is made from the same rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"

namespace korvel1::host {

// The words after an option, as its handler reads them. Every reader
// returns false with the error set when the words do not fit.
class OptionInput {
  public:
    // attached: the VALUE of a word written --option=VALUE.
    OptionInput(const std::vector<std::string> &arguments, size_t &next, std::string option,
                std::optional<std::string> attached = std::nullopt)
        : args_(arguments), next_(next), option_(std::move(option)),
          attached_(std::move(attached)) {}

    const std::string &option() const { return option_; }
    // The value given as --option=VALUE, if any: an option whose value is
    // optional takes it only in that form.
    bool has_attached() const { return attached_.has_value(); }
    // True once the handler has taken the attached value (or there was none).
    bool attached_used() const { return !attached_.has_value(); }
    // The attached value, else the next word, which must not be an option.
    bool value(std::string &out, std::string &error);
    // The words up to the next option or command (possibly none).
    std::vector<std::string> values();
    // The next word as a whole number in low..high.
    bool number(int64_t low, int64_t high, int64_t &out, std::string &error);

    // Set by --help and --version: a command chosen without a command word.
    bool command_chosen = false;

  private:
    const std::vector<std::string> &args_;
    size_t &next_;
    const std::string option_;
    std::optional<std::string> attached_;
};

// Where a row's help says {default}, --help shows what its default_text
// makes of a default-made Options: each default is written once, where the
// setting is declared.
inline constexpr std::string_view kDefaultMark = "{default}";

// The commands an option is for, a bit each: an option given to another
// command is refused, never ignored.
constexpr unsigned command_bit(Command command) { return 1u << static_cast<unsigned>(command); }
// The commands that run the PLC; test plays scenarios with run's options
// (those that need the real clock it refuses itself, saying why).
inline constexpr unsigned kRunCommands =
    command_bit(Command::Run) | command_bit(Command::Console) | command_bit(Command::Test);
inline constexpr unsigned kEveryCommand = ~0u;

struct OptionRow {
    const char *name;     // "--tick-ms"
    const char *argument; // "N" in the help, "" for none, "[=PRIO]" for an optional value
    const char *help;     // its text in --help (lines after the first indented); null: unlisted
    bool (*handle)(OptionInput &input, Options &options, std::string &error);
    std::string (*default_text)(const Options &defaults) = nullptr; // for {default} in help
    unsigned used_by = kRunCommands; // command_bit()s of the commands that read it
};

// "--tick-ms N", "--realtime[=PRIO]": the option as --help shows it.
std::string option_syntax(const OptionRow &row);
// The row's help with its default filled in.
std::string option_help(const OptionRow &row);

std::span<const OptionRow> option_table();
// The row of an option, or null for an unknown one.
const OptionRow *find_option(std::string_view name);

// The command words, in the order of --help.
struct CommandRow {
    const char *name;
    Command command;
    const char *help;
};

std::span<const CommandRow> command_table();
// The row of a command word, or null for an unknown one.
const CommandRow *find_command(std::string_view word);

bool is_option_word(const std::string &word);
bool is_command_word(const std::string &word);

} // namespace korvel1::host
