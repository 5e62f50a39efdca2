#include "cli/listings.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/plc_run.h"
#include "driver/library_loader.h"
#include "driver/variable_reader.h"
#include "output/display.h"
#include "values/catalogue.h"
#include "web/value_json.h"

namespace korvel1::host {

namespace {

using nlohmann::json;

void print_json(const json &object) {
    print_line(object.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Which variables are retained is the library's to say: its initialisation
// marks them.
std::optional<std::vector<bool>> retained_variables(const Options &options, std::string &error) {
    LoadedLibrary library;
    const std::string path = options.library.empty() ? default_library_path() : options.library;
    if (!library.load(path, error)) return std::nullopt;
    std::optional<std::vector<bool>> retained = read_retained_flags(library.api());
    if (!retained) error = "the PLC library '" + path + "' does not say which variables it retains";
    return retained;
}

} // namespace

int list_variables(const Options &options) {
    std::string error;
    const std::optional<std::vector<bool>> retained = retained_variables(options, error);
    if (!retained) {
        print_error(error);
        return kExitFailed;
    }
    if (!options.json) print_line("index  name               type   role         retained");
    for (const Variable &v : catalogue()) {
        const bool kept = (*retained)[v.index];
        if (options.json) {
            json object = variable_json(v);
            object["retained"] = kept;
            print_json(object);
            continue;
        }
        char role[16];
        std::snprintf(role, sizeof role, "%-12s", role_name(v.role));
        std::string line = variable_line(v) + "  " + role + (kept ? " retained" : "");
        while (line.back() == ' ')
            line.pop_back();
        print_line(line);
    }
    return kExitOk;
}

} // namespace korvel1::host
