// The printed map takes the names from the catalogue, so it cannot drift
// from the variables the addresses stand for.
#include "modbus/modbus_map.h"

#include <cstdio>

#include "values/catalogue.h"

namespace korvel1::host {

namespace {

// A variable's position in the array is its address and the element its catalogue index: discrete
// input 10 holds 40, so that row shows the name of catalogue entry 40. Reordering an array
// therefore moves addresses for clients.
template <size_t N>
std::string rows(const char *table, const std::array<uint32_t, N> &variables, const char *access) {
    std::string text;
    for (size_t address = 0; address < N; ++address) {
        char line[128];
        // snprintf cuts a row at 127 characters, and a cut row would lose its line break too, so
        // keep names and access texts short.
        std::snprintf(line, sizeof line, "%-18s %5zu  %-8s %s\n", table, address,
                      catalogue()[variables[address]].name.c_str(), access);
        text += line;
    }
    return text;
}

} // namespace

std::string modbus_map_text() {
    std::string text = "Modbus TCP map of korvel1-host (0-based addresses, unit id ignored)\n"
                       "table              addr  variable access\n";
    text += rows("coil", kCoilVariables, "read/write: a write sets the input");
    text += rows("discrete input", kDiscreteInputVariables, "read");
    text +=
        rows("holding register", kHoldingRegisterVariables, "read/write: a write sets the input");
    text += rows("input register", kInputRegisterVariables, "read");
    char line[128];
    // The tick has no entry in kInputRegisterVariables, so rows() cannot print it; its two
    // registers are added by hand and must stay directly after that table's rows to keep the
    // addresses ascending.
    std::snprintf(line, sizeof line, "%-18s %5u  %-8s %s\n", "input register", kTickLowRegister,
                  "tick", "read: low 16 bits of the tick of the cycle the values come from");
    text += line;
    std::snprintf(line, sizeof line, "%-18s %5u  %-8s %s\n", "input register", kTickHighRegister,
                  "tick", "read: high 16 bits of that tick");
    text += line;
    text += "Writes take effect between two cycles and stay until written again, like a wired\n"
            "input; a console or scenario force of the same input wins while it lasts.\n";
    return text;
}

} // namespace korvel1::host
