// The Sparkplug B edge node's own state, on one thread (the MQTT link's
// frame consumer) and without any I/O: what to publish when, with which
// sequence number. A session (one accepted connection) begins with the
// births - NBIRTH (seq 0) with bdSeq, the rebirth control and the cycle
// figures, then DBIRTH with every variable - and goes on with data by
// exception: each DDATA carries every change since the previous one, in the
// order of the fills with each fill's time, so a pulse shorter than the
// interval between messages still shows. At most `rate` data messages a
// second leave; changes wait meanwhile (beyond kMaxPendingMetrics waiting,
// only each variable's latest is kept, and the others counted). NDATA
// carries the figures that changed, at most once a second.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collection/frame.h"
#include "driver/cycle_figures.h"
#include "mqtt/mqtt_settings.h"
#include "mqtt/sparkplug_payload.h"

namespace korvel1::host {

inline constexpr size_t kMaxPendingMetrics = 1024;

struct OutgoingMessage {
    std::string topic;
    std::string payload;
};

class SparkplugNode {
  public:
    explicit SparkplugNode(const MqttSettings &settings);

    // spBv1.0/GROUP/KIND/NODE and spBv1.0/GROUP/KIND/NODE/DEVICE.
    std::string node_topic(const char *kind) const;
    std::string device_topic(const char *kind) const;
    // The NDEATH registered as the will of the connection with bd_seq.
    static std::string death_payload(uint64_t bd_seq, uint64_t now_ms);

    void begin_session(uint64_t bd_seq);
    void end_session();
    // NCMD Node Control/Rebirth: the births again, with the same bdSeq.
    void rebirth();

    // A fill's values at its time (ms since the epoch).
    void take_frame(const Frame &frame, uint64_t timestamp_ms);
    void take_figures(const CycleFigures &figures);

    // What is due at now_ns (a steady clock), at most room messages: the
    // births once a frame is in, then data as the rate allows.
    std::vector<OutgoingMessage> due(int64_t now_ns, uint64_t now_ms, size_t room);
    // DDEATH, then NDEATH: the end of a session on purpose.
    std::vector<OutgoingMessage> deaths(uint64_t now_ms);

    bool births_due() const { return in_session_ && births_due_; }
    uint64_t births() const { return births_; }
    uint64_t coalesced() const { return coalesced_; }

  private:
    uint64_t next_seq();
    void queue_change(uint32_t index, const RawValue &value, uint64_t timestamp_ms);
    void compact_pending();
    std::vector<NodeMetric> figure_metrics() const;
    OutgoingMessage node_birth(uint64_t now_ms);
    OutgoingMessage device_birth(uint64_t now_ms);
    std::optional<OutgoingMessage> device_data(uint64_t now_ms);
    std::optional<OutgoingMessage> node_data(int64_t now_ns, uint64_t now_ms);

    const std::string group_, node_, device_;
    const int64_t data_interval_ns_;

    bool in_session_ = false;
    bool births_due_ = false;
    uint64_t bd_seq_ = 0;
    uint64_t seq_ = 0;
    uint64_t births_ = 0;
    uint64_t coalesced_ = 0;
    int64_t next_data_ns_ = 0;
    int64_t next_figures_ns_ = 0;

    // By debug index: the latest fill's value and the last one queued or told.
    std::vector<std::optional<VariableValue>> current_;
    std::vector<std::optional<RawValue>> told_;
    std::vector<VariableValue> pending_;
    CycleFigures figures_;
    std::vector<NodeMetric> figures_told_;
};

} // namespace korvel1::host
