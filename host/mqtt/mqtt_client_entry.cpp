// The entry of the module korvel1-host-mqtt: its libmosquitto MqttClient as
// the MqttConnection the host's side (mqtt_client_module.cpp) drives.
#include "mqtt/mqtt_client.h"

namespace korvel1::host {

namespace {

// Holds the module's own MqttClient and forwards to it. The host has a class of the same name, so
// it reaches this one through the virtual calls alone.
class Connection : public MqttConnection {
  public:
    // The strings, the list and note are moved into the client, but handler stays a reference and
    // must outlive this object.
    Connection(const MqttSettings &settings, std::string will_topic,
               std::vector<std::string> subscriptions, MqttSessionHandler &handler,
               std::function<void(const std::string &)> note)
        : client_(settings, std::move(will_topic), std::move(subscriptions), handler,
                  std::move(note)) {}

    bool start(std::string &error) override { return client_.start(error); }
    bool publish(const std::string &topic, const std::string &payload) override {
        return client_.publish(topic, payload);
    }
    size_t room() const override { return client_.room(); }
    void stop() override { client_.stop(); }
    MqttClientCounters counters() const override { return client_.counters(); }

  private:
    MqttClient client_;
};

} // namespace

} // namespace korvel1::host

// The module's one entry: mqtt_client_module.cpp resolves it by name.
extern "C" __attribute__((visibility("default"))) korvel1::host::MqttConnection *
korvel1_host_mqtt_connection(const korvel1::host::MqttSettings &settings,
                             const std::string &will_topic,
                             const std::vector<std::string> &subscriptions,
                             korvel1::host::MqttSessionHandler &handler,
                             const std::function<void(const std::string &)> &note) {
    // The host owns the result. Deleting it through MqttConnection is enough: the virtual
    // destructor reaches client_, whose own destructor stops the thread. The topic and the
    // subscriptions are copied on the way in, so the host's need not stay.
    return new korvel1::host::Connection(settings, will_topic, subscriptions, handler, note);
}
