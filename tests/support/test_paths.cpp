/*
 * Builds the paths from macros set at compile time.
 */
#include "support/test_paths.h"

namespace korvel1::test {

std::string library_path() { return KORVEL1_LIBRARY_PATH; }

std::string tool_path(const std::string &name) {
    return std::string(KORVEL1_TOOLS_DIR) + "/" + name + KORVEL1_EXECUTABLE_SUFFIX;
}

std::string host_program_path() {
    const std::string library = library_path();
    // Cuts at the last separator of either kind, so out/lib/x.so gives out/lib.
    const std::string directory = library.substr(0, library.find_last_of("/\\"));
    return directory + "/korvel1-host" + KORVEL1_EXECUTABLE_SUFFIX;
}

std::string source_dir() { return KORVEL1_SOURCE_DIR; }

} // namespace korvel1::test
