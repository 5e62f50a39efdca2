#include "output/trace_recorder.h"

#include <ctime>

namespace korvel1::host {

namespace {

std::string today() {
    const std::time_t now = std::time(nullptr);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", std::gmtime(&now));
    return std::string(text) + " UTC";
}

} // namespace

bool TraceRecorder::open(const std::string &vcd_path, const std::string &csv_path,
                         const std::vector<uint32_t> &declared, uint64_t tick_period_ns,
                         std::string &error) {
    declared_ = declared;
    tick_period_ns_ = tick_period_ns;
    if (!vcd_path.empty()) {
        if (!vcd_.open(vcd_path, error)) return false;
        vcd_.declare(declared_, today());
    }
    if (!csv_path.empty()) {
        if (!csv_.open(csv_path, error)) return false;
        csv_.declare(declared_);
    }
    return true;
}

void TraceRecorder::on_publish(const Publish &publish) {
    if (!vcd_.is_open() && !csv_.is_open()) return;
    std::vector<std::optional<RawValue>> values;
    values.reserve(declared_.size());
    for (uint32_t index : declared_) {
        const RawValue *value = publish.find(index);
        values.push_back(value ? std::optional<RawValue>(*value) : std::nullopt);
    }
    // VCD time comes from the publishing ticks: the PLC's own time base.
    if (last_tick_) ticks_ += static_cast<uint32_t>(publish.tick - *last_tick_);
    last_tick_ = publish.tick;
    vcd_.sample(ticks_ * tick_period_ns_ / 1000u, values);
    csv_.row(publish.tick, static_cast<double>(publish.elapsed_ns) / 1e6, values);
}

void TraceRecorder::close() {
    vcd_.close();
    csv_.close();
}

} // namespace korvel1::host
