// The backend for builds without libmosquitto (the Windows build: Debian has
// no libmosquitto for mingw-w64). It never starts.
#include "mqtt/mqtt_client.h"

namespace korvel1::host {

struct MqttClient::State {};

// The header's signature, by value because the real backend keeps them.
MqttClient::MqttClient(
    const MqttSettings &, std::string, // NOLINT(performance-unnecessary-value-param)
    std::vector<std::string>,          // NOLINT(performance-unnecessary-value-param)
    MqttSessionHandler &,
    std::function<void(const std::string &)>) // NOLINT(performance-unnecessary-value-param)
{}

MqttClient::~MqttClient() = default;

bool MqttClient::available() { return false; }

bool MqttClient::start(std::string &error) {
    error = kNoMqttMessage;
    return false;
}

bool MqttClient::publish(const std::string &, const std::string &) { return false; }

size_t MqttClient::room() const { return 0; }

void MqttClient::stop() {}

MqttClientCounters MqttClient::counters() const { return {}; }

} // namespace korvel1::host
