// The command line of korvel1-host, checked completely before anything starts:
// a bad name or value is reported and nothing is forced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/tick_aligner.h"
#include "modbus/modbus_server.h"
#include "mqtt/mqtt_settings.h"
#include "opcua/opcua_settings.h"
#include "values/command_words.h"
#include "values/trigger_condition.h"
#include "web/web_server.h"

namespace korvel1::host {

// The priority of --realtime without a value.
inline constexpr int kDefaultRealtimePriority = 80;

enum class Command { Help, Version, Vars, Run, Console, ModbusMap, Test };

// What `help` tells: the command line, or a command language.
enum class HelpTopic { Options, Console, Scenario };

struct Options {
    Command command = Command::Help;
    HelpTopic help_topic = HelpTopic::Options; // help console, help scenario
    std::string library;                       // empty: beside the executable
    std::string plc_id;                        // pairs of hex digits, empty for none
    bool fresh_retain = false;                 // start even on another identity's retain file
    uint32_t tick_ms = 0;                      // 0: the library's own
    bool trace_given = false;
    std::vector<uint32_t> trace;    // resolved --trace names
    std::vector<Assignment> forces; // resolved --force assignments
    std::optional<int64_t> duration_ms;
    std::string scenario;
    std::string vcd, csv;
    std::vector<std::string> log_messages;
    uint8_t log_level = 2;
    std::string python_init;
    AlignSettings align;
    bool plain = false;                 // no live table even on a terminal
    bool json = false;                  // JSON Lines on stdout instead of lines or the live table
    bool modbus = false;                // serve Modbus TCP while the PLC runs
    ModbusSettings modbus_settings;     // the map and read-only hold for RTU too
    bool modbus_settings_given = false; // a TCP-only --modbus-... option
    bool modbus_shared_given = false;   // --modbus-read-only or --modbus-map
    bool modbus_rtu = false;            // serve Modbus RTU on a serial line
    ModbusRtuSettings modbus_rtu_settings;
    bool modbus_rtu_settings_given = false; // --modbus-unit
    std::string modbus_map_file;            // empty: the built-in map
    bool serves_modbus() const { return modbus || modbus_rtu; }
    bool http = false; // serve the web monitor while the PLC runs
    WebSettings http_settings;
    bool http_settings_given = false; // an --http-... option other than --http
    bool mqtt = false;                // publish to an MQTT broker as a Sparkplug B edge node
    bool sparkplug_given = false;     // --sparkplug GROUP/NODE[/DEVICE]
    MqttSettings mqtt_settings;
    bool mqtt_settings_given = false; // an --mqtt-... option other than --mqtt
    bool opcua = false;               // serve OPC UA (the gateway) while the PLC runs
    OpcuaSettings opcua_settings;
    bool opcua_settings_given = false; // an --opcua-... option other than --opcua
    int realtime_priority = 0; // --realtime[=PRIO]: the PLC thread's real-time priority; 0: normal
    std::optional<uint32_t> cpu; // --cpu N: the CPU the PLC thread is pinned to
    bool capture = false;        // --capture COND: the --vcd file holds the window only
    CaptureSettings capture_settings;
    bool capture_window_given = false;  // --pre or --post
    std::vector<std::string> arguments; // the command line as given, after the program's name
    // Virtual time: cycles as fast as the CPU allows at simulated stamps
    // (run --virtual-time, and always for test).
    bool virtual_time = false;
    std::vector<std::string> scenario_files; // test: the files, in order
    std::string junit;                       // test: the JUnit XML file
    bool keep_retain = false;                // test: in the current directory, on its retain file
    std::string start_directory;             // test: where relative paths of scenario steps point
    std::string scenario_name;               // test: the scenario file as given, for messages
    std::string config_file;                 // --config FILE: options read from FILE
};

struct ParsedOptions {
    bool ok = false;
    Options options;
    std::string error;
    std::string hint; // the one hint under the error: "did you mean ...?", or where help is
};

ParsedOptions parse_options(const std::vector<std::string> &arguments);

const char *usage_text();

} // namespace korvel1::host
