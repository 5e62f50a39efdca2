/*
 * Writes samples as comma-separated text through one stream. open comes first, then declare, which
 * fixes the number of columns that row fills, and close last. The header, the rows and the close
 * each pass the stream's state to failure_, which keeps the first error.
 */
#include "output/csv_writer.h"

#include <cerrno>
#include <cstdio>

#include "os/file_error.h"
#include "values/catalogue.h"

namespace korvel1::host {

bool CsvWriter::open(const std::string &path, std::string &error) {
    // Cleared so that the message cannot give a reason left over from an earlier call.
    errno = 0;
    file_.open(path, std::ios::binary | std::ios::trunc);
    if (!file_) {
        error = "cannot create the CSV file '" + path + "': " + file_error_reason(path, errno);
        return false;
    }
    failure_.name("the CSV file '" + path + "'");
    return true;
}

void CsvWriter::declare(const std::vector<uint32_t> &indices) {
    columns_ = indices.size();
    file_ << "tick,time_ms";
    // A TIME cell is a count of nanoseconds; its column says so.
    for (uint32_t index : indices) {
        const Variable &v = catalogue()[index];
        file_ << ',' << v.name << (v.type_code == kTimeCode ? "_ns" : "");
    }
    file_ << '\n';
    failure_.check(file_);
}

void CsvWriter::row(uint32_t tick, double elapsed_ms,
                    const std::vector<std::optional<RawValue>> &values) {
    if (!file_.is_open()) return;
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", elapsed_ms);
    file_ << tick << ',' << time;
    // The header sets the number of cells, not values: with three columns and two values the last
    // cell stays empty.
    for (size_t n = 0; n < columns_; ++n) {
        file_ << ',';
        if (n < values.size() && values[n]) file_ << format_plain(*values[n]);
    }
    file_ << '\n';
    failure_.check(file_);
}

void CsvWriter::close() {
    if (!file_.is_open()) return;
    file_.close();
    failure_.check(file_);
}

} // namespace korvel1::host
