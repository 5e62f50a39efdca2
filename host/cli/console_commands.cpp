#include "cli/console_commands.h"

namespace korvel1::host {

namespace {

ConsoleCommand invalid(std::string explanation) {
    ConsoleCommand c;
    c.kind = CommandKind::Invalid;
    c.text = std::move(explanation);
    return c;
}

ConsoleCommand with_variables(CommandKind kind, const std::vector<std::string> &words,
                              bool allow_empty, const char *usage) {
    if (words.empty() && !allow_empty) return invalid(std::string("usage: ") + usage);
    const ParsedVariables parsed = parse_variables(words);
    if (!parsed.ok) return invalid(parsed.error);
    ConsoleCommand c;
    c.kind = kind;
    c.variables = parsed.indices;
    return c;
}

ConsoleCommand parse_log(std::string_view rest) {
    ConsoleCommand c;
    c.kind = CommandKind::Log;
    rest = trim(rest);
    if (rest.size() >= 2 && rest[0] >= '0' && rest[0] <= '3' &&
        (rest[1] == ' ' || rest[1] == '\t')) {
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
    if (words.empty() || words[0].starts_with("#")) return {};
    const std::string verb = words[0];
    words.erase(words.begin());
    if (verb == "force") {
        if (words.empty()) return invalid("usage: force NAME=VALUE [NAME=VALUE ...]");
        ConsoleCommand c;
        c.kind = CommandKind::Force;
        for (const std::string &word : words) {
            const ParsedAssignment parsed = parse_assignment(word);
            if (!parsed.ok) return invalid(parsed.error + "; nothing was forced");
            c.assignments.push_back(parsed.assignment);
        }
        return c;
    }
    if (verb == "release") {
        if (words.size() == 1 && words[0] == "all") {
            ConsoleCommand c;
            c.kind = CommandKind::ReleaseAll;
            return c;
        }
        return with_variables(CommandKind::Release, words, false, "release NAME... | release all");
    }
    if (verb == "trace") return with_variables(CommandKind::Trace, words, false, "trace NAME...");
    if (verb == "untrace")
        return with_variables(CommandKind::Untrace, words, false, "untrace NAME...");
    if (verb == "show") return with_variables(CommandKind::Show, words, true, "show [NAME...]");
    if (verb == "log") return parse_log(line.substr(3));
    if (verb == "wait") {
        ConsoleCommand c;
        c.kind = CommandKind::Wait;
        std::string joined;
        for (const std::string &w : words)
            joined += w;
        if (!parse_milliseconds(joined, 1, c.wait_ms) || c.wait_ms > 3600000)
            return invalid("usage: wait DURATION (e.g. wait 500 ms, at most 1 h)");
        return c;
    }
    const struct {
        const char *verb;
        CommandKind kind;
    } kPlain[] = {{"vars", CommandKind::Vars}, {"help", CommandKind::Help},
                  {"?", CommandKind::Help},    {"stop", CommandKind::Stop},
                  {"quit", CommandKind::Stop}, {"exit", CommandKind::Stop}};
    for (const auto &p : kPlain) {
        if (verb == p.verb) {
            if (!words.empty()) return invalid("'" + verb + "' takes nothing after it");
            ConsoleCommand c;
            c.kind = p.kind;
            return c;
        }
    }
    return invalid("unknown command '" + verb + "'; type 'help' for the list");
}

const char *console_help() {
    return "commands:\n"
           "  force NAME=VALUE...   force variables (e.g. force IN08=TRUE TON0.PT=T#1s)\n"
           "  release NAME...       release forced variables; 'release all' releases every one\n"
           "  trace NAME...         add variables to the traced set\n"
           "  untrace NAME...       remove variables from the traced set\n"
           "  show [NAME...]        print current values (all traced ones without names)\n"
           "  log [LEVEL] TEXT      log a message (level 0..3, default 2)\n"
           "  wait DURATION         pause the command input (e.g. wait 500 ms)\n"
           "  vars                  list every variable with its type\n"
           "  help                  this text\n"
           "  stop                  stop the PLC and leave\n";
}

} // namespace korvel1::host
