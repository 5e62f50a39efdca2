#include "driver/log_reader.h"

#include "os/terminal.h"
#include "values/printable.h"

namespace korvel1::host {

namespace {

// tv_nsec never reaches this, so it marks "the library filled nothing".
constexpr uint32_t kUntouched = 0xFFFFFFFFu;

// Messages often carry their terminating zero; control bytes would
// disturb the terminal.
std::string printable(const char *data, uint32_t size) {
    while (size > 0 && data[size - 1] == '\0')
        --size;
    return escape_control_bytes(std::string_view(data, size), false);
}

} // namespace

LogReader::LogReader(const LibraryApi &api) : api_(api), buffer_(KORVEL1_LOG_MESSAGE_MAX + 1) {}

std::vector<LogLine> LogReader::poll() {
    std::vector<LogLine> lines;
    for (uint8_t level = 0; level < KORVEL1_LOG_LEVELS; ++level) {
        const uint32_t count = api_.GetLogCount(level);
        // A count that went back means the rings were reset: start again.
        if (count < next_[level]) next_[level] = 0;
        uint32_t lost = 0;
        // A ring holds at most this many records (each at least 20 bytes):
        // anything older is gone, so it is counted as lost without a search.
        constexpr uint32_t kMostRecordsInARing = 16383 / 20;
        if (count - next_[level] > kMostRecordsInARing) {
            lost = count - kMostRecordsInARing - next_[level];
            next_[level] = count - kMostRecordsInARing;
        }
        while (next_[level] < count) {
            const uint32_t number = next_[level];
            LogLine line;
            uint32_t tick = 0, sec = 0, nsec = kUntouched;
            const uint32_t size =
                api_.GetLogMessage(level, number, buffer_.data(),
                                   static_cast<uint32_t>(buffer_.size()), &tick, &sec, &nsec);
            if (size == 0 && nsec == kUntouched) {
                // The newest record may still be being written: look again
                // at the next poll before calling it lost.
                if (number + 1 == count && !retried_[level]) {
                    retried_[level] = true;
                    break;
                }
                ++lost;
                ++next_[level];
                retried_[level] = false;
                continue;
            }
            retried_[level] = false;
            if (lost > 0) {
                LogLine gap;
                gap.level = level;
                gap.lost = lost;
                lines.push_back(gap);
                lost = 0;
            }
            line.level = level;
            line.number = number;
            line.tick = tick;
            line.tv_sec = static_cast<int32_t>(sec);
            line.tv_nsec = nsec;
            line.text =
                printable(buffer_.data(),
                          size < buffer_.size() ? size : static_cast<uint32_t>(buffer_.size()));
            lines.push_back(std::move(line));
            ++next_[level];
        }
        if (lost > 0) {
            LogLine gap;
            gap.level = level;
            gap.lost = lost;
            lines.push_back(gap);
        }
    }
    return lines;
}

const char *level_name(uint8_t level) {
    static const char *const kNames[] = {"CRITICAL", "WARNING", "INFO", "DEBUG"};
    static_assert(std::size(kNames) == KORVEL1_LOG_LEVELS);
    return level < KORVEL1_LOG_LEVELS ? kNames[level] : "?";
}

std::string format_log_line(const LogLine &line) {
    std::string text = std::string("[") + level_name(line.level) + "] ";
    if (line.lost > 0)
        return text + std::to_string(line.lost) +
               " message(s) overwritten in the ring before they were read";
    text += "tick " + std::to_string(line.tick) + " " +
            local_time_of_day(line.tv_sec, line.tv_nsec / 1000000u) + " " + line.text;
    return text;
}

Note log_note(const LogLine &line) {
    Note note{NoteKind::Log, format_log_line(line)};
    note.level = line.level;
    note.number = line.number;
    note.tick = line.tick;
    note.time_of_day_ms = line.tv_sec * 1000 + line.tv_nsec / 1000000;
    note.message = line.text;
    return note;
}

} // namespace korvel1::host
