/*
 * Decides which Sparkplug messages leave and when, from frames, figures and session changes handed
 * in by the caller. Frames update the current values, and while a session is past its births,
 * changed values also join a waiting list. Calls to due() empty that list into data messages, or
 * make both births when they are owed. The births set what counts as already told, and later
 * changes are measured against that.
 */
#include "mqtt/sparkplug_node.h"

#include <algorithm>

#include "values/catalogue.h"

namespace korvel1::host {

namespace {

// The shortest time between two NDATA messages, and between the births and the first NDATA.
constexpr int64_t kFiguresIntervalNs = 1000000000;

} // namespace

// A rate of 10 gives 100000000 ns between data messages. A rate of 0 is taken as 1, which avoids a
// division by zero.
SparkplugNode::SparkplugNode(const MqttSettings &settings)
    : group_(settings.group), node_(settings.node), device_(settings.device),
      data_interval_ns_(1000000000 / std::max<uint32_t>(settings.rate, 1)),
      current_(kVariableCount), told_(kVariableCount) {}

std::string SparkplugNode::node_topic(const char *kind) const {
    return "spBv1.0/" + group_ + "/" + kind + "/" + node_;
}

std::string SparkplugNode::device_topic(const char *kind) const {
    return node_topic(kind) + "/" + device_;
}

std::string SparkplugNode::death_payload(uint64_t bd_seq, uint64_t now_ms) {
    // Written without a sequence number; the bdSeq metric ties the death to its session instead.
    PayloadWriter payload(now_ms, std::nullopt);
    payload.add_node_metric({kBdSeqMetric, Datatype::UInt64, bd_seq}, true);
    return payload.encoded();
}

void SparkplugNode::begin_session(uint64_t bd_seq) {
    in_session_ = true;
    // Until the births are made, frames only update the current values and queue nothing.
    births_due_ = true;
    bd_seq_ = bd_seq;
}

void SparkplugNode::end_session() {
    in_session_ = false;
    // Waiting changes can go: the next session's births carry the current values.
    pending_.clear();
}

void SparkplugNode::rebirth() {
    // Nothing to do outside a session, since begin_session asks for births anyway.
    if (in_session_) births_due_ = true;
}

// Answers the present number and then steps on, so 255 is followed by 0. Call it only for a
// message that will really be sent, or the broker's side sees a gap.
uint64_t SparkplugNode::next_seq() {
    const uint64_t seq = seq_;
    seq_ = (seq_ + 1) % 256;
    return seq;
}

void SparkplugNode::take_frame(const Frame &frame, uint64_t timestamp_ms) {
    const std::vector<uint32_t> &indices = frame.indices();
    const bool reporting = in_session_ && !births_due_;
    for (size_t n = 0; n < indices.size() && n < frame.values.size(); ++n) {
        const uint32_t index = indices[n];
        if (index >= kVariableCount) continue;
        const RawValue &value = frame.values[n];
        // Kept up to date even without a session, so that a birth can be made as soon as one
        // begins.
        current_[index] = VariableValue{index, value, timestamp_ms};
        // Compared with the last value queued, not the last one sent: a pulse 0, 1, 0 between two
        // messages queues both edges.
        if (reporting && told_[index] != value) queue_change(index, value, timestamp_ms);
    }
}

void SparkplugNode::queue_change(uint32_t index, const RawValue &value, uint64_t timestamp_ms) {
    if (pending_.size() >= kMaxPendingMetrics) compact_pending();
    pending_.push_back({index, value, timestamp_ms});
    told_[index] = value;
}

// Keeps each variable's latest change only, in their order.
void SparkplugNode::compact_pending() {
    // Walks from the newest entry, so the first sight of a variable is its latest change. A=1,
    // B=2, A=3 keeps A=3 and B=2, is turned round to B=2, A=3, and adds one to coalesced_.
    std::vector<bool> seen(kVariableCount, false);
    std::vector<VariableValue> kept;
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
        if (seen[it->index]) continue;
        seen[it->index] = true;
        kept.push_back(*it);
    }
    coalesced_ += pending_.size() - kept.size();
    std::reverse(kept.begin(), kept.end());
    pending_ = std::move(kept);
}

void SparkplugNode::take_figures(const CycleFigures &figures) { figures_ = figures; }

// The order must stay fixed, because node_data compares these with the last told figures by
// position.
std::vector<NodeMetric> SparkplugNode::figure_metrics() const {
    const CycleFigures &f = figures_;
    return {
        {"Cycle/Starts", Datatype::UInt64, f.starts},
        {"Cycle/Run", Datatype::UInt64, f.run},
        {"Cycle/Seen", Datatype::UInt64, f.seen},
        {"Cycle/Lost", Datatype::UInt64, f.lost},
        {"Cycle/Period Mean", Datatype::UInt64, f.period_mean_ns, "ns"},
        {"Cycle/Period Max", Datatype::UInt64, f.period_max_ns, "ns"},
        {"Cycle/Lateness p99", Datatype::UInt64, f.lateness_p99_ns, "ns"},
        {"Cycle/Work Max", Datatype::UInt64, f.work_max_ns, "ns"},
    };
}

