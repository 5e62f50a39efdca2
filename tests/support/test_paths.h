// Where the tests find the built library, the helper executables and the
// source tree (with wine's drive prefix in the Windows build).
#pragma once

#include <string>

namespace korvel1::test {

// Path of the shared library as built (libKorvel1.so or Korvel1.dll).
std::string library_path();
// Path of a *_tool executable built beside the tests (".exe" added on Windows).
std::string tool_path(const std::string &name);
// Path of the korvel1-host executable, which is built beside the library.
std::string host_program_path();
// The project's source directory.
std::string source_dir();

} // namespace korvel1::test
