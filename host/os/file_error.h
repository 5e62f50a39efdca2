// Why a file could not be opened, in the system's own words ("No such file
// or directory", "Permission denied", "Is a directory"), for messages such
// as "cannot read the scenario file 'x.scn': No such file or directory".
#pragma once

#include <string>

namespace korvel1::host {

// error_number: errno as the failed open left it (0 when unknown; the
// reason is then looked for in the file system).
std::string file_error_reason(const std::string &path, int error_number);

// Opening a directory for reading succeeds on some systems and only the
// reads fail: true, with the reason, when path names one.
bool is_directory_path(const std::string &path, std::string &reason);

} // namespace korvel1::host
