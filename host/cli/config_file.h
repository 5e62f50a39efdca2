// The configuration file of --config: one option a line, written as on the
// command line without the leading dashes ("plc-id 4B31", "modbus 502",
// "http 127.0.0.1:8080"); a '#' at the start of a word begins a comment to
// the end of the line; blank lines are skipped. The rest of the line after
// the name is the option's value as it stands, blanks and all
// ("log-message line 3 started"), except for an option that takes a list
// ("trace STEP1 STEP2"), whose values are the words. Each line becomes the
// words of the command line, and the options read them through the one
// table of options, so the file has no grammar of its own.
#pragma once

#include <string>
#include <vector>

namespace korvel1::host {

struct ConfigLine {
    int number = 0;                 // 1-based, for "FILE:LINE: ..."
    std::vector<std::string> words; // as on the command line: {"--plc-id=4B31"}
};

struct ConfigFile {
    bool ok = false;
    std::string error; // "FILE:LINE: ..." or why the file cannot be read
    std::vector<ConfigLine> lines;
};

ConfigFile read_config_file(const std::string &path);
// The words of one line's text, or false with the reason.
bool config_line_words(const std::string &text, std::vector<std::string> &words,
                       std::string &error);

} // namespace korvel1::host
