// korvel1-host: runs the Korvel1 PLC library, watches and forces its
// variables, plays scenarios and records traces.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/listings.h"
#include "cli/options.h"
#include "cli/plc_run.h"
#include "cli/scenario_tests.h"
#include "korvel1_version.h"
#include "modbus/modbus_map.h"
#include "output/display.h"
#include "values/action_grammar.h"

int main(int argc, char **argv) {
    using namespace korvel1::host;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const ParsedOptions parsed = parse_options(arguments);
    if (!parsed.ok) {
        print_error(parsed.error);
        if (!parsed.hint.empty()) print_error(parsed.hint);
        return kExitUsage;
    }
    switch (parsed.options.command) {
    case Command::Help:
        if (parsed.options.help_topic == HelpTopic::Options)
            print_line(usage_text());
        else
            print_line(grammar_help(
                parsed.options.help_topic == HelpTopic::Console ? Place::Prompt : Place::Scenario));
        return kExitOk;
    case Command::Version:
        // The version of the sources it was built from; the library it loads
        // exports none of its own.
        print_line(std::string("korvel1-host ") + KORVEL1_VERSION_STRING);
        return kExitOk;
    case Command::Vars:
        return list_variables(parsed.options);
    case Command::ModbusMap: {
        const ModbusMap &map = *parsed.options.modbus_settings.map;
        std::fputs((parsed.options.json ? map.json() : map.text()).c_str(), stdout);
        return kExitOk;
    }
    case Command::Run:
    case Command::Console:
        return run_plc(parsed.options);
    case Command::Test:
        return test_scenarios(parsed.options);
    }
    return kExitUsage;
}
