// --json: JSON Lines on stdout, one object per line - every change of a
// traced value, every log message, scenario step and expect result, and at
// the end one summary object with the exit status and the cycle figures.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "collection/frame_hub.h"
#include "output/run_summary.h"
#include "values/values.h"

namespace korvel1::host {

class JsonLines : public FrameConsumer {
  public:
    explicit JsonLines(std::FILE *out) : out_(out) {}

    void on_frame(const Frame &frame) override;
    void on_note(const Note &note) override;
    void on_pause() override { std::fflush(out_); }

    // After the hub stopped: the last object of the run.
    void write_summary(const RunSummary &summary);

  private:
    void write(const std::string &line);

    std::FILE *out_;
    std::map<uint32_t, std::pair<RawValue, bool>> last_; // consumer thread only
};

} // namespace korvel1::host
