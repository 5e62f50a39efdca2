// The verb table and what is made from it. Sections: the parsers of the
// verbs, the table, parsing a line, the help texts, completion.
#include "values/action_grammar.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "values/catalogue.h"
#include "values/near_names.h"

namespace korvel1::host {

namespace {

using Words = std::vector<std::string>;

// What a verb's parser gets: the words after the verb, the text after it
// (for log, whose message keeps its own blanks) and where the line is from.
struct VerbInput {
    // Refers to the word list inside parse_action, so it holds for the length of the parse call; a
    // parser that has to take words out copies the list first.
    const Words &words;
    // A view into the caller's line, already trimmed at both ends; a parser that keeps any of it
    // in the Action must copy it into a string.
    std::string_view rest;
    Place place;
};

// Fields a parser does not set keep the defaults of Action: level 2, page 0, duration 0 and empty
// lists.
Action of_kind(ActionKind kind) {
    Action a;
    a.kind = kind;
    return a;
}

// Errors travel as an ordinary Action of kind Invalid, so a caller has to look at kind before it
// uses any other field.
Action refused(std::string explanation) {
    Action a = of_kind(ActionKind::Invalid);
    a.text = std::move(explanation);
    return a;
}

// ---- The parsers of the verbs ----------------------------------------------

// force, write, expect: NAME=VALUE words, all or nothing.
Action with_assignments(ActionKind kind, const char *verb, const Words &words,
                        const char *nothing_done) {
    // Without this test the loop below would not run and an action with no assignments would come
    // back as valid.
    if (words.empty())
        return refused("'" + std::string(verb) + "' needs NAME=VALUE; usage: " + verb +
                       " NAME=VALUE [NAME=VALUE ...]");
    Action a = of_kind(kind);
    // The first bad word ends the line and drops what was collected so far. In "force IN08=TRUE
    // IN09" a refusal of the second word means IN08 is not forced either, which is what
    // nothing_done tells the user.
    for (const std::string &word : words) {
        const ParsedAssignment parsed = parse_assignment(word);
        if (!parsed.ok) return refused(parsed.error + "; " + nothing_done);
        a.assignments.push_back(parsed.assignment);
    }
    return a;
}

// release, trace, untrace, show: names, patterns or all.
Action with_variables(ActionKind kind, const std::string &verb, const Words &words,
                      bool allow_empty, const char *usage, const char *nothing_done = nullptr) {
    if (words.empty() && !allow_empty)
        return refused("'" + verb + "' needs at least one variable name; usage: " + usage);
    // The list can be empty here when allow_empty is set, as parse_show does; the result then
    // stands for a line without names.
    const ParsedVariables parsed = parse_variables(words);
    // The tail about what was not done is optional: the release forms pass one, while trace,
    // untrace, show and pulse leave it null and give the bare error.
    if (!parsed.ok)
        return refused(parsed.error + (nothing_done ? std::string("; ") + nothing_done : ""));
    Action a = of_kind(kind);
    a.variables = parsed.indices;
    a.named = parsed.named;
    return a;
}

// "within 1.5 s": the keyword, then one or two words, taken off the end.
// False when the keyword is not there; error set when its time is bad.
bool take_duration(Words &words, const char *keyword, int64_t &ms, std::string &error) {
    // Everything from the first occurrence of the keyword to the end of the line counts as its
    // time. "CYCLE_ON=TRUE within 1.5 s" is joined to "1.5s" and leaves the single word
    // CYCLE_ON=TRUE, so the keyword part has to come last.
    const auto at = std::find(words.begin(), words.end(), keyword);
    if (at == words.end()) return false;
    std::string text;
    for (auto it = at + 1; it != words.end(); ++it)
        text += *it;
    if (text.empty() || !parse_milliseconds(text, 1, ms))
        error = std::string("'") + keyword + "' needs a duration such as 100 ms or 1.5 s";
    // The words are taken off and true is returned even when the time was bad. The caller must
    // test error; the return value tells just whether the keyword was there.
    words.erase(at, words.end());
    return true;
}

Action parse_force(const VerbInput &in) {
    return with_assignments(ActionKind::Force, "force", in.words, "nothing was forced");
}

Action parse_write(const VerbInput &in) {
    return with_assignments(ActionKind::Write, "write", in.words, "nothing was written");
}

// The window is taken off first, because with_assignments would otherwise try to read "within" and
// its time as NAME=VALUE words. Without the keyword the window stays 0, a check at this time
// alone.
Action parse_expect(const VerbInput &in) {
    Words words = in.words;
    std::string error;
    int64_t within_ms = 0;
    take_duration(words, "within", within_ms, error);
    if (!error.empty()) return refused(error);
    Action a = with_assignments(ActionKind::Expect, "expect", words, "nothing was checked");
    // Set on a refused action too, which does no harm: its kind stays Invalid and its text is
    // untouched.
    a.duration_ms = within_ms;
    return a;
}

// release NAME... | release all | release --restore NAME... | release --restore all
Action parse_release(const VerbInput &in) {
    Words names = in.words;
    // The option counts as the first word after the verb. It is removed before the names are
    // looked at, so that "all" and plain names are handled alike with and without it.
    const bool restore = !names.empty() && names[0] == "--restore";
    if (restore) names.erase(names.begin());
    if (!names.empty())
        if (std::string wrong = unknown_release_option(names[0]); !wrong.empty())
            return refused(wrong + "; nothing was released");
    // "all" standing alone becomes a kind of its own with an empty variables list. "release
    // --restore all" leaves the one word "all" here and gives ReleaseAllRestore; "all" next to
    // other names goes on to parse_variables.
    if (names.size() == 1 && names[0] == "all")
        return of_kind(restore ? ActionKind::ReleaseAllRestore : ActionKind::ReleaseAll);
    if (restore)
        return with_variables(ActionKind::ReleaseRestore, "release --restore", names, false,
                              "release --restore NAME... | release --restore all",
                              "nothing was released");
    return with_variables(ActionKind::Release, "release", names, false,
                          "release NAME... | release all");
}

Action parse_trace(const VerbInput &in) {
    return with_variables(ActionKind::Trace, "trace", in.words, false, "trace NAME...");
}

Action parse_untrace(const VerbInput &in) {
    return with_variables(ActionKind::Untrace, "untrace", in.words, false, "untrace NAME...");
}

// The one verb here that passes allow_empty: a bare "show" is valid and leaves variables to
// whatever parse_variables makes of no words.
Action parse_show(const VerbInput &in) {
    return with_variables(ActionKind::Show, "show", in.words, true, "show [NAME...]");
}

// Helps parse_pulse choose its message. A pattern counts by its form alone, whether or not it
// matches a variable.
bool names_variables(const std::string &word) {
    return is_name_pattern(word) || find_variable(word).has_value();
}

// "pulse IN12", "pulse IN12 for 250 ms", "pulse IN12 1s": the length is
// optional in both places and kDefaultPulseMs without one, so a scenario's
// timing stays the same from run to run.
Action parse_pulse(const VerbInput &in) {
    const char *usage = "usage: pulse NAME [for TIME], e.g. pulse IN12 for 200 ms";
    if (in.words.empty()) return refused(usage);
    const std::string &name = in.words.front();
    // Everything after the name is the length. "pulse IN12 for 250 ms" gives for, 250, ms; with
    // "for" removed the rest joins to "250ms", the same text as when it is typed without blanks.
    Words length(in.words.begin() + 1, in.words.end());
    const bool with_for = !length.empty() && length.front() == "for";
    if (with_for) length.erase(length.begin());
    // A "for" with nothing after it must be caught here: joined would be empty below and the pulse
    // would quietly get the default length.
    if (with_for && length.empty())
        return refused("'for' needs a duration such as 100 ms or 1.5 s; " + std::string(usage));
    // Stays in force when no length was given, as the parsing below is skipped for an empty
    // joined.
    int64_t ms = kDefaultPulseMs;
    std::string joined;
    for (const std::string &w : length)
        joined += w;
    if (!joined.empty() && (!parse_milliseconds(joined, 1, ms) || ms <= 0)) {
        // In "pulse IN12 IN13" the second word is no time but does name a variable, so the user is
        // told about the one-variable limit instead of the form of a duration. length cannot be
        // empty here, since joined is not.
        if (!with_for && names_variables(length.front()))
            return refused("'pulse' takes one variable: pulse NAME [for TIME]");
        return refused(std::string(usage) + " (a length of at least 1 ms)");
    }
    Action a = with_variables(ActionKind::Pulse, "pulse", {name}, false, usage);
    // An unknown name was already explained by with_variables. Going on would replace that
    // explanation with the one about the count.
    if (a.kind == ActionKind::Invalid) return a;
    // A pattern is accepted as long as it matches exactly one variable. The check also makes the
    // access to variables[0] below valid.
    if (a.variables.size() != 1)
        return refused("'pulse' takes one variable; '" + name + "' names " +
                       std::to_string(a.variables.size()));
    const Variable &v = catalogue()[a.variables[0]];
    if (v.type_code != kBoolCode)
        return refused("'pulse' needs a BOOL variable; " + v.name + " is " +
                       type_name(v.type_code));
    a.duration_ms = ms;
    return a;
}

Action parse_log(const VerbInput &in) {
    Action a = of_kind(ActionKind::Log);
    // After a level the text loses two characters and any blanks that follow: "1  Door open" gives
    // level 1 and "Door open". "42 parts" has no blank after its first digit and stays text at
    // level 2, and so does a lone "5", which is too short to be a level with a message.
    std::string_view rest = in.rest;
    // A lone digit first is a level; a longer number ("42 parts done") is text.
    if (rest.size() >= 2 && rest[0] >= '0' && rest[0] <= '9' &&
        (rest[1] == ' ' || rest[1] == '\t')) {
        // Digits 4 to 9 are refused, not taken as text, so a message such as "5 parts done" is
        // rejected with the list of levels.
        if (rest[0] > '3')
            return refused(std::string("log level ") + rest[0] +
                           " is none of 0..3 (0 CRITICAL, 1 WARNING, 2 INFO, 3 DEBUG); nothing "
                           "was logged");
        a.level = static_cast<uint8_t>(rest[0] - '0');
        rest = trim(rest.substr(2));
    }
    // A bare "log" ends here, as its rest is empty.
    if (rest.empty()) return refused("'log' needs a message text; usage: log [LEVEL 0..3] TEXT");
    a.text = std::string(rest);
    return a;
}

Action parse_wait(const VerbInput &in) {
    Action a = of_kind(ActionKind::Wait);
    std::string joined;
    for (const std::string &w : in.words)
        joined += w;
    // The words were joined without blanks, so "wait 500 ms" and "wait 500ms" read the same. The
    // limit is 3600000 ms, which is 1 h; exactly that much is still accepted.
    if (!parse_milliseconds(joined, 1, a.duration_ms) || a.duration_ms > 3600000)
        return refused("usage: wait DURATION (e.g. wait 500 ms, at most 1 h)");
    return a;
}

Action parse_capture(const VerbInput &in) {
    const bool alone = in.words.empty(), off = in.words.size() == 1 && in.words[0] == "off";
    // Only the prompt has a state to show or a capture to switch off. In a scenario a bare
    // "capture" falls through to parse_capture_words and "off" gets its own refusal below.
    if ((alone || off) && in.place == Place::Prompt)
        return of_kind(alone ? ActionKind::CaptureStatus : ActionKind::CaptureOff);
    if (off)
        return refused("'capture off' works at the console's prompt only: a scenario's capture "
                       "ends with its window");
    Action a = of_kind(ActionKind::Capture);
    std::string error;
    // Fills a.capture in place; on failure the half-filled action is dropped and error goes into
    // the explanation together with the full syntax.
    if (!parse_capture_words(in.words, a.capture, error))
        return refused("'capture': " + error +
                       "; usage: capture COND --pre TIME --post TIME --vcd FILE [--csv FILE], e.g. "
                       "capture "
                       "rise STEP5 --pre 500ms --post 1s --vcd s5.vcd");
    return a;
}

Action parse_plc(const VerbInput &in) {
    const Words &w = in.words;
    // The bare verb asks for the state. Extra words are refused, so "plc stop now" does not stop
    // anything.
    if (w.empty()) return of_kind(ActionKind::PlcStatus);
    if (w.size() == 1 && w[0] == "stop") return of_kind(ActionKind::PlcStop);
    if (w.size() == 1 && w[0] == "start") return of_kind(ActionKind::PlcStart);
    return refused("usage: plc stop | plc start | plc");
}

// page N: hold the live view's table at a page; page auto: let it turn.
Action parse_page(const VerbInput &in) {
    const Words &w = in.words;
    // page is 0 from the start, which means that the pages turn; "page auto" can therefore return
    // the action as it is.
    Action a = of_kind(ActionKind::Page);
    if (w.size() == 1 && w[0] == "auto") return a;
    int page = 0;
    // Null without a word; the size test in the condition below comes first, so it is not used
    // then.
    const char *end = w.empty() ? nullptr : w[0].data() + w[0].size();
    // The number must fill the whole word: for "3x" from_chars stops at the x and ptr differs from
    // end. A number too large for int leaves page at 0, so the lower bound refuses it as well.
    if (w.size() == 1 && std::from_chars(w[0].data(), end, page).ptr == end && page >= 1 &&
        page <= 9999) {
        a.page = page;
        return a;
    }
    return refused("usage: page N (hold the table at page N) | page auto (turn every 3 s)");
}

// Declared ahead because the table needs its address, while its body needs find_verb, which reads
// the table.
Action parse_help(const VerbInput &in);

// stats, vars, forces, stop: the verb alone.
Action alone(ActionKind kind, const char *verb, const VerbInput &in) {
    // Words after such a verb are refused, not ignored, so that a line like "stop IN12" does not
    // end the run by mistake.
    if (!in.words.empty()) return refused("'" + std::string(verb) + "' takes nothing after it");
    return of_kind(kind);
}

Action parse_stats(const VerbInput &in) { return alone(ActionKind::Stats, "stats", in); }
Action parse_vars(const VerbInput &in) { return alone(ActionKind::Vars, "vars", in); }
Action parse_forces(const VerbInput &in) { return alone(ActionKind::Forces, "forces", in); }
Action parse_stop(const VerbInput &in) { return alone(ActionKind::Stop, "stop", in); }

// ---- The table --------------------------------------------------------------

enum Where : uint8_t { kPrompt = 1, kScenario = 2, kBoth = 3 };

// What Tab offers after the verb: variable names, or NAME= for an assignment.
enum class Completes : uint8_t { Nothing, Names, Assignments };

// One form of a verb. Parsing reads name, aliases, where, why_not and parse; the help texts read
// syntax, help and brief; completion reads name, keywords and completes.
struct VerbRow {
    // Not unique: a further form repeats the name of its verb, and verb_help and complete_action
    // gather the forms by equal names.
    const char *name;
    const char *aliases; // further words for the same verb, blank-separated
    // Up to 21 characters leave room for the help on the same line; from 22 on help_row puts the
    // help on the next line.
    const char *syntax;
    const char *help;  // one line; a '\n' starts a further one
    const char *brief; // in the short help; "" for none
    // A mask of Where bits, tested through allowed().
    uint8_t where;
    // Shown after "works in ... only:" and in the lists of refused verbs, so it reads as a reason.
    // It stays empty for a verb that is allowed in both places.
    const char *why_not; // why it is refused in the other place
    // Null: a further form of the verb in the row before (its help only).
    Action (*parse)(const VerbInput &);
    const char *keywords; // offered by Tab after the verb, blank-separated
    Completes completes;
};

// In the order of the help; the syntax column is 22 characters wide.
constexpr VerbRow kVerbs[] = {
    {"force", "", "force NAME=VALUE...", "force variables (e.g. force IN08=TRUE TON0.PT=T#1s)",
     "force N=V...", kBoth, "", parse_force, "", Completes::Assignments},
    {"release", "", "release NAME...", "release forced variables; 'release all' releases every one",
     "release [--restore] N...|all", kBoth, "", parse_release, "all --restore", Completes::Names},
    {"release", "", "release --restore NAME...",
     "release, back to the value from before the force ('... all')", "", kBoth, "", nullptr, "",
     Completes::Names},
    {"write", "", "write NAME=VALUE...", "set variables for one cycle, without forcing them",
     "write N=V...", kBoth, "", parse_write, "", Completes::Assignments},
    {"pulse", "", "pulse NAME [for TIME]",
     "a BOOL TRUE for TIME (default 100 ms), then FALSE again", "pulse N [for T]", kBoth, "",
     parse_pulse, "for", Completes::Names},
    {"trace", "", "trace NAME...", "add variables to the traced set ('trace all', 'trace STEP*')",
     "trace N...", kBoth, "", parse_trace, "all", Completes::Names},
    {"untrace", "", "untrace NAME...", "remove variables from the traced set", "untrace N...",
     kBoth, "", parse_untrace, "all", Completes::Names},
    {"expect", "", "expect NAME=VALUE... [within TIME]",
     "check values at this time, or until TIME has passed; one that\n"
     "does not hold fails the run",
     "", kScenario, "an expect checks a scenario's timeline; 'show NAME...' prints the values now",
     parse_expect, "within", Completes::Assignments},
    {"show", "", "show [NAME...]", "print current values (all traced ones without names)",
     "show [N...]", kPrompt,
     "a scenario's run prints every change of what it traces ('trace NAME...')", parse_show, "all",
     Completes::Names},
    {"stats", "", "stats", "the cycle figures: cycles run, seen and lost, period, lateness",
     "stats", kPrompt, "the run's summary at its end has the cycle figures", parse_stats, "",
     Completes::Nothing},
    {"log", "", "log [LEVEL] TEXT", "log a message (level 0..3, default 2)", "log [LEVEL] TEXT",
     kBoth, "", parse_log, "", Completes::Nothing},
    {"wait", "", "wait DURATION", "pause the command input (e.g. wait 500 ms)", "wait T", kPrompt,
     "each line of a scenario has its own time ('at +500 ms: ...')", parse_wait, "",
     Completes::Nothing},
    {"vars", "", "vars", "list every variable with its type", "vars", kPrompt,
     "'korvel1-host vars' lists the variables", parse_vars, "", Completes::Nothing},
    {"forces", "", "forces", "every forced or set variable: value, by whom, since when", "forces",
     kPrompt, "a scenario's run prints every force as it is applied", parse_forces, "",
     Completes::Nothing},
    {"capture", "", "capture COND --pre TIME --post TIME --vcd FILE [--csv FILE]",
     "write the window around the first fill where COND holds\n"
     "(NAME=VALUE, NAME!=VALUE, rise NAME, fall NAME, joined by and / or)",
     "capture ...", kBoth, "", parse_capture, "rise fall and or off --pre --post --vcd --csv",
     Completes::Names},
    {"capture", "", "capture [off]", "alone: its state; 'capture off' ends it", "", kPrompt,
     "a scenario's capture ends with its window", nullptr, "", Completes::Nothing},
    {"plc", "", "plc stop | plc start",
     "stop the PLC (final cycle, retained saved), start it again", "plc stop|start", kPrompt,
     "a scenario plays against a running PLC; 'stop' ends the run", parse_plc, "stop start",
     Completes::Nothing},
    {"page", "", "page N | page auto",
     "hold the table at page N (PgUp/PgDn turn it), or let the pages turn", "page N|auto", kPrompt,
     "a scenario's run shows no pages", parse_page, "auto", Completes::Nothing},
    {"help", "? -h --help", "help [COMMAND]", "this text, or one command's", "help [COMMAND]",
     kPrompt, "'korvel1-host help scenario' prints this language", parse_help, "",
     Completes::Nothing},
    {"stop", "quit exit", "stop", "stop the PLC and leave (in a scenario: end the run)", "stop",
     kBoth, "", parse_stop, "", Completes::Nothing},
};

constexpr const char *kNameNote = "NAME: a variable, a pattern (STEP*, TON?.Q) or all";

uint8_t bit(Place place) { return place == Place::Prompt ? kPrompt : kScenario; }

bool allowed(const VerbRow &row, Place place) { return (row.where & bit(place)) != 0; }

// Compares whole words of the list, so "h" does not match "-h", and an empty list matches nothing.
bool has_word(const char *list, std::string_view word) {
    for (const std::string &w : split_words(list))
        if (w == word) return true;
    return false;
}

// The row that parses a verb or one of its aliases; null for none.
const VerbRow *find_verb(std::string_view word) {
    // Rows without a parser are skipped, so a caller may call parse on the result unchecked. The
    // match is exact, upper and lower case included.
    for (const VerbRow &row : kVerbs)
        if (row.parse && (word == row.name || has_word(row.aliases, word))) return &row;
    return nullptr;
}

// The views point at the string literals of the table and so outlive the returned vector.
std::vector<std::string_view> verb_names() {
    std::vector<std::string_view> names;
    for (const VerbRow &row : kVerbs)
        if (row.parse) names.emplace_back(row.name);
    return names;
}

// "did you mean 'force'?" among every verb: a verb of the other place is
// then refused with its reason, which teaches more than no hint.
std::string verb_hint(std::string_view verb) { return did_you_mean(verb, verb_names()); }

std::string unknown_verb(const std::string &verb, Place place) {
    const std::string hint = verb_hint(verb);
    if (place == Place::Prompt)
        return "unknown command '" + verb + "'; " +
               (hint.empty() ? "type 'help' for the list" : hint);
    // A near name is more use than the list, so the list comes only when there is no hint:
    // "(force, release, write, pulse, ...)", in the order of the table.
    if (!hint.empty()) return "unknown action '" + verb + "'; " + hint;
    std::string list;
    for (const VerbRow &row : kVerbs)
        if (row.parse && allowed(row, Place::Scenario))
            list += (list.empty() ? "" : ", ") + std::string(row.name);
    return "unknown action '" + verb + "' (" + list + ")";
}

// place is where the line was typed, so the text names the other one.
std::string not_here(const VerbRow &row, Place place) {
    return "'" + std::string(row.name) + "' works " +
           (place == Place::Prompt ? "in scenario files only: "
                                   : "at the console's prompt only: ") +
           row.why_not;
}

Action parse_help(const VerbInput &in) {
    if (in.words.size() > 1) return refused("usage: help [COMMAND]");
    Action a = of_kind(ActionKind::Help);
    if (in.words.empty()) return a;
    // The place is not considered: "help expect" is accepted at the prompt although expect itself
    // is refused there.
    if (!find_verb(in.words[0]))
        return refused(
            "no command '" + in.words[0] + "'; " +
            (verb_hint(in.words[0]).empty() ? "type 'help' for the list" : verb_hint(in.words[0])));
    // Keeps the word as typed, which may be an alias such as "quit"; verb_help looks it up again
    // and finds the verb's row.
    a.text = in.words[0];
    return a;
}

// ---- The help texts ---------------------------------------------------------

// "  pulse NAME [for TIME] a BOOL TRUE ...": the syntax in a column of 22;
// a longer syntax has its help on the lines under it.
std::string help_row(const VerbRow &row) {
    const std::string indent(24, ' ');
    std::string text = std::string("  ") + row.syntax;
    // With the two leading blanks, "pulse NAME [for TIME]" is 23 characters long and gets one
    // blank up to column 24. "release --restore NAME..." is 27 long, so its help starts on a new
    // line at that same column.
    text += text.size() < 24 ? std::string(24 - text.size(), ' ') : "\n" + indent;
    for (const char *c = row.help; *c; ++c)
        text += *c == '\n' ? "\n" + indent : std::string(1, *c);
    return text + "\n";
}

std::string rows_of(Place place) {
    std::string text;
    for (const VerbRow &row : kVerbs)
        if (allowed(row, place)) text += help_row(row);
    return text;
}

// "  expect  an expect checks ...": the verbs refused in a place and why.
std::string refused_rows(Place place) {
    std::string text;
    for (const VerbRow &row : kVerbs) {
        // Further forms are left out, so a verb appears once with its own reason. "capture [off]"
        // is not allowed in scenarios but has no parser, and capture is not listed as refused
        // there.
        if (!row.parse || allowed(row, place)) continue;
        std::string line = std::string("  ") + row.name;
        // Reasons start in column 10: "  expect" is 8 long and gets two blanks. A name that
        // reaches the column still gets one blank.
        line.append(line.size() < 10 ? 10 - line.size() : 1, ' ');
        text += line + row.why_not + "\n";
    }
    return text;
}

const char *kPromptExample = "  force IN13=TRUE IN08=TRUE\n"
                             "  pulse IN12 for 200 ms\n"
                             "  show STEP1 CYCLE_ON\n"
                             "  release all\n"
                             "  stop\n";

const char *kScenarioExample = "  # automatic mode, then a start pulse\n"
                               "  at 0 ms: force IN13=TRUE IN08=TRUE IN09=TRUE\n"
                               "  at 500 ms: pulse IN12\n"
                               "  at +0 ms: expect CYCLE_ON=TRUE within 500 ms\n"
                               "  at 2 s: release all\n"
                               "  at 2500 ms: stop\n";

} // namespace

// Finds the row of the first word, checks the place and hands the rest to the row's parser.
// Problems come back as an Invalid action with its explanation.
Action parse_action(std::string_view text, Place place) {
    text = trim(text);
    Words words = split_words(text);
    // The default Action has kind Empty. "#" is looked for at the start of the line only; further
    // on it is an ordinary character.
    if (words.empty() || words[0].starts_with("#")) return {};
    // A copy, because the erase below moves the next word into words[0] while the verb's length is
    // still needed after it.
    const std::string verb = words[0];
    const VerbRow *row = find_verb(verb);
    if (!row) return refused(unknown_verb(verb, place));
    if (!allowed(*row, place)) return refused(not_here(*row, place));
    words.erase(words.begin());
    // text was trimmed, so the verb starts at 0 and cutting off its length leaves what follows.
    // "log 1 a  b" gives the rest "1 a  b" with its double blank, which the split words no longer
    // have.
    return row->parse({words, trim(text.substr(verb.size())), place});
}

const std::string &prompt_help() {
    // Built at the first call and kept, since the table cannot change; the returned reference
    // stays valid until the program ends.
    static const std::string text = [] {
        std::string elsewhere;
        for (const VerbRow &row : kVerbs)
            if (row.parse && !allowed(row, Place::Prompt))
                elsewhere += (elsewhere.empty() ? "" : ", ") + std::string(row.name);
        return "commands:\n" + rows_of(Place::Prompt) + kNameNote +
               "\nin scenario files only: " + elsewhere +
               " ('korvel1-host help scenario' tells more)";
    }();
    return text;
}

const std::string &prompt_help_short() {
    static const std::string text = [] {
        std::string all, line;
        for (const VerbRow &row : kVerbs) {
            // An empty brief keeps a row out, as with the further forms, whose verb's brief
            // already covers them.
            if (!*row.brief || !allowed(row, Place::Prompt)) continue;
            const std::string piece = line.empty() ? row.brief : std::string(" | ") + row.brief;
            // piece includes the separator, so a line of exactly 80 characters is still kept. When
            // it would grow longer, the line is closed and the next one starts with the bare
            // brief.
            if (line.size() + piece.size() > 80) {
                all += line + "\n";
                line = row.brief;
            } else {
                line += piece;
            }
        }
        // The loop closes a line only when the next piece does not fit, so the last line is still
        // pending here.
        return all + line + "\nN: a name, a pattern (STEP*, TON?.Q) or all";
    }();
    return text;
}

std::string grammar_help(Place place) {
    if (place == Place::Prompt)
        return "korvel1-host console reads one command a line, from stdin or the live view's\n"
               "prompt (Tab completes commands and names there).\ncommands:\n" +
               rows_of(Place::Prompt) + kNameNote + "\nnot at the prompt:\n" +
               refused_rows(Place::Prompt) + "example:\n" + kPromptExample;
    return std::string("a scenario file (run --scenario FILE) holds one action a line:\n"
                       "  at TIME: ACTION         TIME since the run began: 500, 500 ms, 1.5 s;\n"
                       "                          at +TIME: after the line before\n"
                       "  # comment               lines of the same time take effect in file "
                       "order\n"
                       "actions:\n") +
           rows_of(Place::Scenario) + kNameNote + "\nnot in scenario files:\n" +
           refused_rows(Place::Scenario) + "example:\n" + kScenarioExample;
}

std::string verb_help(std::string_view verb) {
    const VerbRow *found = find_verb(verb);
    if (!found) return "";
    std::string text;
    for (const VerbRow &row : kVerbs) {
        // Compares with the name of the row found, not with the word given: "quit" shows the row
        // of stop, and "release" shows both of its forms.
        if (std::string_view(row.name) != found->name) continue;
        // Takes off the two leading blanks and then the final newline, because the forms are
        // joined by newlines here and the text ends without one.
        std::string one = help_row(row).substr(2);
        one.pop_back();
        if (row.where == kScenario)
            one += "\n  (in scenario files only: " + std::string(row.why_not) + ")";
        text += (text.empty() ? "" : "\n") + one;
    }
    return text;
}

namespace {

bool starts_with_folded(std::string_view text, std::string_view start) {
    // The length has to be tested first, as std::equal reads as many characters of text as start
    // has. An empty start matches everything, so Tab on an empty word offers the full choice.
    return text.size() >= start.size() &&
           std::equal(start.begin(), start.end(), text.begin(), [](char a, char b) {
               // The cast matters for bytes above 127: toupper is undefined for a negative char.
               return std::toupper(static_cast<unsigned char>(a)) ==
                      std::toupper(static_cast<unsigned char>(b));
           });
}

// After "NAME=" of a BOOL: its two values.
std::vector<std::string> values_of(std::string_view name, std::string_view word) {
    const auto index = find_variable(name);
    // Unknown names and variables of other types get no suggestions, as there is no short list of
    // values to offer.
    if (!index || catalogue()[*index].type_code != kBoolCode) return {};
    std::vector<std::string> out;
    // "t" gives TRUE and an empty word gives both. They are listed in sorted order because
    // complete_action returns them without sorting.
    for (const char *value : {"FALSE", "TRUE"})
        if (starts_with_folded(value, word)) out.emplace_back(value);
    return out;
}

} // namespace

std::vector<std::string> complete_action(std::string_view before, std::string_view word) {
    const Words prior = split_words(before);
    std::vector<std::string> out;
    if (prior.empty()) {
        // Offers the verbs themselves, not their aliases, and leaves out those the prompt would
        // refuse.
        for (const VerbRow &row : kVerbs)
            if (row.parse && allowed(row, Place::Prompt) && starts_with_folded(row.name, word))
                out.emplace_back(row.name);
    } else if (const VerbRow *row = find_verb(prior[0]); row && allowed(*row, Place::Prompt)) {
        // A word broken at "=" (the editor's habit) or typed whole: a value.
        if (!before.empty() && before.back() == '=') {
            // For "force IN08=" before the word "T" the last prior word is "IN08="; without its
            // "=" it is the name to look up. The result is just "TRUE", since the name already
            // stands in the line.
            const std::string &last = prior.back();
            return values_of(std::string_view(last).substr(0, last.size() - 1), word);
        }
        if (const size_t equals = word.find('='); equals != std::string_view::npos) {
            // Here the word holds the name as well: "IN08=t" gives "IN08=TRUE", with the part up
            // to "=" put back because the whole word gets replaced.
            for (std::string &value : values_of(word.substr(0, equals), word.substr(equals + 1)))
                out.push_back(std::string(word.substr(0, equals + 1)) + value);
            return out;
        }
        // Walks through all forms of the verb, so the keywords of each are offered, whichever
        // form's row was found by find_verb.
        for (const VerbRow &form : kVerbs) {
            if (std::string_view(form.name) != row->name) continue;
            for (const std::string &keyword : split_words(form.keywords))
                if (starts_with_folded(keyword, word)) out.push_back(keyword);
            // Comes after the keywords on purpose: "page" offers "auto" but no variable names.
            if (form.completes == Completes::Nothing) continue;
            for (const Variable &v : catalogue())
                if (starts_with_folded(v.name, word))
                    out.push_back(v.name + (form.completes == Completes::Assignments ? "=" : ""));
        }
    }
    std::sort(out.begin(), out.end());
    // Needed because both rows of release complete names and so add every matching variable twice.
    // unique removes only neighbours, hence the sort before it.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// A further form sits right under the row of its verb, which parses it.
// (Checked by a test: the sanitizers' builds cannot compare function
// addresses at compile time.)
bool forms_follow_their_verb() {
    // Comparing with the row right above is enough for several forms in a row: each has the same
    // name as the one before, back to the row with the parser. The first row has none above it, so
    // a form there fails.
    for (size_t i = 0; i < std::size(kVerbs); ++i)
        if (!kVerbs[i].parse && (i == 0 || std::string_view(kVerbs[i].name) != kVerbs[i - 1].name))
            return false;
    return true;
}

} // namespace korvel1::host
