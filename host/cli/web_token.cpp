/*
 * Settles on one token in three steps: a file named by the caller, else the kept file, else a new
 * token that is written to the kept file. A named file that cannot be read is an error and never
 * leads to a new token.
 */
#include "cli/web_token.h"

#include <filesystem>
#include <system_error>

#include "os/private_file.h"
#include "web/web_api.h"

namespace korvel1::host {

bool web_token(const std::string &token_file, WebToken &out, std::string &error) {
    out = {};
    out.file = token_file.empty() ? kKeptTokenFile : token_file;
    std::error_code ignored;
    if (!token_file.empty() || std::filesystem::exists(kKeptTokenFile, ignored)) {
        if (read_token_file(out.file, out.token, error)) return true;
        if (token_file.empty()) {
            // The reader's message may start with the option's name, which the user did not give
            // here, so that prefix is swapped for wording about the kept file.
            if (error.starts_with("--http-token-file "))
                error.replace(0, std::string("--http-token-file ").size(), "the kept web token ");
            error += " (delete " + out.file + " to have a new token made)";
        }
        return false;
    }
    out.token = make_token();
    out.made = true;
    if (create_private_file(kKeptTokenFile, out.token + "\n", error)) return true;
    // Another host made it first: take its token.
    if (std::filesystem::exists(kKeptTokenFile, ignored)) {
        out.made = false;
        return read_token_file(out.file, out.token, error);
    }
    error = "cannot keep the web monitor's token: " + error;
    return false;
}

} // namespace korvel1::host
