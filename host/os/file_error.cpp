/*
 * Explains a failed open by testing for a directory first, then the caller's errno, then a fresh
 * status query.
 */
#include "os/file_error.h"

#include <filesystem>
#include <system_error>

namespace korvel1::host {

bool is_directory_path(const std::string &path, std::string &reason) {
    // A path that cannot be examined counts as no directory, and reason stays untouched.
    std::error_code ignored;
    if (!std::filesystem::is_directory(path, ignored)) return false;
    reason = std::make_error_code(std::errc::is_a_directory).message();
    return true;
}

std::string file_error_reason(const std::string &path, int error_number) {
    std::string reason;
    if (is_directory_path(path, reason)) return reason;
    if (error_number != 0) return std::generic_category().message(error_number);
    std::error_code status;
    (void)std::filesystem::status(path, status);
    if (status) return status.message();
    return "the system gave no reason";
}

} // namespace korvel1::host
