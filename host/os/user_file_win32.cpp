/*
 * Refuses directories and anything that is not a disk file, then reads the rest in chunks up to a
 * limit.
 */
#include "os/user_file.h"

#include <windows.h>

#include "os/file_error.h"

namespace korvel1::host {

bool read_user_file(const std::string &path, size_t max_bytes, std::string &content,
                    std::string &reason) {
    // Asked before the open, because CreateFileA without FILE_FLAG_BACKUP_SEMANTICS refuses a
    // directory with a mere access error.
    if (is_directory_path(path, reason)) return false;
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = file_error_reason(path, 0);
        return false;
    }
    // A pipe or a console would block the read.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        reason = "not a regular file";
        CloseHandle(file);
        return false;
    }
    // Reached only after the checks, so a refused path leaves content as it was.
    content.clear();
    char buffer[4096];
    while (content.size() < max_bytes) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            reason = "the file could not be read";
            CloseHandle(file);
            return false;
        }
        if (got == 0) break;
        content.append(buffer, got);
    }
    // The last chunk may pass the limit: 4096 + 4096 bytes for a max_bytes of 5000 are cut to
    // 5000.
    if (content.size() > max_bytes) content.resize(max_bytes);
    CloseHandle(file);
    return true;
}

} // namespace korvel1::host
