#include "support/test_paths.h"

namespace korvel1::test {

std::string library_path() { return KORVEL1_LIBRARY_PATH; }

std::string tool_path(const std::string &name) {
#ifdef _WIN32
    return std::string(KORVEL1_TOOLS_DIR) + "/" + name + ".exe";
#else
    return std::string(KORVEL1_TOOLS_DIR) + "/" + name;
#endif
}

std::string source_dir() { return KORVEL1_SOURCE_DIR; }

} // namespace korvel1::test
