// A file only its owner may read and write (0600 on POSIX; on Windows the
// directory's own access list, which the working directory of a service
// keeps to its user), made new: an existing file is never overwritten.
#pragma once

#include <string>

namespace korvel1::host {

// false with error when the file exists already or cannot be made.
bool create_private_file(const std::string &path, const std::string &content, std::string &error);

} // namespace korvel1::host
