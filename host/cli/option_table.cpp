/*
 * Reads the words that follow an option into Options, and answers lookups of options and commands
 * from two constant tables. A caller finds a row by name, wraps the remaining words in an
 * OptionInput and calls the row's handler, which pulls its words through value(), values() or
 * number(), checks them and stores the result. OptionInput holds a reference to the caller's
 * position, so words taken here are skipped by the caller's loop. Besides values, handlers set
 * flags such as modbus_settings_given, which record that an option was named so that combinations
 * can be checked later.
 */
#include "cli/option_table.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "values/catalogue.h"

namespace korvel1::host {

namespace {

// Succeeds only when the whole text is one decimal number in low..high. from_chars stops at the
// first character it cannot use, so "12x" leaves ptr short of end and fails; an empty text, a
// leading blank and a '+' fail too, and a number too large for int64_t comes back as an error in
// ec. On false, out may already hold an out-of-range number, so callers use it only on true.
bool whole_number(const std::string &text, int64_t low, int64_t high, int64_t &out) {
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && out >= low && out <= high;
}

// An odd count of digits cannot be split into pairs, so "A5C" fails while "A5C3" passes. Upper and
// lower case are both accepted, and the text is not normalised.
bool valid_identity(const std::string &hex) {
    if (hex.empty() || hex.size() % 2 != 0) return false;
    // isxdigit is defined only for unsigned char values and EOF, hence the cast: a byte above 127
    // could otherwise arrive as a negative number.
    for (char c : hex)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// "60 s", "500 ms": a default time as --help writes it.
std::string time_text(int64_t ms) {
    // Only whole seconds are shortened: 60000 gives "60 s", while 1500 stays "1500 ms" so that
    // nothing is rounded away.
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// ---- Handlers shared by several rows ---------------------------------------

template <std::string Options::*field>
bool text_into(OptionInput &input, Options &o, std::string &error) {
    // The member is a template argument because OptionRow::handle is a plain function pointer with
    // no room for captured state; text_into<&Options::vcd> is thus a function of its own. Giving
    // the option again replaces the text.
    return input.value(o.*field, error);
}

template <typename Field, int64_t low, int64_t high>
bool number_into(OptionInput &input, Field &field, std::string &error) {
    int64_t n = 0;
    if (!input.number(low, high, n, error)) return false;
    field = static_cast<Field>(n);
    return true;
}

// Sets the command and also tells the caller, through command_chosen, that an option did it.
// parse_options needs that difference, since a command chosen this way outranks a command word
// that comes later.
bool choose_command(Options &o, OptionInput &input, Command command) {
    o.command = command;
    input.command_chosen = true;
    return true;
}

// ---- Handlers of one row each ----------------------------------------------

bool read_plc_id(OptionInput &input, Options &o, std::string &error) {
    if (!input.value(o.plc_id, error)) return false;
    // The text is already in o.plc_id when it is checked. That does no harm, because a false
    // result makes the caller give up these Options and return fresh ones with the error.
    if (!valid_identity(o.plc_id)) {
        error = "--plc-id '" + o.plc_id + "': expected pairs of hexadecimal digits, e.g. A5C3F0";
        return false;
    }
    return true;
}

// Takes several words at once, and a second --trace adds to the first instead of replacing it. All
// names of one use are parsed before anything is stored, so one unknown name adds none of them.
bool read_trace(OptionInput &input, Options &o, std::string &error) {
    const std::vector<std::string> names = input.values();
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
    // Indices are appended in the order given, and duplicates are not filtered here.
    o.trace.insert(o.trace.end(), parsed.indices.begin(), parsed.indices.end());
    return true;
}

// Like --trace, this takes a list and adds to what earlier uses gave. Each word is parsed by
// itself so that the error can quote the one that failed.
bool read_forces(OptionInput &input, Options &o, std::string &error) {
    const std::vector<std::string> words = input.values();
    if (words.empty()) {
        error = "--force needs NAME=VALUE";
        return false;
    }
    for (const std::string &w : words) {
        const ParsedAssignment parsed = parse_assignment(w);
        if (!parsed.ok) {
            // Assignments before the bad one are already in o.forces at this point. The message
            // still holds, because the error refuses the whole command line and the filled Options
            // are dropped with it.
            error = "--force " + w + ": " + parsed.error + "; nothing was forced";
            return false;
        }
        o.forces.push_back(parsed.assignment);
    }
    return true;
}

// A positive time: a bare number counts seconds.
bool read_time(OptionInput &input, const char *examples, int64_t &ms, std::string &error) {
    std::string text;
    if (!input.value(text, error)) return false;
    // The 1000 is the number of milliseconds in one unit of a bare number, so "30" becomes 30000.
    // Zero is refused here; read_capture_window, which allows it, does its own parsing.
    if (!parse_milliseconds(text, 1000, ms) || ms <= 0) {
        error = input.option() + " '" + text + "': expected a time such as " + examples;
        return false;
    }
    return true;
}

// Reads into a local first, so duration_ms stays unset unless the time is good. The check on
// --virtual-time later tests whether it was set.
bool read_duration(OptionInput &input, Options &o, std::string &error) {
    int64_t ms = 0;
    if (!read_time(input, "30 (seconds), 30s, 500ms or 2min", ms, error)) return false;
    o.duration_ms = ms;
    return true;
}

// A dotted IPv4 address: four numbers 0..255.
bool valid_ipv4(const std::string &text) {
    int parts = 0;
    size_t start = 0;
    // Takes one part per round and stops after four, so a longer text such as "1.2.3.4.5" leaves
    // the loop with parts at 4 as well; the count of dots at the end tells the two apart.
    while (parts < 4) {
        const size_t dot = text.find('.', start);
        const std::string part = text.substr(start, dot == std::string::npos ? dot : dot - start);
        int64_t n = 0;
        // The limit of three characters refuses padded forms such as "0010", which would pass the
        // range check as 10. An empty part, as in "1..2.3", is refused before the number is read.
        if (part.empty() || part.size() > 3 || !whole_number(part, 0, 255, n)) return false;
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // Both halves are needed: "1.2.3" ends with only three parts, while "1.2.3.4." has four good
    // parts but four dots.
    return parts == 4 && std::count(text.begin(), text.end(), '.') == 3;
}

// [ADDRESS:]PORT of a server; the address is 127.0.0.1 unless one is named.
bool read_listen_address(OptionInput &input, std::string &address, uint16_t &port,
                         std::string &error) {
    std::string text;
    if (!input.value(text, error)) return false;
    const size_t colon = text.rfind(':');
    const std::string named = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    const std::string number = colon == std::string::npos ? text : text.substr(colon + 1);
    int64_t n = 0;
    // The upper bound of 65535 is what makes the cast to uint16_t below lossless. Port 0 passes
    // here; a server that cannot use it must refuse it itself, as read_opcua does.
    if (!valid_ipv4(named) || !whole_number(number, 0, 65535, n)) {
        error = input.option() + " '" + text +
                "': expected [ADDRESS:]PORT with a dotted IPv4 address, e.g. 1502 or 0.0.0.0:502";
        return false;
    }
    // address and port are written together and only after both are checked, so a failure never
    // leaves half of a new pair.
    address = named;
    port = static_cast<uint16_t>(n);
    return true;
}

// The flag o.modbus is what the later checks look at to decide whether options such as
// --modbus-clients have a server to belong to.
bool read_modbus(OptionInput &input, Options &o, std::string &error) {
    o.modbus = true;
    return read_listen_address(input, o.modbus_settings.address, o.modbus_settings.port, error);
}

// A map with a fault ends the command line here, before anything starts.
bool read_modbus_map(OptionInput &input, Options &o, std::string &error) {
    // Uses the shared flag because a map serves both TCP and RTU, and the modbus-map command reads
    // it without any server.
    o.modbus_shared_given = true;
    if (!input.value(o.modbus_map_file, error)) return false;
    // A null map means that loading failed; the error is passed along for load to fill. The file
    // is read at this point of the command line, so a later --modbus-map loads its own file and
    // replaces the map.
    o.modbus_settings.map = ModbusMap::load(o.modbus_map_file, error);
    return o.modbus_settings.map != nullptr;
}

// DEVICE[:BAUD[:DATA PARITY STOP]], the line settings as "8E1".
bool read_modbus_rtu(OptionInput &input, Options &o, std::string &error) {
    o.modbus_rtu = true;
    std::string text;
    if (!input.value(text, error)) return false;
    // Fields are filled from left to right, and the two early returns leave the parts that were
    // not named untouched. "/dev/ttyUSB0:9600" therefore sets device and baud and keeps data bits,
    // parity and stop bits as they were.
    ModbusRtuSettings &rtu = o.modbus_rtu_settings;
    const size_t first = text.find(':');
    rtu.device = text.substr(0, first);
    // Captures by reference, so the message quotes the full text whichever part of it was wrong.
    const auto refuse = [&] {
        error = input.option() + " '" + text +
                "': expected DEVICE[:BAUD[:DATA PARITY STOP]], e.g. /dev/ttyUSB0 or "
                "/dev/ttyUSB0:115200:8N1";
        return false;
    };
    if (rtu.device.empty()) return refuse();
    if (first == std::string::npos) return true;
    const size_t second = text.find(':', first + 1);
    // For "/dev/ttyUSB0:115200:8N1" first is 12 and second is 19, so six characters from position
    // 13 are taken: "115200". When there is no second colon the length comes out huge, and substr
    // cuts it at the end of the text.
    const std::string baud = text.substr(first + 1, second - first - 1);
    int64_t n = 0;
    if (!whole_number(baud, 50, 4000000, n)) return refuse();
    rtu.baud = static_cast<uint32_t>(n);
    if (second == std::string::npos) return true;
    const std::string line = text.substr(second + 1);
    // The length is tested first, since the following tests index up to line[2]. Data bits run
    // from 5 to 8, parity is N, E or O in either case, and stop bits are 1 or 2; "8n1" passes and
    // "9N1" does not.
    if (line.size() != 3 || line[0] < '5' || line[0] > '8' ||
        std::string_view("NEO").find(static_cast<char>(std::toupper(line[1]))) ==
            std::string_view::npos ||
        (line[2] != '1' && line[2] != '2'))
        return refuse();
    // Subtracting '0' turns the digit into its number, '8' into 8; the test above guarantees a
    // digit. Parity is stored in upper case, so code that reads it has one spelling to compare
    // with.
    rtu.data_bits = static_cast<uint8_t>(line[0] - '0');
    rtu.parity = static_cast<char>(std::toupper(line[1]));
    rtu.stop_bits = static_cast<uint8_t>(line[2] - '0');
    return true;
}

bool read_http(OptionInput &input, Options &o, std::string &error) {
    o.http = true;
    return read_listen_address(input, o.http_settings.address, o.http_settings.port, error);
}

// The && matters: the address is parsed only when there was a word to read, and whichever step
// fails first leaves its own error. The user name and port come from the same text, so they have
// no options of their own.
bool read_mqtt(OptionInput &input, Options &o, std::string &error) {
    o.mqtt = true;
    std::string text;
    return input.value(text, error) && parse_broker_address(text, o.mqtt_settings, error);
}

// Only sparkplug_given is set here, not mqtt_settings_given, because --mqtt later insists on this
// option in particular.
bool read_sparkplug(OptionInput &input, Options &o, std::string &error) {
    o.sparkplug_given = true;
    std::string text;
    return input.value(text, error) && parse_sparkplug_identity(text, o.mqtt_settings, error);
}

// The counterpart of text_into for members of MqttSettings. It also records that an MQTT setting
// was named, so that using one without --mqtt can be refused.
template <std::string MqttSettings::*field>
bool mqtt_text_into(OptionInput &input, Options &o, std::string &error) {
    o.mqtt_settings_given = true;
    return input.value(o.mqtt_settings.*field, error);
}

bool read_opcua(OptionInput &input, Options &o, std::string &error) {
    o.opcua = true;
    if (!read_listen_address(input, o.opcua_settings.address, o.opcua_settings.port, error))
        return false;
    // read_listen_address lets port 0 through, so it is refused here, after the parse has
    // succeeded and before the command line goes on.
    if (o.opcua_settings.port == 0) {
        error = "--opcua: port 0 is not served; name a port, e.g. 4840";
        return false;
    }
    return true;
}

// The time goes straight into the setting, and the flag is raised first so that the later check
// finds it even if the given time equals the default.
bool read_http_idle_timeout(OptionInput &input, Options &o, std::string &error) {
    o.http_settings_given = true;
    return read_time(input, "5 (seconds), 500ms or 1min", o.http_settings.idle_timeout_ms, error);
}

bool read_modbus_idle_timeout(OptionInput &input, Options &o, std::string &error) {
    o.modbus_settings_given = true;
    return read_time(input, "60 (seconds), 500ms or 5min", o.modbus_settings.idle_timeout_ms,
                     error);
}

bool read_log_message(OptionInput &input, Options &o, std::string &error) {
    std::string text;
    if (!input.value(text, error)) return false;
    // Messages pile up: each --log-message adds one, in the order given.
    o.log_messages.push_back(text);
    return true;
}

// --realtime alone asks for kDefaultRealtimePriority; --realtime=PRIO for another.
bool read_realtime(OptionInput &input, Options &o, std::string &error) {
    o.realtime_priority = kDefaultRealtimePriority;
    // "--realtime 50" does not take the 50, because only a value in the same word counts. The 50
    // stays for the caller, which reads it as the next word of the command line; "--realtime=50"
    // is the form that sets the priority.
    if (!input.has_attached()) return true;
    return number_into<int, 1, 99>(input, o.realtime_priority, error);
}

bool read_capture(OptionInput &input, Options &o, std::string &error) {
    std::string text;
    if (!input.value(text, error)) return false;
    const ParsedTrigger parsed = parse_trigger(text);
    if (!parsed.ok) {
        error = "--capture '" + text + "': " + parsed.error;
        return false;
    }
    // The flag and the condition are set only after the trigger has parsed. A second --capture
    // replaces the condition of the first.
    o.capture = true;
    o.capture_settings.condition = parsed.condition;
    return true;
}

// --pre and --post: a time that may be 0; a bare number counts seconds.
bool read_capture_window(OptionInput &input, Options &o, std::string &error) {
    std::string text;
    if (!input.value(text, error)) return false;
    // One handler serves two rows and tells them apart by the option's name, which is the name
    // alone even when the word was "--pre=2s". A third row using this handler would write to
    // post_ms.
    int64_t &ms =
        input.option() == "--pre" ? o.capture_settings.pre_ms : o.capture_settings.post_ms;
    // 3600000 ms is the one hour that the message names. A bare "2" counts as 2000 ms.
    if (!parse_milliseconds(text, 1000, ms) || ms > 3600000) {
        error =
            input.option() + " '" + text + "': expected a time such as 500ms or 2s (at most 1 h)";
        return false;
    }
    o.capture_window_given = true;
    return true;
}

// ---- The table, in the order of --help -------------------------------------

constexpr OptionRow kOptions[] = {
    {"-h", "", nullptr,
     [](OptionInput &in, Options &o, std::string &) {
         return choose_command(o, in, Command::Help);
     },
     nullptr, kEveryCommand},
    {"--help", "", nullptr,
     [](OptionInput &in, Options &o, std::string &) {
         return choose_command(o, in, Command::Help);
     },
     nullptr, kEveryCommand},
    {"--version", "", nullptr,
     [](OptionInput &in, Options &o, std::string &) {
         return choose_command(o, in, Command::Version);
     },
     nullptr, kEveryCommand},
    {"--plc-id", "HEX", "identity for the retain file, pairs of hex digits", read_plc_id},
    {"--fresh-retain", "",
     "start on defaults even where the retain file is another PLC_ID's\n"
     "(the library keeps it as retain_buffer_file.aside-HEX, one file per identity)",
     [](OptionInput &, Options &o, std::string &) {
         o.fresh_retain = true;
         return true;
     }},
    {"--tick-ms", "N", "cycle period in ms (default: the application's 20 ms)",
     [](OptionInput &in, Options &o, std::string &error) {
         return number_into<uint32_t, 1, 60000>(in, o.tick_ms, error);
     }},
    {"--trace", "NAME...", "variables to trace (default: all outputs and the step latches)",
     read_trace},
    {"--force", "NAME=VALUE...", "force variables from the start (TRUE/FALSE, T#1s500ms, numbers)",
     read_forces},
    {"--duration", "TIME",
     "stop after TIME (30 = 30 s, 500ms, 2min); default: until Ctrl-C,\n"
     "or the end of the scenario",
     read_duration},
    {"--scenario", "FILE", "play a timeline of forces, pulses and expectations",
     text_into<&Options::scenario>},
    {"--vcd", "FILE", "write the traced variables as a Value Change Dump",
     text_into<&Options::vcd>},
    {"--csv", "FILE", "write one CSV row per publish", text_into<&Options::csv>},
    {"--log-message", "TEXT", "log TEXT through the library at start", read_log_message},
    {"--log-level", "N", "level of --log-message, 0..3 (default {default})",
     [](OptionInput &in, Options &o, std::string &error) {
         // Checking 0..3 before the cast keeps a number such as 256 from wrapping to 0 in the
         // uint8_t.
         return number_into<uint8_t, 0, 3>(in, o.log_level, error);
     },
     [](const Options &d) { return std::to_string(d.log_level); }},
    {"--python-init", "FILE", "run FILE in the script thread's Python namespace first",
     text_into<&Options::python_init>},
    {"--align-period-ms", "P", "play an outside event every P ms and align the tick to it",
     [](OptionInput &in, Options &o, std::string &error) {
         return number_into<uint32_t, 1, 60000>(in, o.align.period_ms, error);
     }},
    {"--align-phase", "PCT",
     "wanted phase of the tick before the event, 0..100 (default {default})",
     [](OptionInput &in, Options &o, std::string &error) {
         return number_into<int32_t, 0, 100>(in, o.align.phase_percent, error);
     },
     [](const Options &d) { return std::to_string(d.align.phase_percent); }},
    {"--align-calibration", "N", "events used for calibration (default {default})",
     [](OptionInput &in, Options &o, std::string &error) {
         return number_into<uint32_t, 1, 100000>(in, o.align.calibration_events, error);
     },
     [](const Options &d) { return std::to_string(d.align.calibration_events); }},
    {"--modbus", "[ADDR:]PORT",
     "serve Modbus TCP on PORT (0: any free one) at 127.0.0.1, or at ADDR;\n"
     "writes set inputs (see the modbus-map command)",
     read_modbus},
    {"--modbus-rtu", "DEVICE[:BAUD[:8E1]]",
     "serve Modbus RTU on a serial line (default 19200 baud, 8 data bits, even\n"
     "parity, 1 stop bit), with the same map and rules as --modbus",
     read_modbus_rtu},
    {"--modbus-unit", "N", "the unit id the RTU server answers as, 1..247 (default {default})",
     [](OptionInput &in, Options &o, std::string &error) {
         // A flag separate from the one for --modbus-clients, because a unit id only has a use
         // with --modbus-rtu and is refused without it.
         o.modbus_rtu_settings_given = true;
         return number_into<uint8_t, 1, 247>(in, o.modbus_rtu_settings.unit, error);
     },
     [](const Options &d) { return std::to_string(d.modbus_rtu_settings.unit); }},
    {"--modbus-map", "FILE",
     "the Modbus addresses of the variables: TABLE ADDRESS VARIABLE [OPTIONS]\n"
     "lines (default: the built-in map; korvel1-host modbus-map prints it)",
     read_modbus_map, nullptr, kRunCommands | command_bit(Command::ModbusMap)},
    {"--modbus-read-only", "", "answer every Modbus write with the exception illegal function",
     [](OptionInput &, Options &o, std::string &) {
         // Raises the shared flag, not modbus_settings_given, since read-only applies to the RTU
         // server too: with --modbus-rtu alone this option is accepted, while --modbus-clients is
         // refused.
         o.modbus_settings.read_only = o.modbus_shared_given = true;
         return true;
     }},
    {"--modbus-clients", "N", "Modbus clients served at once, 1..64 (default {default})",
     [](OptionInput &in, Options &o, std::string &error) {
         o.modbus_settings_given = true;
         return number_into<uint32_t, 1, 64>(in, o.modbus_settings.max_clients, error);
     },
     [](const Options &d) { return std::to_string(d.modbus_settings.max_clients); }},
    {"--modbus-idle-timeout", "TIME",
     "close a Modbus connection silent this long (default {default})", read_modbus_idle_timeout,
     [](const Options &d) { return time_text(d.modbus_settings.idle_timeout_ms); }},
    {"--http", "[ADDR:]PORT",
     "serve the web monitor on PORT (0: any free one) at 127.0.0.1, or at ADDR;\n"
     "writes need the token printed at start",
     read_http},
    {"--http-read-only", "", "the web monitor only shows; its force, release and pulse answer 403",
     [](OptionInput &, Options &o, std::string &) {
         // Options without a value set their setting and the flag in one assignment; the flag is
         // what lets --http-read-only without --http be reported instead of passing silently.
         o.http_settings.read_only = o.http_settings_given = true;
         return true;
     }},
    {"--http-token-file", "FILE", "take the web monitor's token from FILE instead of a fresh one",
     [](OptionInput &in, Options &o, std::string &error) {
         o.http_settings_given = true;
         return in.value(o.http_settings.token_file, error);
     }},
    {"--http-clients", "N", "web connections served at once, 1..64 (default {default})",
     [](OptionInput &in, Options &o, std::string &error) {
         o.http_settings_given = true;
         return number_into<uint32_t, 1, 64>(in, o.http_settings.max_clients, error);
     },
     [](const Options &d) { return std::to_string(d.http_settings.max_clients); }},
    {"--http-idle-timeout", "TIME", "close a web connection silent this long (default {default})",
     read_http_idle_timeout,
     [](const Options &d) { return time_text(d.http_settings.idle_timeout_ms); }},
    {"--mqtt", "URL",
     "publish to the MQTT broker at [mqtt://|mqtts://][USER@]HOST[:PORT]\n"
     "(port 1883, 8883 for mqtts) as a Sparkplug B edge node (--sparkplug)",
     read_mqtt},
    {"--sparkplug", "GROUP/NODE[/DEVICE]",
     "the edge node's group and node id, and its device id (default {default})", read_sparkplug,
     [](const Options &d) { return d.mqtt_settings.device; }},
    {"--mqtt-password-file", "FILE", "the MQTT password: the first line of FILE",
     mqtt_text_into<&MqttSettings::password_file>},
    {"--mqtt-ca", "FILE", "certificate authorities for mqtts (default: the system's)",
     mqtt_text_into<&MqttSettings::ca_file>},
    {"--mqtt-cert", "FILE", "the client's TLS certificate (with --mqtt-key)",
     mqtt_text_into<&MqttSettings::cert_file>},
    {"--mqtt-key", "FILE", "the client's TLS key (with --mqtt-cert)",
     mqtt_text_into<&MqttSettings::key_file>},
    {"--mqtt-writes", "", "apply DCMD writes of inputs; without it they are refused and counted",
     [](OptionInput &, Options &o, std::string &) {
         o.mqtt_settings.writes = o.mqtt_settings_given = true;
         return true;
     }},
    {"--mqtt-rate", "N",
     "data messages (DDATA, NDATA) a second at most, 1..1000 (default {default})",
     [](OptionInput &in, Options &o, std::string &error) {
         o.mqtt_settings_given = true;
         return number_into<uint32_t, 1, 1000>(in, o.mqtt_settings.rate, error);
     },
     [](const Options &d) { return std::to_string(d.mqtt_settings.rate); }},
    {"--opcua", "[ADDR:]PORT",
     "serve OPC UA on PORT at 127.0.0.1, or at ADDR (Linux, Node.js);\n"
     "read-only and without security on loopback unless told otherwise",
     read_opcua},
    {"--opcua-writes", "",
     "OPC UA clients may write inputs (held as set by \"opcua\"); needs\n"
     "--opcua-users, and the endpoint then asks for Basic256Sha256 Sign&Encrypt",
     [](OptionInput &, Options &o, std::string &) {
         o.opcua_settings.writes = o.opcua_settings_given = true;
         return true;
     }},
    {"--opcua-users", "FILE", "OPC UA users, one 'name:password' a line (owner-only file)",
     [](OptionInput &in, Options &o, std::string &error) {
         o.opcua_settings_given = true;
         return in.value(o.opcua_settings.users_file, error);
     }},
    {"--opcua-sessions", "N", "OPC UA sessions served at once, 1..200 (default {default})",
     [](OptionInput &in, Options &o, std::string &error) {
         o.opcua_settings_given = true;
         return number_into<uint32_t, 1, 200>(in, o.opcua_settings.max_sessions, error);
     },
     [](const Options &d) { return std::to_string(d.opcua_settings.max_sessions); }},
    {"--realtime", "[=PRIO]",
     "run the PLC thread real-time: SCHED_FIFO at PRIO (1..99, default {default})\n"
     "with memory locked; time-critical priority on Windows",
     read_realtime, [](const Options &) { return std::to_string(kDefaultRealtimePriority); }},
    {"--cpu", "N", "pin the PLC thread to CPU N",
     [](OptionInput &in, Options &o, std::string &error) {
         uint32_t cpu = 0;
         // Read into a local of its own, so o.cpu is assigned only when the number lies in
         // 0..1023.
         if (!number_into<uint32_t, 0, 1023>(in, cpu, error)) return false;
         o.cpu = cpu;
         return true;
     }},
    {"--capture", "COND",
     "write only the window around the first fill where COND holds to the\n"
     "--vcd and --csv files: NAME=VALUE, NAME!=VALUE, 'rise NAME' or 'fall NAME',\n"
     "joined by 'and' / 'or' ('and' binds tighter)",
     read_capture},
    {"--pre", "TIME", "the capture's window before the trigger (default {default})",
     read_capture_window, [](const Options &d) { return time_text(d.capture_settings.pre_ms); }},
    {"--post", "TIME", "the capture's window after the trigger (default {default})",
     read_capture_window, [](const Options &d) { return time_text(d.capture_settings.post_ms); }},
    {"--plain", "", "one line per change even on a terminal",
     [](OptionInput &, Options &o, std::string &) {
         o.plain = true;
         return true;
     }},
    {"--json", "",
     "write JSON Lines: changes, log messages, scenario steps and expect\n"
     "results, the console's answers, and a summary object at the end;\n"
     "vars and modbus-map: one object per variable or address",
     [](OptionInput &, Options &o, std::string &) {
         o.json = true;
         return true;
     },
     nullptr, kRunCommands | command_bit(Command::Vars) | command_bit(Command::ModbusMap)},
    {"--virtual-time", "",
     "run: cycles as fast as the CPU allows at simulated times (needs --scenario\n"
     "or --duration); test always runs so",
     [](OptionInput &, Options &o, std::string &) {
         // The test command needs no such option, because parse_options sets the same field for it
         // after all words are read.
         o.virtual_time = true;
         return true;
     },
     nullptr, command_bit(Command::Run) | command_bit(Command::Test)},
    {"--junit", "FILE", "test: write the results as JUnit XML", text_into<&Options::junit>, nullptr,
     command_bit(Command::Test)},
    {"--keep-retain", "",
     "test: run every file in the current directory on its retain file\n"
     "instead of each in a fresh directory of its own",
     [](OptionInput &, Options &o, std::string &) {
         o.keep_retain = true;
         return true;
     },
     nullptr, command_bit(Command::Test)},
    {"--config", "FILE",
     "read options from FILE, one a line without the dashes ('plc-id 4B31');\n"
     "they stand where --config does: a later option sets a value again",
     text_into<&Options::config_file>},
    // vars asks the library which variables it retains.
    {"--library", "PATH",
     "the PLC library (default: the one beside this program, else the installed one)",
     text_into<&Options::library>, nullptr, kRunCommands | command_bit(Command::Vars)},
};

// The order here is the order of the help text and of the list of commands in errors. A name added
// here also becomes a word at which values() stops, so it can no longer be given in the list after
// --trace or --force.
constexpr CommandRow kCommands[] = {
    {"vars", Command::Vars, "list the application's variables: index, name, type, role, retained"},
    {"run", Command::Run, "run the PLC, trace and force variables, play a scenario"},
    {"console", Command::Console, "run the PLC with an interactive command prompt (reads stdin)"},
    {"test", Command::Test, "play scenario files in virtual time: test FILE.scn... [options]"},
    {"modbus-map", Command::ModbusMap,
     "print the Modbus map (--modbus-map FILE's or the built-in one); --json: as objects"},
    {"help", Command::Help, "this text; 'help console', 'help scenario': the commands of each"},
};

// A linear search by exact, case-sensitive name, shared by both tables. The pointer leads into a
// constant table, so it stays valid for the whole run; no match gives null, which callers must
// test.
template <typename Row> const Row *find_row(std::span<const Row> rows, std::string_view name) {
    const auto row =
        std::find_if(rows.begin(), rows.end(), [&](const Row &r) { return name == r.name; });
    return row == rows.end() ? nullptr : &*row;
}

} // namespace

// Decides where an option's words end. "--" alone is too short to count, and "-h" is the only
// short form, so "-1" and "-x" are not option words and can be taken as values.
bool is_option_word(const std::string &word) {
    return (word.size() > 2 && word.starts_with("--")) || word == "-h";
}

bool is_command_word(const std::string &word) { return find_command(word) != nullptr; }

bool OptionInput::value(std::string &out, std::string &error) {
    if (attached_) {
        // Moving the text out leaves the optional still engaged, so it must be reset as well;
        // otherwise attached_used() would stay false and the caller would refuse the option as
        // taking no value. An empty attached value, as in "--vcd=", still counts as a value.
        out = std::move(*attached_);
        attached_.reset();
        return true;
    }
    // Unlike values(), this does not stop at a command word: in "--vcd run" the file is called
    // run.
    if (next_ >= args_.size() || is_option_word(args_[next_])) {
        error = option_ + " needs a value";
        return false;
    }
    // next_ is the caller's own index, so advancing it here is what keeps the word from being read
    // again as an argument.
    out = args_[next_++];
    return true;
}

// Looks only at the following words and leaves an attached value alone. "--trace=A" with nothing
// after it therefore fails for want of a name.
std::vector<std::string> OptionInput::values() {
    std::vector<std::string> out;
    // Stopping at command words lets "--trace A B run" end the list before run. The bounds test
    // comes first because the other two index args_.
    while (next_ < args_.size() && !is_option_word(args_[next_]) && !is_command_word(args_[next_]))
        out.push_back(args_[next_++]);
    return out;
}

// Takes its text through value(), so "--tick-ms=50" and "--tick-ms 50" are read alike. For
// "--tick-ms 0" the error names the range as 1..60000.
bool OptionInput::number(int64_t low, int64_t high, int64_t &out, std::string &error) {
    std::string text;
    if (!value(text, error)) return false;
    if (!whole_number(text, low, high, out)) {
        error = option_ + " '" + text + "': expected a whole number " + std::to_string(low) + ".." +
                std::to_string(high);
        return false;
    }
    return true;
}

std::string option_syntax(const OptionRow &row) {
    const std::string_view argument = row.argument;
    // Only an argument that begins with "[=" is joined without a blank, since its value must stand
    // in the same word. "[ADDR:]PORT" also begins with a bracket but gets the blank: "--modbus
    // [ADDR:]PORT".
    if (argument.empty()) return row.name;
    return std::string(row.name) + (argument.starts_with("[=") ? "" : " ") + row.argument;
}

// A null help becomes an empty text, because a std::string must not be made from a null pointer.
// Only the first mark is replaced, and a row without default_text keeps its text unchanged.
std::string option_help(const OptionRow &row) {
    std::string help = row.help == nullptr ? "" : row.help;
    const size_t mark = help.find(kDefaultMark);
    if (mark != std::string::npos && row.default_text != nullptr)
        help.replace(mark, kDefaultMark.size(), row.default_text(Options{}));
    return help;
}

// The span views a constant array, so callers may keep it, its rows and their names for as long as
// the program runs.
std::span<const OptionRow> option_table() { return kOptions; }

// Expects the name alone with its dashes; a word such as "--vcd=x" must be cut at the '=' first.
const OptionRow *find_option(std::string_view name) { return find_row(option_table(), name); }

std::span<const CommandRow> command_table() { return kCommands; }

const CommandRow *find_command(std::string_view word) { return find_row(command_table(), word); }

} // namespace korvel1::host
