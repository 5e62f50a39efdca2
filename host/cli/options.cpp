#include "cli/options.h"

#include <cctype>
#include <charconv>

#include "values/catalogue.h"

namespace korvel1::host {

namespace {

bool is_option(const std::string &word) { return word.size() > 2 && word.starts_with("--"); }

bool whole_number(const std::string &text, int64_t low, int64_t high, int64_t &out) {
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && out >= low && out <= high;
}

bool valid_identity(const std::string &hex) {
    if (hex.empty() || hex.size() % 2 != 0) return false;
    for (char c : hex)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

class Parser {
  public:
    explicit Parser(const std::vector<std::string> &arguments) : args_(arguments) {}

    ParsedOptions parse() {
        ParsedOptions result;
        Options &o = result.options;
        size_t i = 0;
        bool command_seen = false;
        while (i < args_.size()) {
            const std::string &word = args_[i++];
            if (!is_option(word)) {
                if (command_seen) return fail("unexpected argument '" + word + "'");
                command_seen = true;
                if (word == "vars")
                    o.command = Command::Vars;
                else if (word == "run")
                    o.command = Command::Run;
                else if (word == "console")
                    o.command = Command::Console;
                else if (word == "help")
                    o.command = Command::Help;
                else
                    return fail("unknown command '" + word + "' (vars, run, console, help)");
                continue;
            }
            std::string error;
            if (!option(word, i, o, error)) return fail(error);
        }
        if (!command_seen && o.command == Command::Help && !help_asked_)
            return fail("no command given");
        result.ok = true;
        return result;
    }

  private:
    ParsedOptions fail(std::string error) {
        ParsedOptions r;
        r.error = std::move(error);
        return r;
    }

    bool value(const std::string &option, size_t &i, std::string &out, std::string &error) {
        if (i >= args_.size() || is_option(args_[i])) {
            error = option + " needs a value";
            return false;
        }
        out = args_[i++];
        return true;
    }

    // The words up to the next option.
    std::vector<std::string> values(size_t &i) {
        std::vector<std::string> out;
        while (i < args_.size() && !is_option(args_[i]) && !is_command(args_[i]))
            out.push_back(args_[i++]);
        return out;
    }

    static bool is_command(const std::string &word) {
        return word == "run" || word == "console" || word == "vars" || word == "help";
    }

    bool number_option(const std::string &option, size_t &i, int64_t low, int64_t high,
                       int64_t &out, std::string &error) {
        std::string text;
        if (!value(option, i, text, error)) return false;
        if (!whole_number(text, low, high, out)) {
            error = option + " '" + text + "': expected a whole number " + std::to_string(low) +
                    ".." + std::to_string(high);
            return false;
        }
        return true;
    }

    bool option(const std::string &option, size_t &i, Options &o, std::string &error) {
        std::string text;
        int64_t n = 0;
        if (option == "--help") {
            o.command = Command::Help;
            help_asked_ = true;
            return true;
        }
        if (option == "--version") {
            o.command = Command::Version;
            help_asked_ = true;
            return true;
        }
        if (option == "--library") return value(option, i, o.library, error);
        if (option == "--plc-id") {
            if (!value(option, i, o.plc_id, error)) return false;
            if (!valid_identity(o.plc_id)) {
                error = "--plc-id '" + o.plc_id +
                        "': expected pairs of hexadecimal digits, e.g. A5C3F0";
                return false;
            }
            return true;
        }
        if (option == "--tick-ms") {
            if (!number_option(option, i, 1, 60000, n, error)) return false;
            o.tick_ms = static_cast<uint32_t>(n);
            return true;
        }
        if (option == "--trace") {
            const std::vector<std::string> names = values(i);
            if (names.empty()) {
                error = "--trace needs at least one variable name";
                return false;
            }
            const ParsedVariables parsed = parse_variables(names);
            if (!parsed.ok) {
                error = "--trace: " + parsed.error;
                return false;
            }
            o.trace_given = true;
            o.trace.insert(o.trace.end(), parsed.indices.begin(), parsed.indices.end());
            return true;
        }
        if (option == "--force") {
            const std::vector<std::string> words = values(i);
            if (words.empty()) {
                error = "--force needs NAME=VALUE";
                return false;
            }
            for (const std::string &w : words) {
                const ParsedAssignment parsed = parse_assignment(w);
                if (!parsed.ok) {
                    error = "--force " + w + ": " + parsed.error + "; nothing was forced";
                    return false;
                }
                o.forces.push_back(parsed.assignment);
            }
            return true;
        }
        if (option == "--duration") {
            if (!value(option, i, text, error)) return false;
            int64_t ms = 0;
            if (!parse_milliseconds(text, 1000, ms) || ms <= 0) {
                error = "--duration '" + text +
                        "': expected a time such as 30 (seconds), 30s, 500ms or 2min";
                return false;
            }
            o.duration_ms = ms;
            return true;
        }
        if (option == "--scenario") return value(option, i, o.scenario, error);
        if (option == "--vcd") return value(option, i, o.vcd, error);
        if (option == "--csv") return value(option, i, o.csv, error);
        if (option == "--log-message") {
            if (!value(option, i, text, error)) return false;
            o.log_messages.push_back(text);
            return true;
        }
        if (option == "--log-level") {
            if (!number_option(option, i, 0, 3, n, error)) return false;
            o.log_level = static_cast<uint8_t>(n);
            return true;
        }
        if (option == "--python-init") return value(option, i, o.python_init, error);
        if (option == "--align-period-ms") {
            if (!number_option(option, i, 1, 60000, n, error)) return false;
            o.align.period_ms = static_cast<uint32_t>(n);
            return true;
        }
        if (option == "--align-phase") {
            if (!number_option(option, i, 0, 100, n, error)) return false;
            o.align.phase_percent = static_cast<int32_t>(n);
            return true;
        }
        if (option == "--align-calibration") {
            if (!number_option(option, i, 1, 100000, n, error)) return false;
            o.align.calibration_events = static_cast<uint32_t>(n);
            return true;
        }
        if (option == "--plain") {
            o.plain = true;
            return true;
        }
        error = "unknown option '" + option + "'; see korvel1-host --help";
        return false;
    }

    const std::vector<std::string> &args_;
    bool help_asked_ = false;
};

} // namespace

ParsedOptions parse_options(const std::vector<std::string> &arguments) {
    return Parser(arguments).parse();
}

const char *usage_text() {
    return "usage: korvel1-host [--library PATH] COMMAND [options]\n"
           "\n"
           "commands:\n"
           "  vars       list the application's variables with index and type\n"
           "  run        run the PLC, trace and force variables, play a scenario\n"
           "  console    run the PLC with an interactive command prompt (reads stdin)\n"
           "  help       this text\n"
           "\n"
           "options of run and console:\n"
           "  --plc-id HEX            identity for the retain file, pairs of hex digits\n"
           "  --tick-ms N             cycle period in ms (default: the application's 20 ms)\n"
           "  --trace NAME...         variables to trace (default: all outputs and the step "
           "latches)\n"
           "  --force NAME=VALUE...   force variables from the start (TRUE/FALSE, T#1s500ms, "
           "numbers)\n"
           "  --duration TIME         stop after TIME (30 = 30 s, 500ms, 2min); default: until "
           "Ctrl-C,\n"
           "                          or the end of the scenario\n"
           "  --scenario FILE         play a timeline of forces, pulses and expectations\n"
           "  --vcd FILE              write the traced variables as a Value Change Dump\n"
           "  --csv FILE              write one CSV row per publish\n"
           "  --log-message TEXT      log TEXT through the library at start\n"
           "  --log-level N           level of --log-message, 0..3 (default 2)\n"
           "  --python-init FILE      run FILE in the script thread's Python namespace first\n"
           "  --align-period-ms P     play an outside event every P ms and align the tick to it\n"
           "  --align-phase PCT       wanted phase of the tick before the event, 0..100 (default "
           "0)\n"
           "  --align-calibration N   events used for calibration (default 50)\n"
           "  --plain                 one line per change even on a terminal\n"
           "  --library PATH          the PLC library (default: the one beside this program)\n"
           "\n"
           "exit status: 0 ok, 1 the run failed (an expect did not hold, the library did not "
           "start),\n"
           "2 bad command line or scenario.\n";
}

} // namespace korvel1::host
