// Writes every frame to the VCD and CSV files of a run, for a set of
// variables fixed when the run starts (a trace file's columns cannot grow).
// Times are the cycles' real times (when each fill arrived), so they stay
// right when the tick is aligned to an outside event or cycles are lost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collection/frame_hub.h"
#include "output/csv_writer.h"
#include "output/vcd_writer.h"

namespace korvel1::host {

class TraceRecorder : public FrameConsumer {
  public:
    // Empty paths leave that file out. false with error when one cannot be created.
    bool open(const std::string &vcd_path, const std::string &csv_path,
              const std::vector<uint32_t> &declared, std::string &error);
    void on_frame(const Frame &frame) override;
    void on_end() override { close(); }
    void close();
    // The first write failure of either file, empty when none; once closed.
    std::string failure() const;

  private:
    VcdWriter vcd_;
    CsvWriter csv_;
    std::vector<uint32_t> declared_;
    // The declared variables' values of the frame at hand; kept between
    // frames so that a frame costs no allocation.
    std::vector<std::optional<RawValue>> values_;
};

} // namespace korvel1::host
