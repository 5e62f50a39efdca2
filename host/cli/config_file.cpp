#include "cli/config_file.h"

#include <sstream>
#include <string_view>

#include "cli/option_table.h"
#include "os/user_file.h"
#include "values/command_words.h"

namespace korvel1::host {

namespace {

constexpr std::string_view kBlanks = " \t\r";
constexpr size_t kMostConfigBytes = size_t{1} << 20;

std::string_view trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The text before a comment: '#' at the start of the line or after a blank.
std::string_view without_comment(std::string_view text) {
    for (size_t at = 0; at < text.size(); ++at)
        if (text[at] == '#' && (at == 0 || kBlanks.find(text[at - 1]) != std::string_view::npos))
            return text.substr(0, at);
    return text;
}

bool takes_list(const OptionRow &row) { return std::string_view(row.argument).ends_with("..."); }

} // namespace

bool config_line_words(const std::string &text, std::vector<std::string> &words,
                       std::string &error) {
    words.clear();
    const std::string_view line = trimmed(without_comment(text));
    if (line.empty()) return true;
    const size_t blank = line.find_first_of(kBlanks);
    const std::string name(line.substr(0, blank));
    const std::string_view rest =
        blank == std::string_view::npos ? std::string_view() : trimmed(line.substr(blank));
    if (name.starts_with("-")) {
        const std::string bare = name.substr(name.find_first_not_of('-'));
        error = "write the option as '" + bare + "', without the leading dashes";
        return false;
    }
    const std::string option = "--" + name;
    const OptionRow *row = find_option(option);
    if (row != nullptr && takes_list(*row)) {
        words.push_back(option);
        for (std::string &word : split_words(rest))
            words.push_back(std::move(word));
    } else if (rest.empty()) {
        words.push_back(option);
    } else {
        // One word holds the value whatever it is: blanks, a leading dash.
        words.push_back(option + "=" + std::string(rest));
    }
    return true;
}

ConfigFile read_config_file(const std::string &path) {
    ConfigFile file;
    std::string content, reason;
    // A FIFO or a device named here is refused at once, never waited for.
    if (!read_user_file(path, kMostConfigBytes + 1, content, reason)) {
        file.error = "cannot read the configuration file '" + path + "': " + reason;
        return file;
    }
    if (content.size() > kMostConfigBytes) {
        file.error = "the configuration file '" + path + "' is larger than 1 MiB";
        return file;
    }
    std::istringstream in(content);
    int number = 0;
    for (std::string text; std::getline(in, text);) {
        ConfigLine line{++number, {}};
        std::string error;
        if (!config_line_words(text, line.words, error)) {
            file.error = std::string(path)
                             .append(":")
                             .append(std::to_string(number))
                             .append(": ")
                             .append(error);
            return file;
        }
        if (!line.words.empty()) file.lines.push_back(std::move(line));
    }
    file.ok = true;
    return file;
}

} // namespace korvel1::host
