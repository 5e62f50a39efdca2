// The commissioning commands of the console: write once, release with
// restore, the list of forces, triggered capture and stopping and starting
// the PLC in place.
#include "cli/console_commands.h"

namespace korvel1::host {

namespace {

ConsoleCommand of_kind(CommandKind kind) {
    ConsoleCommand c;
    c.kind = kind;
    return c;
}

// A refusal travels as an ordinary command of kind Invalid with the explanation in text, so a
// parser can return it at any point and whatever it had built so far is dropped.
ConsoleCommand refused(std::string explanation) {
    ConsoleCommand c = of_kind(CommandKind::Invalid);
    c.text = std::move(explanation);
    return c;
}

ConsoleCommand parse_write(const std::vector<std::string> &words) {
    if (words.empty()) return refused("usage: write NAME=VALUE [NAME=VALUE ...]");
    ConsoleCommand c = of_kind(CommandKind::Write);
    // All or nothing: one word that does not parse returns the refusal in place of c, so
    // assignments already collected from earlier words never reach the caller.
    for (const std::string &word : words) {
        const ParsedAssignment parsed = parse_assignment(word);
        if (!parsed.ok) return refused(parsed.error + "; nothing was written");
        c.assignments.push_back(parsed.assignment);
    }
    return c;
}

// The words after "release --restore".
ConsoleCommand parse_restore(const std::vector<std::string> &names) {
    if (names.empty()) return refused("usage: release --restore NAME... | release --restore all");
    // The word all is a keyword only when it stands alone. Among other names it goes to
    // parse_variables like any of them.
    if (names.size() == 1 && names[0] == "all") return of_kind(CommandKind::ReleaseAllRestore);
    const ParsedVariables parsed = parse_variables(names);
    if (!parsed.ok) return refused(parsed.error + "; nothing was released");
    ConsoleCommand c = of_kind(CommandKind::ReleaseRestore);
    c.variables = parsed.indices;
    return c;
}

ConsoleCommand parse_capture(const std::vector<std::string> &words) {
    if (words.empty()) return of_kind(CommandKind::CaptureStatus);
    // As with all, off counts only as the single word; followed by anything else it is parsed as
    // part of a capture request.
    if (words.size() == 1 && words[0] == "off") return of_kind(CommandKind::CaptureOff);
    ConsoleCommand c = of_kind(CommandKind::Capture);
    std::string error;
    if (!parse_capture_words(words, c.capture, error))
        return refused(error + "; usage: capture COND --pre TIME --post TIME --vcd FILE");
    return c;
}

ConsoleCommand parse_plc(const std::vector<std::string> &words) {
    if (words.empty()) return of_kind(CommandKind::PlcStatus);
    if (words.size() == 1 && words[0] == "stop") return of_kind(CommandKind::PlcStop);
    if (words.size() == 1 && words[0] == "start") return of_kind(CommandKind::PlcStart);
    return refused("usage: plc stop | plc start | plc");
}

} // namespace

// A verb not matched here, and a release without --restore, falls through to a default-constructed
// command rather than a refusal.
ConsoleCommand parse_commission_command(const std::string &verb,
                                        const std::vector<std::string> &words) {
    if (verb == "write") return parse_write(words);
    // The test for empty words must come first, as it guards both words[0] and begin() + 1. With
    // --restore alone the remaining list is empty and parse_restore answers with its usage.
    if (verb == "release" && !words.empty() && words[0] == "--restore")
        return parse_restore({words.begin() + 1, words.end()});
    if (verb == "forces") {
        if (!words.empty()) return refused("'forces' takes nothing after it");
        return of_kind(CommandKind::Forces);
    }
    if (verb == "capture") return parse_capture(words);
    if (verb == "plc") return parse_plc(words);
    return {};
}

} // namespace korvel1::host
