/*
 * Turns one line of typed text into a ConsoleCommand and builds the help texts. The verb is
 * offered to parse_commission_command first and then to the verbs handled here; those parse their
 * own words down to variable indices, values and times. A failure at any stage becomes an Invalid
 * command whose text is the explanation, so the caller gets one kind of result and no half-parsed
 * command. The functions here only build that value; carrying it out is left to ConsoleLoop. The
 * help table feeds the help texts and the spelling hints but not the dispatch, so a new verb needs
 * a row there and a branch in parse_console_command.
 */
#include "cli/console_commands.h"

#include <array>

#include "values/catalogue.h"
#include "values/near_names.h"

namespace korvel1::host {

namespace {

// Applies when a pulse names no time. The help row of pulse spells the same 100 ms out as text, so
// the two change together.
constexpr int64_t kDefaultPulseMs = 100;

// Lookups and hints compare verb, while the help prints syntax, so one verb can own several rows.
struct VerbHelp {
    const char *verb;
    const char *syntax;
    const char *meaning;
};

// In the order of the help; the syntax column is 22 characters wide.
constexpr std::array<VerbHelp, 17> kVerbs{{
    {"force", "force NAME=VALUE...", "force variables (e.g. force IN08=TRUE TON0.PT=T#1s)"},
    {"release", "release NAME...", "release forced variables; 'release all' releases every one"},
    {"trace", "trace NAME...", "add variables to the traced set ('trace all', 'trace STEP*')"},
    {"untrace", "untrace NAME...", "remove variables from the traced set"},
    {"pulse", "pulse NAME [for TIME]", "a BOOL TRUE for TIME (default 100 ms), then FALSE again"},
    {"show", "show [NAME...]", "print current values (all traced ones without names)"},
    {"stats", "stats", "the cycle figures: cycles run, seen and lost, period, lateness"},
    {"log", "log [LEVEL] TEXT", "log a message (level 0..3, default 2)"},
    {"wait", "wait DURATION", "pause the command input (e.g. wait 500 ms)"},
    {"vars", "vars", "list every variable with its type"},
    {"write", "write NAME=VALUE...", "set variables for one cycle, without forcing them"},
    {"release", "release --restore NAME...",
     "release, back to the value from before the force ('... all')"},
    {"forces", "forces", "every forced or set variable: value, by whom, since when"},
    {"capture", "capture COND --pre TIME --post TIME --vcd FILE",
     "write the window around the first fill where COND holds\n"
     "                        (NAME=VALUE, NAME!=VALUE, rise NAME, fall NAME); alone: its state;\n"
     "                        'capture off' ends it"},
    {"plc", "plc stop | plc start", "stop the PLC (final cycle, retained saved), start it again"},
    {"help", "help [COMMAND]", "this text, or one command's"},
    {"stop", "stop", "stop the PLC and leave"},
}};

// The meaning starts at column 24: two spaces of indent plus the 22 of the syntax. "  stats" is 7
// characters long and gets 17 spaces. A row already at 24 or beyond gets a single space, as with
// "release --restore NAME...", which is 27 with its indent.
std::string help_row(const VerbHelp &verb) {
    std::string row = std::string("  ") + verb.syntax;
    row.append(row.size() < 24 ? 24 - row.size() : 1, ' ');
    return row + verb.meaning + "\n";
}

// "did you mean 'force'?", else where the list is.
std::string verb_hint(std::string_view verb) {
    std::vector<std::string_view> verbs;
    verbs.reserve(std::size(kVerbs));
    for (const VerbHelp &v : kVerbs)
        verbs.emplace_back(v.verb);
    const std::string near = did_you_mean(verb, verbs);
    return near.empty() ? "type 'help' for the list" : near;
}

// The explanation goes in without "error: ", which ConsoleLoop puts in front when it prints it.
ConsoleCommand invalid(std::string explanation) {
    ConsoleCommand c;
    c.kind = CommandKind::Invalid;
    c.text = std::move(explanation);
    return c;
}

// Shared by the verbs that take a list of names. Both index lists are passed on because release
// treats them differently: a variable given by its own name is reported when it is not forced, one
// that a pattern brought in is not.
ConsoleCommand with_variables(CommandKind kind, const std::vector<std::string> &words,
                              bool allow_empty, const char *usage) {
    // An empty list is a mistake for most verbs; show allows it and then prints what the latest
    // frame holds.
    if (words.empty() && !allow_empty) return invalid(std::string("usage: ") + usage);
    const ParsedVariables parsed = parse_variables(words);
    if (!parsed.ok) return invalid(parsed.error);
    ConsoleCommand c;
    c.kind = kind;
    c.variables = parsed.indices;
    c.named = parsed.named;
    return c;
}

// "pulse IN12", "pulse IN12 for 250 ms", "pulse IN12 1s".
ConsoleCommand parse_pulse(std::vector<std::string> words) {
    const char *usage = "usage: pulse NAME [for TIME], e.g. pulse IN12 for 200 ms";
    if (words.empty()) return invalid(usage);
    const std::string name = words.front();
    words.erase(words.begin());
    // The word "for" may be left out, and "pulse IN12 for" with no time after it keeps the default
    // length.
    if (!words.empty() && words.front() == "for") words.erase(words.begin());
    int64_t ms = kDefaultPulseMs;
    std::string joined;
    // The time may have been split at its blank: "250" and "ms" are joined to "250ms" before
    // parsing.
    for (const std::string &w : words)
        joined += w;
    // The factor 1 makes a bare number count milliseconds, so "pulse IN12 250" lasts 250 ms.
    // Accepted are times above 0 and up to 3600000 ms, which is one hour.
    if (!joined.empty() && (!parse_milliseconds(joined, 1, ms) || ms <= 0 || ms > 3600000))
        return invalid(std::string(usage) + " (at most 1 h)");
    // with_variables would put "usage: " in front of a text that already has it, but the list
    // passed here holds one name, so that branch is not reached.
    ConsoleCommand c = with_variables(CommandKind::Pulse, {name}, false, usage);
    if (c.kind == CommandKind::Invalid) return c;
    // A pattern is accepted as long as it matches exactly one variable.
    if (c.variables.size() != 1)
        return invalid("'pulse' takes one variable; '" + name + "' names " +
                       std::to_string(c.variables.size()));
    // start_pulse builds a BOOL value without looking at the type again, so another type has to be
    // refused here.
    const Variable &v = catalogue()[c.variables[0]];
    if (v.type_code != kBoolCode)
        return invalid("'pulse' needs a BOOL variable; " + v.name + " is " +
                       type_name(v.type_code));
    c.wait_ms = ms;
    return c;
}

// Works on the raw rest of the line, not on the split words, so the blanks inside a message stay
// as they were typed.
ConsoleCommand parse_log(std::string_view rest) {
    ConsoleCommand c;
    c.kind = CommandKind::Log;
    rest = trim(rest);
    // A lone digit first is a level; a longer number ("42 parts done") is text.
    if (rest.size() >= 2 && rest[0] >= '0' && rest[0] <= '9' &&
        (rest[1] == ' ' || rest[1] == '\t')) {
        // A single digit 4 to 9 before a blank is refused, not logged as text: "log 7 parts" gives
        // this error, while "log 42 parts" is a message.
        if (rest[0] > '3')
            return invalid(std::string("log level ") + rest[0] +
                           " is none of 0..3 (0 CRITICAL, 1 WARNING, 2 INFO, 3 DEBUG); nothing "
                           "was logged");
        // "log 1 tank low" gives level 1 and the text "tank low". "log 3" has nothing after the
        // digit, so it logs the text "3" at the default level 2.
        c.level = static_cast<uint8_t>(rest[0] - '0');
        rest = trim(rest.substr(2));
    }
    if (rest.empty()) return invalid("usage: log [LEVEL 0..3] TEXT");
    c.text = std::string(rest);
    return c;
}

} // namespace

ConsoleCommand parse_console_command(std::string_view line) {
    line = trim(line);
    std::vector<std::string> words = split_words(line);
    // The default command has the kind Empty, which ConsoleLoop passes over. A "#" starts a
    // comment only at the beginning of the line.
    if (words.empty() || words[0].starts_with("#")) return {};
    // Copied, because after the erase words[0] is the first argument.
    const std::string verb = words[0];
    words.erase(words.begin());
    // Has to come before the release branch below: "release --restore" belongs to the
    // commissioning commands, and Empty means that the verb was not claimed.
    if (ConsoleCommand c = parse_commission_command(verb, words); c.kind != CommandKind::Empty)
        return c;
    if (verb == "force") {
        if (words.empty()) return invalid("usage: force NAME=VALUE [NAME=VALUE ...]");
        ConsoleCommand c;
        c.kind = CommandKind::Force;
        // The first bad assignment gives up the whole command, the good ones before it included,
        // so a force is requested completely or not at all.
        for (const std::string &word : words) {
            const ParsedAssignment parsed = parse_assignment(word);
            if (!parsed.ok) return invalid(parsed.error + "; nothing was forced");
            c.assignments.push_back(parsed.assignment);
        }
        return c;
    }
    if (verb == "release") {
        // Only "all" standing alone takes this path, which needs no list of indices.
        if (words.size() == 1 && words[0] == "all") {
            ConsoleCommand c;
            c.kind = CommandKind::ReleaseAll;
            return c;
        }
        // Checked ahead of the names, so that an unknown option gets a message of its own and is
        // not looked up as a variable.
        if (!words.empty())
            if (std::string error = unknown_release_option(words[0]); !error.empty())
                return invalid(error + "; nothing was released");
        return with_variables(CommandKind::Release, words, false, "release NAME... | release all");
    }
    if (verb == "trace") return with_variables(CommandKind::Trace, words, false, "trace NAME...");
    if (verb == "untrace")
        return with_variables(CommandKind::Untrace, words, false, "untrace NAME...");
    if (verb == "show") return with_variables(CommandKind::Show, words, true, "show [NAME...]");
    if (verb == "pulse") return parse_pulse(words);
    if (verb == "help" || verb == "?" || verb == "-h" || verb == "--help") {
        ConsoleCommand c;
        c.kind = CommandKind::Help;
        if (words.size() > 1) return invalid("usage: help [COMMAND]");
        // The word is checked here, so ConsoleLoop can print its help without handling an empty
        // answer.
        if (!words.empty() && console_help(words[0]).empty())
            return invalid("no command '" + words[0] + "'; " + verb_hint(words[0]));
        if (!words.empty()) c.text = words[0];
        return c;
    }
    // The line was trimmed above, so the three characters cut off are the verb itself.
    if (verb == "log") return parse_log(line.substr(3));
    if (verb == "wait") {
        ConsoleCommand c;
        c.kind = CommandKind::Wait;
        std::string joined;
        for (const std::string &w : words)
            joined += w;
        // A bare number counts milliseconds as for pulse, but a wait of 0 is not refused by the
        // limits here.
        if (!parse_milliseconds(joined, 1, c.wait_ms) || c.wait_ms > 3600000)
            return invalid("usage: wait DURATION (e.g. wait 500 ms, at most 1 h)");
        return c;
    }
    // Verbs that stand alone. quit and exit are further words for stop and have no row in the
    // help.
    const struct {
        const char *verb;
        CommandKind kind;
    } kPlain[] = {{"vars", CommandKind::Vars},
                  {"stats", CommandKind::Stats},
                  {"stop", CommandKind::Stop},
                  {"quit", CommandKind::Stop},
                  {"exit", CommandKind::Stop}};
    for (const auto &p : kPlain) {
        if (verb == p.verb) {
            if (!words.empty()) return invalid("'" + verb + "' takes nothing after it");
            ConsoleCommand c;
            c.kind = p.kind;
            return c;
        }
    }
    return invalid("unknown command '" + verb + "'; " + verb_hint(verb));
}

const char *console_help() {
    // Built once, on the first call, and kept for the rest of the program, so the pointer returned
    // stays valid for the caller.
    static const std::string text = [] {
        std::string t = "commands:\n";
        for (const VerbHelp &verb : kVerbs)
            t += help_row(verb);
        t += "NAME: a variable, a pattern (STEP*, TON?.Q) or all";
        return t;
    }();
    return text.c_str();
}

std::string console_help(std::string_view verb) {
    for (const VerbHelp &v : kVerbs)
        if (verb == v.verb) {
            // Takes the line end and the two spaces of indent off again, since this row is printed
            // alone and say() ends the line.
            std::string row = help_row(v);
            row.pop_back();
            return row.substr(2);
        }
    return "";
}

// Written by hand, not built from kVerbs, so a new command has to be added here as well.
const char *console_help_short() {
    return "force N=V... | release N...|all | pulse N [for T] | trace/untrace N...\n"
           "write N=V... | forces | capture ... | plc stop|start | show [N...] | stats\n"
           "log [LEVEL] TEXT | wait T | vars | stop | help COMMAND for one\n"
           "N: a name, a pattern (STEP*, TON?.Q) or all";
}

} // namespace korvel1::host
