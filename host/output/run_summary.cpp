/*
 * Turns a run's end figures into text for people. summary_text builds one opening line that grows
 * by a clause for each kind of loss or failed save that occurred, then adds the cycle figures, a
 * line per server, and the capture and scenario texts where they apply. The server lines come from
 * counter_line, which fills in each group's own template.
 */
#include "output/run_summary.h"

namespace korvel1::host {

std::string counter_line(const CounterGroup &group) {
    std::string line = group.line;
    for (const auto &[name, count] : group.counts) {
        const std::string mark = "{" + name + "}";
        // A count whose mark is not in the line is skipped, and a mark without a count stays as
        // written. The first occurrence alone is replaced: with answered at 12, "{answered}
        // requests" becomes "12 requests".
        if (const size_t at = line.find(mark); at != std::string::npos)
            line.replace(at, mark.size(), std::to_string(count));
    }
    return line;
}

std::string summary_text(const RunSummary &summary) {
    std::string text = "stopped (" + summary.reason + ") after " +
                       std::to_string(summary.elapsed_ms) + " ms, " +
                       std::to_string(summary.fills) + " fills";
    if (summary.mismatched_fills > 0)
        text +=
            ", " + std::to_string(summary.mismatched_fills) + " fills dropped (unexpected size)";
    if (summary.fills == 0) text += "; the library published no values";
    if (summary.retain_saves_failed > 0)
        text += "; " + std::to_string(summary.retain_saves_failed) + " of " +
                std::to_string(summary.retain_saves) + " retain saves failed";
    if (summary.retain_saves_without_backup > 0)
        text += "; " + std::to_string(summary.retain_saves_without_backup) + " of " +
                std::to_string(summary.retain_saves) + " retain saves had no backup";
    for (const ConsumerLosses &loss : summary.dropped)
        if (loss.frames || loss.notes)
            text += "; the " + loss.name + " fell behind and left out " +
                    std::to_string(loss.frames) + " frames and " + std::to_string(loss.notes) +
                    " messages";
    text += "\n" + cycle_summary_text(summary.cycles);
    for (const CounterGroup &group : summary.servers)
        text += "\n" + counter_line(group);
    if (summary.capture) text += "\n" + summary.capture_text;
    if (summary.scenario.played && !summary.scenario.failed) text += "\n" + summary.scenario.report;
    return text;
}

} // namespace korvel1::host
