// Writes every fill to the VCD and CSV files of a run, for a set of
// variables fixed when the run starts (a trace file's columns cannot grow).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/plc_driver.h"
#include "output/csv_writer.h"
#include "output/vcd_writer.h"

namespace korvel1::host {

class TraceRecorder : public PublishObserver {
  public:
    // Empty paths leave that file out. false with error when one cannot be created.
    bool open(const std::string &vcd_path, const std::string &csv_path,
              const std::vector<uint32_t> &declared, uint64_t tick_period_ns, std::string &error);
    void on_publish(const Publish &publish) override;
    // After the debug thread ended.
    void close();

  private:
    VcdWriter vcd_;
    CsvWriter csv_;
    std::vector<uint32_t> declared_;
    uint64_t tick_period_ns_ = 0;
    std::optional<uint32_t> last_tick_;
    uint64_t ticks_ = 0; // ticks since the first fill
};

} // namespace korvel1::host
