// Connects a run of the PLC to an MQTT broker as a Sparkplug B edge node.
// Frames come from the FrameHub on the link's own consumer thread, which
// keeps the node's state (SparkplugNode) and hands finished messages to the
// connection (MqttClient); commands arrive on the connection's thread,
// which decodes and checks them and passes writes to the driver's holds.
// Neither thread is ever waited for by the PLC or the main loop.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collection/frame_hub.h"
#include "driver/cycle_figures.h"
#include "driver/plc_driver.h"
#include "mqtt/mqtt_client.h"
#include "mqtt/sparkplug_node.h"

namespace korvel1::host {

struct MqttCounters {
    MqttClientCounters connection;
    uint64_t births = 0;         // NBIRTH/DBIRTH pairs published
    uint64_t rebirths = 0;       // rebirth requests taken
    uint64_t commands = 0;       // NCMD and DCMD messages
    uint64_t writes = 0;         // DCMD writes applied
    uint64_t writes_refused = 0; // DCMD writes refused without --mqtt-writes
    uint64_t bad_commands = 0;   // commands that changed nothing, by fault below
    std::array<uint64_t, kCommandFaultKinds> faults{};
    uint64_t coalesced = 0; // changes folded into a later one of the same variable
};

class MqttLink : public FrameConsumer, public MqttSessionHandler {
  public:
    using FiguresSource = std::function<CycleFigures()>;
    using Noter = std::function<void(const std::string &)>;

    MqttLink(PlcDriver &driver, const MqttSettings &settings, FiguresSource figures, Noter note);
    ~MqttLink() override;

    // Every variable: the device's birth names them all. Request before the PLC starts.
    static std::vector<Change> traces();
    // The consumer's queue: deep enough that no fill's change is lost to a
    // short stall of the link's thread.
    static ConsumerSettings consumer_settings();

    bool start(std::string &error);
    // No write is applied after this (before the PLC's final cycle).
    void close_writes() { writes_open_ = false; }
    // After the hub has stopped (and the deaths are handed over): the
    // connection sends what waits, disconnects and ends.
    void stop();
    MqttCounters counters() const;

    // Consumer thread.
    void on_frame(const Frame &frame) override;
    void on_pause() override;
    void on_end() override;

    // Connection thread.
    std::string will_payload(uint64_t bd_seq) override;
    void session_began(uint64_t bd_seq) override;
    void session_ended() override;
    void message(const std::string &topic, std::string_view payload) override;

  private:
    struct SessionEvent {
        bool began;
        uint64_t bd_seq;
    };

    void take_events();
    void publish_due();
    void publish(const std::vector<OutgoingMessage> &messages);
    uint64_t frame_time_ms(const Frame &frame);
    void take_device_command(std::string_view payload);
    void take_node_command(std::string_view payload);
    void count_fault(const DecodedCommand &command, const char *kind);
    // The one place where MQTT changes the PLC's inputs.
    void apply_writes(const std::vector<WriteRequest> &writes);

    PlcDriver &driver_;
    const MqttSettings settings_;
    const FiguresSource figures_;
    const Noter note_;
    SparkplugNode node_; // the consumer thread's
    const std::string ncmd_topic_, dcmd_topic_;
    std::unique_ptr<MqttClient> client_;
    std::atomic<bool> writes_open_{true};

    std::mutex events_mutex_; // guards events_ and rebirth_
    std::vector<SessionEvent> events_;
    bool rebirth_ = false;

    // The consumer thread's.
    int64_t epoch_offset_ms_ = -1;
    int64_t next_figures_ns_ = 0;

    // The connection thread's.
    std::array<bool, kCommandFaultKinds> fault_said_{};
    bool refusal_said_ = false;

    std::atomic<uint64_t> births_{0}, rebirths_{0}, commands_{0}, writes_{0}, writes_refused_{0},
        bad_commands_{0}, coalesced_{0};
    std::array<std::atomic<uint64_t>, kCommandFaultKinds> faults_{};
};

} // namespace korvel1::host