OutgoingMessage SparkplugNode::node_birth(uint64_t now_ms) {
    // Each NBIRTH restarts the numbering: it takes 0 and the DBIRTH after it takes 1.
    seq_ = 0;
    PayloadWriter payload(now_ms, next_seq());
    payload.add_node_metric({kBdSeqMetric, Datatype::UInt64, bd_seq_}, true);
    payload.add_node_metric({kRebirthMetric, Datatype::Boolean, 0}, true);
    figures_told_ = figure_metrics();
    for (const NodeMetric &metric : figures_told_)
        payload.add_node_metric(metric, true);
    return {node_topic("NBIRTH"), payload.encoded()};
}

OutgoingMessage SparkplugNode::device_birth(uint64_t now_ms) {
    PayloadWriter payload(now_ms, next_seq());
    for (uint32_t index = 0; index < kVariableCount; ++index) {
        // Clears what an earlier birth told. A variable that no frame has brought yet is left out
        // of the birth and stays untold.
        told_[index].reset();
        if (!current_[index]) continue;
        payload.add_variable(*current_[index], true);
        told_[index] = current_[index]->value;
    }
    // The waiting changes are already covered by the current values just written.
    pending_.clear();
    return {device_topic("DBIRTH"), payload.encoded()};
}

std::optional<OutgoingMessage> SparkplugNode::device_data(uint64_t now_ms) {
    // Returns before next_seq, so an empty turn uses up no sequence number.
    if (pending_.empty()) return std::nullopt;
    PayloadWriter payload(now_ms, next_seq());
    for (const VariableValue &value : pending_)
        payload.add_variable(value, false);
    pending_.clear();
    return OutgoingMessage{device_topic("DDATA"), payload.encoded()};
}

std::optional<OutgoingMessage> SparkplugNode::node_data(int64_t now_ns, uint64_t now_ms) {
    if (now_ns < next_figures_ns_) return std::nullopt;
    const std::vector<NodeMetric> now = figure_metrics();
    std::vector<const NodeMetric *> changed;
    for (size_t n = 0; n < now.size(); ++n)
        if (n >= figures_told_.size() || figures_told_[n].value != now[n].value)
            changed.push_back(&now[n]);
    // The time is not moved on here, so unchanged figures are compared again at the next turn and
    // a change leaves without a further wait.
    if (changed.empty()) return std::nullopt;
    next_figures_ns_ = now_ns + kFiguresIntervalNs;
    PayloadWriter payload(now_ms, next_seq());
    for (const NodeMetric *metric : changed)
        payload.add_node_metric(*metric, false);
    figures_told_ = now;
    return OutgoingMessage{node_topic("NDATA"), payload.encoded()};
}

std::vector<OutgoingMessage> SparkplugNode::due(int64_t now_ns, uint64_t now_ms, size_t room) {
    std::vector<OutgoingMessage> out;
    if (!in_session_) return out;
    if (births_due_) {
        const bool have_values = std::any_of(current_.begin(), current_.end(),
                                             [](const auto &v) { return v.has_value(); });
        // Both births or neither: a pair needs room for two messages, and at least one value must
        // have arrived. Otherwise they stay due.
        if (room < 2 || !have_values) return out;
        out.push_back(node_birth(now_ms));
        out.push_back(device_birth(now_ms));
        births_due_ = false;
        ++births_;
        next_figures_ns_ = now_ns + kFiguresIntervalNs;
        next_data_ns_ = now_ns + data_interval_ns_;
        return out;
    }
    // At most one data message leaves per call. With 100 ms between messages and one due at 1000,
    // a call at 1003 sets the next to 1100, while a call at 1150 is too late for the grid and sets
    // 1250.
    if (room == 0 || now_ns < next_data_ns_) return out;
    // The figures first, so that a device whose values change at every
    // message cannot hold them back.
    std::optional<OutgoingMessage> data = node_data(now_ns, now_ms);
    if (!data) data = device_data(now_ms);
    if (!data) return out;
    out.push_back(std::move(*data));
    // On a grid while messages keep coming, so that fills arriving a little
    // after each due time do not stretch every interval; after a pause the
    // grid starts again.
    next_data_ns_ = now_ns - next_data_ns_ < data_interval_ns_ ? next_data_ns_ + data_interval_ns_
                                                               : now_ns + data_interval_ns_;
    return out;
}

std::vector<OutgoingMessage> SparkplugNode::deaths(uint64_t now_ms) {
    std::vector<OutgoingMessage> out;
    if (!in_session_) return out;
    // The device's death takes the next sequence number; the node's death after it carries only
    // the bdSeq.
    PayloadWriter device_death(now_ms, next_seq());
    out.push_back({device_topic("DDEATH"), device_death.encoded()});
    out.push_back({node_topic("NDEATH"), death_payload(bd_seq_, now_ms)});
    // Closes the session, so a second call returns nothing.
    end_session();
    return out;
}

} // namespace korvel1::host
