/*
 * Builds the closing text for people: one line of clauses, then the cycle figures from the next
 * line on. Size mismatches, failed saves and losses are mentioned only when their counts are not
 * zero.
 */
#include "output/run_summary.h"

namespace korvel1::host {

std::string summary_text(const RunSummary &summary) {
    std::string text = "stopped (" + summary.reason + ") after " +
                       std::to_string(summary.elapsed_ms) + " ms, " +
                       std::to_string(summary.fills) + " fills";
    if (summary.mismatched_fills > 0)
        text +=
            ", " + std::to_string(summary.mismatched_fills) + " fills dropped (unexpected size)";
    // Follows the count given above, so a run without fills or mismatches reads "0 fills; the
    // library published no values".
    if (summary.fills == 0) text += "; the library published no values";
    if (summary.retain_saves_failed > 0)
        text += "; " + std::to_string(summary.retain_saves_failed) + " of " +
                std::to_string(summary.retain_saves) + " retain saves failed";
    for (const ConsumerLosses &loss : summary.dropped)
        if (loss.frames || loss.notes)
            text += "; the " + loss.name + " fell behind and left out " +
                    std::to_string(loss.frames) + " frames and " + std::to_string(loss.notes) +
                    " messages";
    return text + "\n" + cycle_summary_text(summary.cycles);
}

} // namespace korvel1::host
