/*
 * Feeds each frame to a VCD and a CSV writer, either of which may be left out. open fixes the
 * declared variables and writes both headers; on_frame then lines the frame's values up with that
 * list and passes the same row to both writers. close ends the files, after which failure reports
 * what went wrong.
 */
#include "output/trace_recorder.h"

#include <algorithm>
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
                         const std::vector<uint32_t> &declared, std::string &error) {
    declared_ = declared;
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

void TraceRecorder::on_frame(const Frame &frame) {
    if (!vcd_.is_open() && !csv_.is_open()) return;
    // Both lists ascend: one walk along them pairs each declared variable
    // with its value in the frame.
    const std::vector<uint32_t> &carried = frame.indices();
    values_.assign(declared_.size(), std::nullopt);
    size_t at = 0;
    for (size_t n = 0; n < declared_.size(); ++n) {
        while (at < carried.size() && carried[at] < declared_[n])
            ++at;
        // A declared variable the frame does not carry keeps its nullopt, so positions in the row
        // never shift.
        if (at < carried.size() && carried[at] == declared_[n] && at < frame.values.size())
            values_[n] = frame.values[at];
    }
    // Negative times are raised to 0 before the unsigned cast, which would otherwise make them
    // huge. 1234567 ns becomes 1234 us here and 1.234567 ms in the CSV row.
    vcd_.sample(static_cast<uint64_t>(std::max<int64_t>(0, frame.time_ns)) / 1000u, values_);
    csv_.row(frame.tick, static_cast<double>(frame.time_ns) / 1e6, values_);
}

void TraceRecorder::close() {
    vcd_.close();
    csv_.close();
}

std::string TraceRecorder::failure() const {
    return !vcd_.failure().empty() ? vcd_.failure() : csv_.failure();
}

} // namespace korvel1::host
