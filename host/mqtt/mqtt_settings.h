// What --mqtt, --sparkplug and their companions say: the broker to connect
// to, how to authenticate, and the Sparkplug B identity of this edge node.
#pragma once

#include <cstdint>
#include <string>

namespace korvel1::host {

struct MqttSettings {
    // The broker: [mqtt://|mqtts://][USER@]HOST[:PORT].
    bool tls = false;
    std::string user; // empty: connect without a user name
    std::string host;
    uint16_t port = 1883; // 8883 for mqtts:// unless a port is named
    std::string password_file;
    std::string ca_file;   // mqtts without it: the system's certificate authorities
    std::string cert_file; // the client's own certificate and key, both or neither
    std::string key_file;
    int keepalive_s = 30;

    // Sparkplug B: spBv1.0/GROUP/.../NODE[/DEVICE].
    std::string group;
    std::string node;
    std::string device = "PLC";
    bool writes = false; // DCMD writes of inputs are applied
    uint32_t rate = 10;  // data messages (DDATA and NDATA) a second at most
};

// Both false with the error set when the text does not fit.
bool parse_broker_address(const std::string &text, MqttSettings &settings, std::string &error);
bool parse_sparkplug_identity(const std::string &text, MqttSettings &settings, std::string &error);

// "mqtt://user@host:1883", for the messages.
std::string broker_text(const MqttSettings &settings);

} // namespace korvel1::host
