// Value Change Dump of the traced variables, as waveform viewers such as
// GTKWave read it. Block fields (TON0.PT) sit in a scope per block.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "output/file_failure.h"
#include "values/values.h"

namespace korvel1::host {

// A signal beside the variables, such as a capture's trigger marker.
struct VcdExtra {
    std::string name;
    int width = 1;
};

class VcdWriter {
  public:
    // Opens the file; false with error set when it cannot be created.
    bool open(const std::string &path, std::string &error);
    // Writes the header for these variables (ascending index) and date;
    // call once. The timescale is 1 us, the unit of sample()'s time_us.
    void declare(const std::vector<uint32_t> &indices, const std::string &date);
    // Before declare(): a $comment for the header, and signals in a scope of
    // their own after the variables, whose values sample() takes as numbers.
    void set_header_extras(std::string comment, std::string scope, std::vector<VcdExtra> extras);
    // One publish at time_us: values[i] belongs to the i-th declared
    // variable, empty when it was not in the publish (written as x).
    void sample(uint64_t time_us, const std::vector<std::optional<RawValue>> &values,
                const std::vector<uint64_t> &extras = {});
    // Ends the dump at the last sample's time, changed or not: a viewer
    // then shows the last values held to the end of the recording.
    void close();
    bool is_open() const { return file_.is_open(); }
    // The first failed write or close with the system's reason; empty when none.
    const std::string &failure() const { return failure_.message(); }

    // The short identifier code of the n-th variable ("!", "\"", ... "!!").
    static std::string identifier(size_t n);

  private:
    std::string change_text(size_t n, const std::optional<RawValue> &value) const;

    std::ofstream file_;
    FileFailure failure_;
    std::vector<uint32_t> indices_;
    std::string comment_, extra_scope_;
    std::vector<VcdExtra> extras_;
    std::vector<std::string> last_; // last written value text per variable
    // The value each variable's last text was made of: an unchanged value
    // is not formatted again.
    std::vector<std::optional<RawValue>> last_value_;
    bool dumped_ = false;
    std::optional<uint64_t> last_time_;   // the last time stamp written
    std::optional<uint64_t> last_sample_; // the last sample's time, written or not
};

} // namespace korvel1::host
