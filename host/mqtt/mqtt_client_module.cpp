// The host's side of the libmosquitto backend: MqttClient as the run sees
// it, over the MqttConnection of the module korvel1-host-mqtt, which start()
// loads (see mqtt_client.h).
#include "driver/library_loader.h"
#include "mqtt/mqtt_client.h"

namespace korvel1::host {

namespace {

constexpr const char *kModuleFile = "korvel1-host-mqtt.so";
// Must match the extern "C" name in mqtt_client_entry.cpp letter for letter. Factory must match
// that function's parameters too, since the cast from a bare symbol leaves the compiler nothing to
// check.
constexpr const char *kFactory = "korvel1_host_mqtt_connection";

using Factory = MqttConnection *(*)(const MqttSettings &, const std::string &,
                                    const std::vector<std::string> &, MqttSessionHandler &,
                                    const std::function<void(const std::string &)> &);

} // namespace

// connection is null until start() has loaded the module, so every method that uses it has an
// answer for null.
struct MqttClient::State {
    MqttSettings settings;
    std::string will_topic;
    std::vector<std::string> subscriptions;
    MqttSessionHandler &handler;
    std::function<void(const std::string &)> note;
    std::unique_ptr<MqttConnection> connection; // from start() on
};

MqttClient::MqttClient(const MqttSettings &settings, std::string will_topic,
                       std::vector<std::string> subscriptions, MqttSessionHandler &handler,
                       std::function<void(const std::string &)> note)
    : state_(new State{settings, std::move(will_topic), std::move(subscriptions), handler,
                       std::move(note), nullptr}) {}

// Stops the connection while it still exists; state_ is destroyed after this body and deletes it.
MqttClient::~MqttClient() { stop(); }

// Says only that this build has a backend. Whether the module can be loaded shows in start().
bool MqttClient::available() { return true; }

bool MqttClient::start(std::string &error) {
    State &s = *state_;
    // The handle is not kept and the module is not unloaded here, because the connection's code
    // and virtual table live in it.
    void *module = open_host_module(kModuleFile, error);
    if (!module) return false;
    const auto factory = reinterpret_cast<Factory>(host_module_symbol(module, kFactory));
    if (!factory) {
        error = std::string("the module ") + kModuleFile + " has no " + kFactory;
        return false;
    }
    // If the connection's own start fails, the object stays: publish() then returns false, room()
    // is 0 and stop() finds no thread to join.
    s.connection.reset(factory(s.settings, s.will_topic, s.subscriptions, s.handler, s.note));
    return s.connection->start(error);
}

bool MqttClient::publish(const std::string &topic, const std::string &payload) {
    return state_->connection && state_->connection->publish(topic, payload);
}

size_t MqttClient::room() const { return state_->connection ? state_->connection->room() : 0; }

void MqttClient::stop() {
    if (state_->connection) state_->connection->stop();
}

MqttClientCounters MqttClient::counters() const {
    // All counters are zero before the module is loaded.
    return state_->connection ? state_->connection->counters() : MqttClientCounters{};
}

} // namespace korvel1::host
