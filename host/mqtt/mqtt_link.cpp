/*
 * Links a PLC run to an MQTT broker using two threads that meet at a small locked queue. The
 * consumer callbacks first take the waiting session events, then feed frames or figures to the
 * Sparkplug node, and finally publish what the node says is due. The connection callbacks only
 * queue events for the node, but they decode commands themselves and pass accepted writes straight
 * to the driver. The counters are atomics, so they can be read from another thread while both are
 * working.
 */
#include "mqtt/mqtt_link.h"

#include <chrono>

#include "values/catalogue.h"

namespace korvel1::host {

namespace {

// How the holds show a value that a DCMD wrote: "set over mqtt".
Holder mqtt_holder() { return Holder::mqtt(); }

// The shortest time between two reads of the cycle figures in on_pause.
constexpr int64_t kFiguresReadNs = 1000000000;

// Paces messages and figure reads; a steady clock does not jump when the system time is set.
int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Gives the timestamps that go into payloads, in milliseconds since the epoch.
uint64_t wall_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

} // namespace

// The two command topics are built by node_, so node_ must stay declared ahead of them in the
// class: members are initialised in declaration order.
MqttLink::MqttLink(PlcDriver &driver, const MqttSettings &settings, FiguresSource figures,
                   Noter note)
    : driver_(driver), settings_(settings), figures_(std::move(figures)), note_(std::move(note)),
      node_(settings), ncmd_topic_(node_.node_topic("NCMD")),
      dcmd_topic_(node_.device_topic("DCMD")) {}

MqttLink::~MqttLink() { stop(); }

std::vector<Change> MqttLink::traces() {
    std::vector<Change> changes;
    for (uint32_t index = 0; index < kVariableCount; ++index)
        changes.push_back(Change::trace(index));
    return changes;
}

ConsumerSettings MqttLink::consumer_settings() { return {"MQTT", 1024, 1, false}; }

bool MqttLink::start(std::string &error) {
    client_ = std::make_unique<MqttClient>(settings_, node_.node_topic("NDEATH"),
                                           std::vector<std::string>{ncmd_topic_, dcmd_topic_},
                                           *this, note_);
    if (!client_->start(error)) return false;
    note_("mqtt: Sparkplug B edge node " + settings_.group + "/" + settings_.node + ", device " +
          settings_.device + ", broker " + broker_text(settings_) + "; DCMD writes " +
          (settings_.writes ? "change inputs" : "are refused (--mqtt-writes allows them)"));
    return true;
}

// Also called by the destructor, so it can run twice, and it does nothing when start was never
// called.
void MqttLink::stop() {
    if (client_) client_->stop();
}

// ---- Consumer thread ----------------------------------------------------------

void MqttLink::on_frame(const Frame &frame) {
    // Events come first: if a session has just begun, this frame then goes into the values its
    // births will carry instead of being handled under the old session.
    take_events();
    node_.take_frame(frame, frame_time_ms(frame));
    publish_due();
}

// Lets births, waiting changes and figures leave while no frame arrives. Figures are read here at
// most once a second, while publishing is tried at every pause.
void MqttLink::on_pause() {
    take_events();
    const int64_t now = steady_ns();
    if (now >= next_figures_ns_) {
        node_.take_figures(figures_());
        next_figures_ns_ = now + kFiguresReadNs;
    }
    publish_due();
}

void MqttLink::on_end() {
    // Brings the node up to date on whether a session is still open, since it makes no death
    // messages without one.
    take_events();
    if (client_) publish(node_.deaths(wall_ms()));
}

// A fill's time on the wall clock: the run's start on it plus the fill's
// time in the run, so the fills keep their true spacing.
uint64_t MqttLink::frame_time_ms(const Frame &frame) {
    // Set once, at the first frame; -1 means not yet known. With the wall clock at 1700000005000
    // ms and 5 s elapsed, the offset is 1700000000000, and a frame at 7.25 s is stamped
    // 1700000007250. Later changes to the wall clock do not move the stamps.
    if (epoch_offset_ms_ < 0)
        epoch_offset_ms_ = static_cast<int64_t>(wall_ms()) - driver_.elapsed_ns() / 1000000;
    return static_cast<uint64_t>(epoch_offset_ms_ + frame.time_ns / 1000000);
}

void MqttLink::take_events() {
    std::vector<SessionEvent> events;
    bool rebirth = false;
    {
        // The lock covers only the swaps, so the connection thread never waits for the figures or
        // the node's work below.
        std::lock_guard<std::mutex> lock(events_mutex_);
        events.swap(events_);
        std::swap(rebirth, rebirth_);
    }
    // Kept in order of arrival: an end followed by a begin must leave the session open.
    for (const SessionEvent &event : events) {
        if (event.began) {
            // Read before the session begins, so that the node birth reports current figures.
            node_.take_figures(figures_());
            node_.begin_session(event.bd_seq);
        } else {
            node_.end_session();
        }
    }
    // Handled after the events, because the node ignores a rebirth outside a session. Several
    // requests taken together lead to one new pair of births.
    if (rebirth) {
        node_.take_figures(figures_());
        node_.rebirth();
    }
}

void MqttLink::publish_due() {
    if (!client_) return;
    // The node is told how many messages the client has room for, and makes no more than that.
    publish(node_.due(steady_ns(), wall_ms(), client_->room()));
    // Copied into atomics because the node's own counts belong to this thread, while counters()
    // may run on another.
    births_ = node_.births();
    coalesced_ = node_.coalesced();
}

void MqttLink::publish(const std::vector<OutgoingMessage> &messages) {
    for (const OutgoingMessage &m : messages)
        client_->publish(m.topic, m.payload);
}

// ---- Connection thread ----------------------------------------------------------

std::string MqttLink::will_payload(uint64_t bd_seq) {
    // Uses the same builder as the node's own NDEATH, so the will and a deliberate death have the
    // same form.
    return SparkplugNode::death_payload(bd_seq, wall_ms());
}

void MqttLink::session_began(uint64_t bd_seq) {
    // Only queues the event; node_ belongs to the consumer thread and must not be touched here.
    std::lock_guard<std::mutex> lock(events_mutex_);
    events_.push_back({true, bd_seq});
}

void MqttLink::session_ended() {
    std::lock_guard<std::mutex> lock(events_mutex_);
    events_.push_back({false, 0});
}

void MqttLink::message(const std::string &topic, std::string_view payload) {
    // Counts each message before its topic is looked at, faulty ones included.
    ++commands_;
    if (topic == dcmd_topic_)
        take_device_command(payload);
    else if (topic == ncmd_topic_)
        take_node_command(payload);
}

void MqttLink::take_node_command(std::string_view payload) {
    const DecodedCommand command = decode_node_command(payload);
    if (command.fault) return count_fault(command, "NCMD");
    // A rebirth metric with the value false is valid but asks for nothing.
    if (!command.rebirth) return;
    ++rebirths_;
    std::lock_guard<std::mutex> lock(events_mutex_);
    rebirth_ = true;
}

void MqttLink::take_device_command(std::string_view payload) {
    // Decoding is all or nothing: one bad metric faults the command and none of its writes are
    // applied.
    const DecodedCommand command = decode_device_command(payload);
    if (command.fault) return count_fault(command, "DCMD");
    if (command.writes.empty()) return;
    if (!settings_.writes) {
        // Counts writes, not messages: a command with three metrics adds three.
        writes_refused_ += command.writes.size();
        if (!refusal_said_)
            note_("mqtt: refused a DCMD write of " + catalogue()[command.writes[0].index].name +
                  ": writes over MQTT need --mqtt-writes (further refusals are only counted)");
        refusal_said_ = true;
        return;
    }
    // Once close_writes has been called, writes are dropped without being counted as applied or
    // refused.
    if (!writes_open_) return;
    apply_writes(command.writes);
    writes_ += command.writes.size();
}

void MqttLink::count_fault(const DecodedCommand &command, const char *kind) {
    // The fault's enum value indexes faults_ and fault_said_, so each value must stay below
    // kCommandFaultKinds.
    const auto fault = static_cast<size_t>(*command.fault);
    ++bad_commands_;
    ++faults_[fault];
    if (fault_said_[fault]) return;
    fault_said_[fault] = true;
    note_(std::string("mqtt: a ") + kind +
          " changed nothing: " + command_fault_text(*command.fault) + " (" + command.detail +
          "); further commands with this fault are only counted");
}

void MqttLink::apply_writes(const std::vector<WriteRequest> &writes) {
    std::vector<Change> changes;
    changes.reserve(writes.size());
    for (const WriteRequest &w : writes)
        changes.push_back(Change::set(w.index, w.value, mqtt_holder()));
    // The writes of one command go to the driver together in a single request.
    driver_.request(changes);
}

// Each counter is loaded by itself, so the set is not one consistent moment: commands may already
// include a message whose writes are not yet counted.
MqttCounters MqttLink::counters() const {
    MqttCounters c;
    if (client_) c.connection = client_->counters();
    c.births = births_;
    c.rebirths = rebirths_;
    c.commands = commands_;
    c.writes = writes_;
    c.writes_refused = writes_refused_;
    c.bad_commands = bad_commands_;
    for (size_t n = 0; n < kCommandFaultKinds; ++n)
        c.faults[n] = faults_[n];
    c.coalesced = coalesced_;
    return c;
}

} // namespace korvel1::host
