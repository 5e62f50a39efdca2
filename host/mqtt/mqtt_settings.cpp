/*
 * Turns the text of the broker and identity options into MqttSettings, and a broker back into text
 * for messages. Both parsers work on local copies and fill the settings only after every check has
 * passed, so a refused text leaves them as they were. The error then repeats the text given and
 * the form expected.
 */
#include "mqtt/mqtt_settings.h"

#include <charconv>
#include <vector>

namespace korvel1::host {

namespace {

constexpr const char *kBrokerForm = "expected [mqtt://|mqtts://][USER@]HOST[:PORT], e.g. "
                                    "127.0.0.1, mqtts://plant@broker.example:8883";

// The whole text must be a number from 1 to 65535: "1883x", "0", "70000" and an empty text all
// fail. port is written only on success, so a caller's default survives a failure.
bool port_number(const std::string &text, uint16_t &port) {
    unsigned value = 0;
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value == 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// A topic level of our own: not empty, and none of the characters MQTT
// gives a meaning in topics.
bool valid_level(const std::string &level) {
    if (level.empty()) return false;
    // The cast keeps bytes of 0x80 and above, as in UTF-8 names, from looking negative and being
    // refused as control characters.
    for (char c : level)
        if (c == '+' || c == '#' || c == '/' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

// Keeps empty parts, so "a//b" gives "a", "" and "b", and an empty text gives one empty part. The
// level check can then refuse them.
std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? at : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

} // namespace

// Takes the text apart from the left: scheme, user, then host and port. An empty host marks any
// failure on the way and is reported once at the end.
bool parse_broker_address(const std::string &text, MqttSettings &s, std::string &error) {
    std::string rest = text;
    bool tls = false;
    if (rest.starts_with("mqtts://")) {
        tls = true;
        rest = rest.substr(8);
    } else if (rest.starts_with("mqtt://")) {
        rest = rest.substr(7);
    } else if (rest.find("://") != std::string::npos) {
        error = "--mqtt '" + text + "': only mqtt:// and mqtts:// are known; " + kBrokerForm;
        return false;
    }
    std::string user;
    // The last '@' separates the user, so a user name may itself contain one.
    if (const size_t at = rest.rfind('@'); at != std::string::npos) {
        user = rest.substr(0, at);
        rest = rest.substr(at + 1);
    }
    // The scheme's default, replaced only when a valid port is named.
    uint16_t port = tls ? 8883 : 1883;
    std::string host = rest;
    // [::1]:1883 names an IPv6 address; a bare one has more than one colon.
    if (rest.starts_with('[')) {
        // For "[::1]:8884", close is 4, the host becomes "::1" and the rest ":8884". Anything
        // after the bracket other than a colon and a valid port is an error.
        const size_t close = rest.find(']');
        if (close == std::string::npos)
            host.clear();
        else {
            host = rest.substr(1, close - 1);
            const std::string after = rest.substr(close + 1);
            if (!after.empty() && (after[0] != ':' || !port_number(after.substr(1), port)))
                host.clear();
        }
    } else if (const size_t colon = rest.rfind(':');
               colon != std::string::npos && rest.find(':') == colon) {
        // Reached only with exactly one colon. A bare "::1" has more, so it stays whole as the
        // host and keeps the default port.
        host = rest.substr(0, colon);
        if (!port_number(rest.substr(colon + 1), port)) host.clear();
    }
    // The last condition catches "@host", where an '@' is present but the user before it is empty.
    if (host.empty() || host.find('/') != std::string::npos ||
        (user.empty() && text.find('@') != std::string::npos)) {
        error = "--mqtt '" + text + "': " + kBrokerForm;
        return false;
    }
    s.tls = tls;
    s.user = user;
    s.host = host;
    s.port = port;
    return true;
}

bool parse_sparkplug_identity(const std::string &text, MqttSettings &s, std::string &error) {
    const std::vector<std::string> levels = split(text, '/');
    bool valid = levels.size() == 2 || levels.size() == 3;
    for (const std::string &level : levels)
        valid = valid && valid_level(level);
    if (!valid) {
        error = "--sparkplug '" + text +
                "': expected GROUP/NODE or GROUP/NODE/DEVICE, each a name without '/', '+' "
                "and '#'";
        return false;
    }
    s.group = levels[0];
    s.node = levels[1];
    // The two-level form sets the default device name, replacing any name the settings held
    // before.
    s.device = levels.size() == 3 ? levels[2] : MqttSettings().device;
    return true;
}

std::string broker_text(const MqttSettings &s) {
    // A colon in the host means an IPv6 address, which needs its brackets back to keep the port
    // apart.
    const bool v6 = s.host.find(':') != std::string::npos;
    return std::string(s.tls ? "mqtts://" : "mqtt://") + (s.user.empty() ? "" : s.user + "@") +
           (v6 ? "[" + s.host + "]" : s.host) + ":" + std::to_string(s.port);
}

} // namespace korvel1::host
