// One CSV row per publish: tick, time since the run began, then one column
// per declared variable (empty when the publish did not carry it). TIME
// values are whole nanoseconds, in a column named NAME_ns (TON0.ET_ns).
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "output/file_failure.h"
#include "values/values.h"

namespace korvel1::host {

class CsvWriter {
  public:
    bool open(const std::string &path, std::string &error);
    void declare(const std::vector<uint32_t> &indices);
    void row(uint32_t tick, double elapsed_ms, const std::vector<std::optional<RawValue>> &values);
    void close();
    bool is_open() const { return file_.is_open(); }
    // The first failed write or close with the system's reason; empty when none.
    const std::string &failure() const { return failure_.message(); }

  private:
    std::ofstream file_;
    FileFailure failure_;
    size_t columns_ = 0;
};

} // namespace korvel1::host
