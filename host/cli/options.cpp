/*
 * Turns the words of the command line into checked Options, or into an error with a hint.
 * parse_options goes through the words once: plain words pick the command or feed it, and option
 * words go through read_option to the handler of their table row, with a configuration file read
 * in place. Only after the last word does it test whether the command reads the options given and
 * whether they go together, because the command may stand after its options. Each refusal is built
 * from fresh Options, so half-read settings do not reach the caller. The usage text comes from the
 * same tables.
 */
#include "cli/options.h"

#include <cctype>
#include <optional>
#include <string_view>

#include "cli/config_file.h"
#include "cli/option_table.h"
#include "values/near_names.h"

namespace korvel1::host {

namespace {

constexpr const char *kHelpHint = "see 'korvel1-host --help'";

// hint: empty for the general one.
ParsedOptions refused(std::string error, std::string hint = kHelpHint) {
    // Starts from a new ParsedOptions instead of the one being filled, so whatever was read before
    // the error is left behind. An empty hint, as near_option gives when nothing is close, becomes
    // the general one.
    ParsedOptions r;
    r.error = std::move(error);
    r.hint = hint.empty() ? kHelpHint : std::move(hint);
    return r;
}

// An option's own error says what it expected (and names the nearest
// variables); a second hint under it would only repeat.
ParsedOptions refused_value(std::string error) {
    ParsedOptions r;
    r.error = std::move(error);
    return r;
}

// The views point at names in the constant table, so they outlive the vector. Unlisted rows such
// as --help are offered too.
std::string near_option(std::string_view word) {
    std::vector<std::string_view> names;
    for (const OptionRow &row : option_table())
        names.emplace_back(row.name);
    return did_you_mean(word, names);
}

std::string near_command(std::string_view word) {
    std::vector<std::string_view> names;
    for (const CommandRow &row : command_table())
        names.emplace_back(row.name);
    return did_you_mean(word, names);
}

// "-x" and "--x...": a word meant as an option ("-1" is a value).
bool looks_like_option(const std::string &word) {
    // Callers ask is_option_word first, so what remains to be caught here is "-x" or a bare "--".
    // A single "-" is too short and passes as a plain word.
    return word.size() > 1 && word[0] == '-' && !std::isdigit(static_cast<unsigned char>(word[1]));
}

// "vars, run, console, help"
std::string command_names() {
    std::string names;
    for (const CommandRow &row : command_table())
        names += (names.empty() ? "" : ", ") + std::string(row.name);
    return names;
}

// "  --tick-ms N             cycle period ...": the syntax in a column (two
// blanks after it when it is wider: help2man, which makes the man page, and
// the bash completion read a row as syntax and help split at two blanks),
// the help's further lines under its first.
void append_help_row(std::string &text, std::string_view syntax, size_t syntax_width,
                     std::string_view help) {
    // Further lines start under the first line's help: two blanks of margin plus the width, so 26
    // columns for a width of 24.
    const std::string indent(2 + syntax_width, ' ');
    text += "  ";
    text += syntax;
    // With a width of 24, "--tick-ms N" has 11 characters and gets 13 blanks. From 22 characters
    // on there are always two, so a wider syntax pushes its help to the right but never touches
    // it.
    text += std::string(syntax.size() + 2 <= syntax_width ? syntax_width - syntax.size() : 2, ' ');
    for (size_t start = 0;;) {
        // On the last line end is npos and the length comes out huge, which substr cuts to what is
        // left. The loop ends before the indent is added, so no blanks trail after the final line
        // break.
        const size_t end = help.find('\n', start);
        text += help.substr(start, end - start);
        text += '\n';
        if (end == std::string_view::npos) break;
        text += indent;
        start = end + 1;
    }
}

// "?" is for a command without a row in the table, such as Version, which is chosen by an option
// only. parse_options returns before it asks for the name in that case.
std::string command_name(Command command) {
    for (const CommandRow &row : command_table())
        if (row.command == command) return row.name;
    return "?";
}

// "--json and --library": the listed options that a command reads.
std::string options_of(Command command) {
    // Leaves out unlisted rows and those for every command, so an empty result means that the
    // command has no options of its own. For vars the rows left are --json and --library.
    std::vector<std::string> names;
    for (const OptionRow &row : option_table())
        if (row.help != nullptr && row.used_by != kEveryCommand &&
            (row.used_by & command_bit(command)) != 0)
            names.emplace_back(row.name);
    std::string text;
    // The last name is joined with " and ", earlier ones with a comma: "a, b and c". The first
    // gets nothing before it, which also covers a list of one.
    for (size_t n = 0; n < names.size(); ++n)
        text += (n == 0 ? "" : n + 1 == names.size() ? " and " : ", ") + names[n];
    return text;
}

// The first option given that the chosen command does not read.
std::optional<ParsedOptions> unused_option(const Options &o,
                                           const std::vector<std::string> &given) {
    // given also holds the options from a configuration file, so a file written for run is refused
    // with vars if it names an option that vars does not read.
    for (const std::string &name : given) {
        const OptionRow *row = find_option(name);
        if (row == nullptr || (row->used_by & command_bit(o.command)) != 0) continue;
        const std::string command = command_name(o.command);
        const std::string taken = options_of(o.command);
        std::string hint = command;
        hint.append(taken.empty() ? " takes no options" : " takes " + taken)
            .append("; see 'korvel1-host --help'");
        return refused(std::string(name).append(" is not an option of ").append(command), hint);
    }
    return std::nullopt;
}

// Built from the tables, so a new row shows up without a change here. The width of 12 for commands
// fits modbus-map, the longest name at 10 characters, with two blanks after it.
std::string make_usage_text() {
    std::string text = "usage: korvel1-host [--library PATH] COMMAND [options]\n"
                       "\n"
                       "commands:\n";
    for (const CommandRow &row : command_table())
        append_help_row(text, row.name, 12, row.help);
    text += "\noptions of run, console and test:\n";
    for (const OptionRow &row : option_table()) {
        if (row.help == nullptr) continue;
        append_help_row(text, option_syntax(row), 24, option_help(row));
    }
    text += "\n";
    // Run and console get no line because the heading above the options already covers them, and a
    // command without options of its own, such as help, is skipped by the empty test.
    for (const CommandRow &row : command_table())
        if (const std::string taken = options_of(row.command);
            !taken.empty() && row.command != Command::Run && row.command != Command::Console)
            text += std::string(row.name) + " takes " + taken + ".\n";
    text += "An option that a command does not use is refused.\n"
            "-h, --help and --version work with every command.\n"
            "\n"
            "exit status:\n"
            "  0  ok (also after Ctrl-C or 'stop')\n"
            "  1  the run failed: an expect did not hold or the scenario did not finish,\n"
            "     the library did not load or start, the retain file is another PLC's,\n"
            "     the Python init file raised, a port could not be served\n"
            "  2  bad input: an unknown command, option or variable, a bad value, a scenario\n"
            "     that does not parse, a file that cannot be read or created\n";
    return text;
}

// Options that go together, checked once every word is read: the first
// that fails refuses the command line.
struct CrossCheck {
    // A plain function pointer, so the checks are lambdas without captures and see nothing but the
    // Options.
    bool (*fails)(const Options &o);
    const char *message;
    bool with_hint; // the general hint under it
};

// Order decides which message a command line with several mistakes gets, since the first failing
// check ends the search. The checks rely on the given flags set by the handlers and on
// virtual_time being set already for test.
constexpr CrossCheck kCrossChecks[] = {
    {[](const Options &o) { return o.modbus_settings_given && !o.modbus; },
     "--modbus-clients and --modbus-idle-timeout go with --modbus", false},
    {[](const Options &o) {
         // The modbus-map command prints a map without serving it, so --modbus-map alone is right
         // there. --modbus-read-only with that command has already been refused by unused_option.
         return o.modbus_shared_given && !o.serves_modbus() && o.command != Command::ModbusMap;
     },
     "--modbus-read-only and --modbus-map go with --modbus or --modbus-rtu", false},
    {[](const Options &o) { return o.modbus_rtu_settings_given && !o.modbus_rtu; },
     "--modbus-unit goes with --modbus-rtu", false},
    {[](const Options &o) { return o.http_settings_given && !o.http; },
     "--http-read-only, --http-token-file, --http-clients and --http-idle-timeout go with --http",
     true},
    {[](const Options &o) { return o.opcua_settings_given && !o.opcua; },
     "--opcua-writes, --opcua-users and --opcua-sessions go with --opcua", true},
    // Writes and other addresses ask for Basic256Sha256 with a user and password.
    {[](const Options &o) {
         return o.opcua && o.opcua_settings.users_file.empty() &&
                (o.opcua_settings.writes || !o.opcua_settings.address.starts_with("127."));
     },
     "--opcua with --opcua-writes or an address other than loopback needs --opcua-users FILE: "
     "its sessions need a user name and password",
     true},
    {[](const Options &o) { return o.capture_window_given && !o.capture; },
     "--pre and --post go with --capture", true},
    {[](const Options &o) { return o.capture && o.vcd.empty() && o.csv.empty(); },
     "--capture needs --vcd FILE or --csv FILE: where the window is written", true},
    {[](const Options &o) { return (o.mqtt_settings_given || o.sparkplug_given) && !o.mqtt; },
     "--sparkplug, --mqtt-password-file, --mqtt-ca, --mqtt-cert, --mqtt-key, --mqtt-writes and "
     "--mqtt-rate go with --mqtt",
     true},
    {[](const Options &o) { return o.mqtt && !o.sparkplug_given; },
     "--mqtt needs --sparkplug GROUP/NODE[/DEVICE]: the edge node's name", true},
    {[](const Options &o) {
         return o.mqtt && !o.mqtt_settings.password_file.empty() && o.mqtt_settings.user.empty();
     },
     "--mqtt-password-file needs a user name: --mqtt USER@HOST", true},
    {[](const Options &o) {
         const MqttSettings &m = o.mqtt_settings;
         return o.mqtt && !m.tls &&
                (!m.ca_file.empty() || !m.cert_file.empty() || !m.key_file.empty());
     },
     "--mqtt-ca, --mqtt-cert and --mqtt-key need a TLS connection: --mqtt mqtts://HOST", true},
    {[](const Options &o) {
         // Two booleans that differ mean that exactly one of the files was named; both or neither
         // pass.
         return o.mqtt && o.mqtt_settings.cert_file.empty() != o.mqtt_settings.key_file.empty();
     },
     "--mqtt-cert and --mqtt-key go together: the client's certificate and its key", true},
    // The test command and virtual time, where cycles follow no clock.
    {[](const Options &o) { return o.command == Command::Test && o.scenario_files.empty(); },
     "test needs at least one scenario file", true},
    {[](const Options &o) { return o.command == Command::Test && !o.scenario.empty(); },
     "test takes its scenario files as arguments: test FILE.scn... (no --scenario)", true},
    {[](const Options &o) {
         // Covers run only. test has its scenario files instead, and a console with --virtual-time
         // is refused earlier as not being its option.
         return o.virtual_time && o.command == Command::Run && o.scenario.empty() && !o.duration_ms;
     },
     "--virtual-time needs --scenario or --duration: it would run for ever", true},
    {[](const Options &o) { return o.virtual_time && o.align.period_ms != 0; },
     "tick alignment needs the real clock: --align-period-ms cannot be used in virtual time", true},
    {[](const Options &o) { return o.virtual_time && (o.modbus || o.http || o.mqtt || o.opcua); },
     "--modbus, --http, --mqtt and --opcua talk to clients in real time: not in virtual time",
     true},
    {[](const Options &o) { return o.virtual_time && (o.realtime_priority != 0 || o.cpu); },
     "--realtime and --cpu do nothing in virtual time", true},
};

// A word where none belongs, with the option it was likely meant for.
ParsedOptions unexpected_argument(const Options &o, const std::string &word) {
    // An empty hint is turned into the general one by refused(). Scenario files given to test do
    // not come here; the hint about .scn is for commands such as run.
    std::string hint;
    if (o.command == Command::Help)
        hint = "help takes 'console' or 'scenario': their command languages";
    else if (word.ends_with(".scn"))
        hint = "did you mean --scenario " + word + "?";
    return refused("unexpected argument '" + word + "'", hint);
}

// One option, named by word (arguments[i - 1]), with the words it takes
// from arguments[i...]; empty when it was read. chose_command: it was -h,
// --help or --version.
std::optional<ParsedOptions> read_option(const std::string &word,
                                         const std::vector<std::string> &arguments, size_t &i,
                                         Options &o, std::vector<std::string> &given,
                                         bool &chose_command) {
    // --option=VALUE gives the value in the same word.
    const size_t equals = word.find('=');
    // Cuts at the first '=' only, so "--log-message=a=b" gives the value "a=b". Without an '=' the
    // position is npos and the whole word is the name.
    const std::string name = word.substr(0, equals);
    std::optional<std::string> attached;
    if (equals != std::string::npos) attached = word.substr(equals + 1);
    const OptionRow *row = find_option(name);
    if (row == nullptr) return refused("unknown option '" + name + "'", near_option(name));
    given.push_back(name);
    // i is passed by reference: the words the handler takes move the caller's loop forward.
    OptionInput input(arguments, i, name, std::move(attached));
    std::string error;
    if (!row->handle(input, o, error)) return refused_value(error);
    // Catches a value given to an option that reads none, as in "--plain=yes". This can only be
    // known after the handler has run, because the handler decides whether it takes the value.
    if (!input.attached_used()) return refused_value("option '" + name + "' takes no value");
    chose_command = input.command_chosen;
    return std::nullopt;
}

// The lines of the --config file, each read as the words of the command
// line where --config stands: a later option sets a value again, a list
// adds to it.
std::optional<ParsedOptions> read_config(Options &o, std::vector<std::string> &given) {
    // Lines go through the same read_option as the command line and share its given list, so the
    // later checks treat both alike. Errors get the file name and line number in front.
    const ConfigFile file = read_config_file(o.config_file);
    if (!file.ok) return refused_value(file.error);
    for (const ConfigLine &line : file.lines) {
        const std::string where = o.config_file + ":" + std::to_string(line.number) + ": ";
        const std::string name = line.words[0].substr(0, line.words[0].find('='));
        const OptionRow *row = find_option(name);
        // Named as the file names them, without the dashes.
        if (row == nullptr) {
            // Takes the two dashes off the first quoted name in the hint, so that it matches how
            // the file spells options.
            std::string hint = near_option(name);
            if (const size_t dashes = hint.find("'--"); dashes != std::string::npos)
                hint.erase(dashes + 1, 2);
            return refused(where + "unknown option '" + name.substr(2) + "'", hint);
        }
        // Help and version choose a command, which a file may not do, and refusing --config keeps
        // one file from reading another.
        if (row->used_by == kEveryCommand || name == "--config")
            return refused_value(where + name.substr(2) +
                                 " cannot be given in a configuration file");
        // Word 0 is the option itself, so its values start at 1. The index counts within this
        // line, which keeps an option from taking words of the next line.
        size_t next = 1;
        bool chose_command = false; // never: help and version are refused above
        if (std::optional<ParsedOptions> refusal =
                read_option(line.words[0], line.words, next, o, given, chose_command)) {
            refusal->error = where + refusal->error;
            return refusal;
        }
        // Words the option did not take are an error: "plain yes" stops here because --plain takes
        // nothing, and "trace A run" because a list ends at a command word.
        if (next < line.words.size())
            return refused_value(where + "unexpected '" + line.words[next] + "'");
    }
    return std::nullopt;
}

// Answers at once, so the words after help are not read and no check on combinations runs.
ParsedOptions help_chosen(Options &o) {
    ParsedOptions r;
    o.command = Command::Help;
    r.options = o;
    r.ok = true;
    return r;
}

} // namespace

ParsedOptions parse_options(const std::vector<std::string> &arguments) {
    ParsedOptions result;
    Options &o = result.options;
    o.arguments = arguments;
    bool command_seen = false;
    std::vector<std::string> given; // the options, as named
    // -h, --help, --version: they win over a command word before or after.
    std::optional<Command> chosen_by_option;
    // There is no step in the loop header: i moves past the word here and past its values inside
    // read_option.
    for (size_t i = 0; i < arguments.size();) {
        const std::string &word = arguments[i++];
        // Has to come before the test for plain words, or "-x" would be taken for a command or a
        // scenario file.
        if (!is_option_word(word) && looks_like_option(word))
            return refused("unknown option '" + word + "'", near_option(word));
        if (!is_option_word(word)) {
            // "korvel1-host run help" asks for help as "run --help" does.
            if (command_seen && word == "help") return help_chosen(o);
            // Accepts one topic only, as help_topic no longer equals Options after the first; a
            // second topic word is an unexpected argument. It also works for "run --help console",
            // where the option has switched the command to help.
            if (command_seen && o.command == Command::Help && o.help_topic == HelpTopic::Options &&
                (word == "console" || word == "scenario")) {
                o.help_topic = word == "console" ? HelpTopic::Console : HelpTopic::Scenario;
                continue;
            }
            // After test every further plain word is a scenario file, whatever its ending; word is
            // checked for "help" before this.
            if (command_seen && o.command == Command::Test) {
                o.scenario_files.push_back(word);
                continue;
            }
            if (command_seen) return unexpected_argument(o, word);
            // The first plain word must be the command, so a stray value before it is reported as
            // an unknown command.
            command_seen = true;
            const CommandRow *command = find_command(word);
            if (command == nullptr)
                return refused("unknown command '" + word + "'",
                               near_command(word).empty() ? "the commands: " + command_names()
                                                          : near_command(word));
            o.command = command->command;
            continue;
        }
        bool chose_command = false;
        if (std::optional<ParsedOptions> refusal =
                read_option(word, arguments, i, o, given, chose_command))
            return *refusal;
        // Kept apart from o.command, which a command word later on overwrites: "--help run" still
        // shows help. Of several such options the last one wins.
        if (chose_command) chosen_by_option = o.command;
        // The file is read right here, not after the loop, so that options after --config override
        // it and options before it are overridden.
        if (word == "--config" || word.starts_with("--config=")) {
            if (std::optional<ParsedOptions> refusal = read_config(o, given)) return *refusal;
        }
    }
    // Returns before the checks below, so --help works even where required options are absent.
    // Words that could not be read have been refused in the loop already.
    if (chosen_by_option) {
        o.command = *chosen_by_option;
        result.ok = true;
        return result;
    }
    if (!command_seen)
        return refused("no command given",
                       "the commands: " + command_names() + "; korvel1-host --help tells more");
    // Runs before the combination checks, so an option foreign to the command is reported as such
    // and not as lacking a partner.
    if (std::optional<ParsedOptions> refusal = unused_option(o, given)) return *refusal;
    // The test command always runs in virtual time.
    if (o.command == Command::Test) o.virtual_time = true;
    for (const CrossCheck &check : kCrossChecks)
        if (check.fails(o))
            return check.with_hint ? refused(check.message) : refused_value(check.message);
    // Copied only now because --vcd and --csv may stand after --capture or be set again by a later
    // option.
    o.capture_settings.vcd_path = o.vcd;
    o.capture_settings.csv_path = o.csv;
    result.ok = true;
    return result;
}

// The text is made on the first call and kept in a static, so the returned pointer stays valid and
// later calls cost nothing.
const char *usage_text() {
    static const std::string text = make_usage_text();
    return text.c_str();
}

} // namespace korvel1::host
