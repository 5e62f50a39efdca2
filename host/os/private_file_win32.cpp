/*
 * Creates a file that must not exist yet, writes and flushes its content, and deletes it again on
 * failure.
 */
#include <windows.h>

#include "os/private_file.h"

namespace korvel1::host {

bool create_private_file(const std::string &path, const std::string &content, std::string &error) {
    // CREATE_NEW fails on an existing path.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = path + ": cannot be created (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    DWORD written = 0;
    const bool ok =
        WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
        written == content.size() && FlushFileBuffers(file);
    // Closed before the delete below, which share mode 0 would refuse while this handle is open.
    CloseHandle(file);
    if (!ok) {
        DeleteFileA(path.c_str());
        error = path + ": cannot be written";
    }
    return ok;
}

} // namespace korvel1::host
