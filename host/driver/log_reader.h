// Follows the library's four log rings: every poll returns the messages that
// arrived since the last one, in order per level.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "collection/note.h"
#include "driver/library_api.h"

namespace korvel1::host {

struct LogLine {
    uint8_t level = 0;
    uint32_t number = 0;
    uint32_t tick = 0;
    int64_t tv_sec = 0;
    uint32_t tv_nsec = 0;
    std::string text;
    uint32_t lost = 0; // > 0: this many messages were overwritten before they were read
};

class LogReader {
  public:
    explicit LogReader(const LibraryApi &api);
    // Any one thread.
    std::vector<LogLine> poll();

  private:
    const LibraryApi &api_;
    std::array<uint32_t, KORVEL1_LOG_LEVELS> next_{}; // next message number to read per level
    std::array<bool, KORVEL1_LOG_LEVELS>
        retried_{}; // the newest message read as absent once already
    std::vector<char> buffer_;
};

// "CRITICAL", "WARNING", "INFO", "DEBUG".
const char *level_name(uint8_t level);
// "[WARNING] tick 3 14:03:27.120 RETAIN memory invalid - defaults used"
std::string format_log_line(const LogLine &line);
// The message as a note for the displays and JSON lines.
Note log_note(const LogLine &line);

} // namespace korvel1::host
