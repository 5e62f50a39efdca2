// The web monitor's token, the same from one run to the next so that a
// bookmarked address keeps working: kept in a file of the working
// directory that only its owner may read, made on first use. A token file
// named on the command line (--http-token-file) takes its place. Delete the
// kept file to have a new token made at the next start.
#pragma once

#include <string>

namespace korvel1::host {

inline constexpr const char *kKeptTokenFile = "korvel1-web-token";

struct WebToken {
    std::string token;
    std::string file;  // where it came from
    bool made = false; // the kept file was made just now
};

// token_file: --http-token-file's value, or empty. false with error when
// the file cannot be read, holds no token, or cannot be made.
bool web_token(const std::string &token_file, WebToken &out, std::string &error);

} // namespace korvel1::host
