// Reading a file that the user named on the command line. Such a path may
// name anything: a FIFO or a device would hold an ordinary open or read for
// as long as its other end likes, and neither Ctrl-C nor a stop could end
// that wait. So it is opened without waiting and read only when it is a
// regular file.
#pragma once

#include <cstddef>
#include <string>

namespace korvel1::host {

// At most max_bytes of the file into content; false with reason set ("No
// such file or directory", "Is a directory", "not a regular file (a
// FIFO)"), and nothing waited for.
bool read_user_file(const std::string &path, size_t max_bytes, std::string &content,
                    std::string &reason);

} // namespace korvel1::host
