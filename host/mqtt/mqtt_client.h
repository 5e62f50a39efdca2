// The MQTT connection of korvel1-host. Two backends, chosen when the host is
// built: libmosquitto (mqtt_client_mosquitto.cpp) or none
// (mqtt_client_none.cpp, for builds without it, which refuses to start).
// libmosquitto, and the TLS libraries it brings, live in a module of their
// own (korvel1-host-mqtt: mqtt_client_mosquitto.cpp, mqtt_client_entry.cpp),
// which the host's MqttClient (mqtt_client_module.cpp) loads at start():
// a run without --mqtt never maps them.
//
// The connection runs on a thread of its own: it connects, keeps the session
// alive, reconnects after 0.5 s, 1 s, 2 s, ... up to 30 s between attempts
// (each wait drawn between half and all of that), and calls the handler there. Publishing from any
// other thread only hands the message over (at most kMaxOutstanding wait to be written; beyond
// that, or without a session, a message is dropped and counted), so neither the PLC nor the frame
// consumers ever wait for the network.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/mqtt_settings.h"

namespace korvel1::host {

inline constexpr size_t kMaxOutstanding = 1024;

// Called on the connection's thread; must not wait.
class MqttSessionHandler {
  public:
    virtual ~MqttSessionHandler() = default;
    // The will registered with the next connection attempt.
    virtual std::string will_payload(uint64_t bd_seq) = 0;
    // The broker accepted the connection whose will carries bd_seq; the
    // subscriptions are sent.
    virtual void session_began(uint64_t bd_seq) = 0;
    virtual void session_ended() = 0;
    virtual void message(const std::string &topic, std::string_view payload) = 0;
};

struct MqttClientCounters {
    uint64_t connects = 0;  // sessions the broker accepted
    uint64_t refused = 0;   // connections the broker refused (user name, password, ...)
    uint64_t failed = 0;    // attempts that ended before the broker answered
    uint64_t lost = 0;      // sessions that ended while the run went on
    uint64_t published = 0; // messages handed to a session
    uint64_t dropped = 0;   // messages not sent: no session, too many waiting, or lost unwritten
    uint64_t received = 0;  // messages that arrived on the subscriptions
};

class MqttClient {
  public:
    // will_topic: where the broker publishes the will; subscriptions: made
    // at the start of every session. note: where the connection reports
    // (called from its thread).
    MqttClient(const MqttSettings &settings, std::string will_topic,
               std::vector<std::string> subscriptions, MqttSessionHandler &handler,
               std::function<void(const std::string &)> note);
    ~MqttClient();
    MqttClient(const MqttClient &) = delete;
    MqttClient &operator=(const MqttClient &) = delete;

    // false when this build has no MQTT client.
    static bool available();

    // Reads the password file, sets up TLS and starts the connection's
    // thread; false with error set when it cannot. A broker that cannot be
    // reached is no error: the thread keeps trying.
    bool start(std::string &error);
    // Any thread. false when the message was dropped (and counted).
    bool publish(const std::string &topic, const std::string &payload);
    // How many messages may be handed over now (0 without a session).
    size_t room() const;
    // Sends what was handed over (at most 2 s more), disconnects and ends
    // the thread; safe to call twice.
    void stop();
    MqttClientCounters counters() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The message of a build without MQTT.
// What the module hands the host: its MqttClient behind virtual calls.
class MqttConnection {
  public:
    virtual ~MqttConnection() = default;
    virtual bool start(std::string &error) = 0;
    virtual bool publish(const std::string &topic, const std::string &payload) = 0;
    virtual size_t room() const = 0;
    virtual void stop() = 0;
    virtual MqttClientCounters counters() const = 0;
};

inline constexpr const char *kNoMqttMessage =
    "this build of korvel1-host has no MQTT client (it was built without libmosquitto)";

} // namespace korvel1::host
