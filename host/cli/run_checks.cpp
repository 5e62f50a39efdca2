/*
 * Runs the recurring checks of a PLC run and turns what they find into a status line and notes on
 * the hub. The constructor registers the checks on one periodic schedule, leaving out those whose
 * scenario captures or aligner are absent. Each refresh builds a fresh status from the driver, the
 * cycle figures, the scenario and the library's retain saves, then keeps it for the statistics
 * text, which forces a refresh of its own first. Warning flags held between checks keep a lasting
 * condition from filling the hub with the same note.
 */
#include "cli/run_checks.h"

#include <cstdio>
#include <filesystem>
#include <set>

namespace korvel1::host {

namespace {

// Averages over a sliding window of about two seconds: with tick 100 at 1 s and tick 300 at 3 s,
// the result is 200 ticks over 2 s, or 100.0. The first call has only its own sample, so no time
// has passed and it returns 0.
double cycles_per_second(std::deque<std::pair<int64_t, uint32_t>> &history, int64_t now_ns,
                         uint32_t tick) {
    history.emplace_back(now_ns, tick);
    // Two samples always stay, so refreshes more than two seconds apart still give a rate.
    while (history.size() > 2 && now_ns - history.front().first > 2000000000)
        history.pop_front();
    const auto &[then_ns, then_tick] = history.front();
    if (now_ns <= then_ns) return 0;
    // The unsigned 32-bit difference stays right when the tick counter wraps: from 4294967290 to
    // 10 it gives 16.
    return static_cast<double>(static_cast<uint32_t>(tick - then_tick)) * 1e9 /
           static_cast<double>(now_ns - then_ns);
}

std::string seconds_text(int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
}

} // namespace

// Empty when the library lacks the entry point or the call returns non-zero, so callers need not
// tell the two apart.
std::optional<korvel1_retain_save_status> retain_save_status(const LibraryApi &api) {
    korvel1_retain_save_status saves{};
    saves.size = sizeof saves;
    if (!api.retain_save_status || api.retain_save_status(&saves) != 0) return std::nullopt;
    return saves;
}

RunChecks::RunChecks(RunWatched watched) : w_(std::move(watched)) {
    if (w_.scenario_captures) periodic_.every(0, [this](int64_t) { arm_scenario_captures(); });
    periodic_.every(w_.live ? 100 : 1000, [this](int64_t now) { refresh_status(now); });
    periodic_.every(
        1000, [this](int64_t now) { watch_cycles(now); }, 1000);
    periodic_.every(
        1000, [this](int64_t) { warn_when_silent(); }, 5000);
    if (w_.align.period_ms && w_.aligner)
        periodic_.every(
            1000, [this](int64_t) { w_.hub.note(info_note(w_.aligner->report())); }, 1000);
}

// A scenario's capture records what the run records, what is held and
// traced now, and its condition (traced from the start).
void RunChecks::arm_scenario_captures() {
    for (const ScenarioStep *step : w_.runner->take_captures()) {
        // A copy, so that resolving the path below leaves the scenario's own step unchanged.
        CaptureSettings settings = step->capture;
        if (!w_.captures_relative_to.empty() &&
            std::filesystem::path(settings.vcd_path).is_relative())
            settings.vcd_path =
                (std::filesystem::path(w_.captures_relative_to) / settings.vcd_path).string();
        // Copied afresh for each step, so one capture's additions don't leak into the next. An
        // index that is both held and traced is appended twice.
        std::vector<uint32_t> recorded = w_.recorded;
        for (const auto &entry : w_.driver.holds().effective())
            recorded.push_back(entry.first);
        const std::set<uint32_t> traced = w_.driver.traced();
        recorded.insert(recorded.end(), traced.begin(), traced.end());
        for (uint32_t index : step->capture.condition.indices())
            recorded.push_back(index);
        std::string error;
        if (w_.capture->arm(settings, recorded, w_.driver.tick_period_ns(), error))
            w_.hub.note(w_.capture->status_note());
        else
            w_.hub.note(warning_note("warning: " + w_.runner->source() + ": line " +
                                     std::to_string(step->line) + ": no capture: " + error));
    }
}

void RunChecks::refresh_status(int64_t now) {
    StatusLine status;
    const FramePtr latest = w_.driver.latest();
    status.tick = latest ? latest->tick : 0;
    // Each refresh adds a sample to the shared history, including those asked for by the
    // statistics text.
    status.cycles_per_second = cycles_per_second(tick_history_, now, status.tick);
    status.fills = w_.driver.fills();
    status.uptime_ms = now / 1000000;
    status.cycles = cycle_status_text(w_.figures());
    if (w_.runner) status.extra = "scenario " + w_.runner->progress();
    // Goes in front of the scenario's progress, giving for example "PLC stopped | scenario ...".
    if (!w_.driver.running())
        status.extra = "PLC stopped" + (status.extra.empty() ? "" : " | " + status.extra);
    watch_retain_saves(status);
    if (w_.display) w_.display->set_status(status);
    status_ = status;
}

// A save that fails is printed by the library on stderr; the status line
// says so for as long as it lasts, and a warning says it once.
void RunChecks::watch_retain_saves(StatusLine &status) {
    const auto saves = retain_save_status(w_.api);
    if (!saves || saves->last_save_failed == 0) return;
    if (!status.extra.empty()) status.extra += " | ";
    status.extra += "RETAIN SAVES FAILING (" + std::to_string(saves->saves_failed) + ")";
    // Nothing here clears the flag, so if saves recover and fail again, only the status line shows
    // it.
    if (warned_retain_) return;
    w_.hub.note(warning_note("warning: the retained values could not be saved; the PLC runs on "
                             "and tries again every second"));
    warned_retain_ = true;
}

std::string RunChecks::stats_text() {
    // Also updates the display, if there is one, and must come first because the text below reads
    // the stored status.
    refresh_status(w_.driver.elapsed_ns());
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", status_.cycles_per_second);
    std::string text = "tick " + std::to_string(status_.tick) + ", " + rate + " cycles/s, " +
                       std::to_string(status_.fills) + " fills, up " +
                       seconds_text(status_.uptime_ms);
    return text + "\n" + cycle_summary_text(w_.figures());
}

// What the watch finds wrong with the cycle becomes a note.
void RunChecks::watch_cycles(int64_t now) {
    // Virtual cycles have no timing to watch.
    if (w_.driver.virtual_time()) return;
    if (!cycle_watch_) {
        // Made at the first check: by then the library runs at its tick.
        const uint64_t tick_ns = *w_.api.common_ticktime;
        std::optional<int> phase;
        uint64_t nominal_ns = tick_ns;
        // Without alignment the phase stays empty and the library's own tick is the nominal
        // period.
        if (w_.align.period_ms) {
            phase = w_.align.phase_percent;
            nominal_ns = aligned_period_ns(tick_ns, w_.align.period_ms);
        }
        cycle_watch_.emplace(nominal_ns, phase);
    }
    if (!w_.driver.running()) {
        cycle_watch_->idle();
        return;
    }
    // The text's prefix alone decides the kind of note, and the match is case-sensitive.
    for (const std::string &text : cycle_watch_->check(w_.figures(), now))
        w_.hub.note(text.starts_with("warning") ? warning_note(text) : info_note(text));
}

void RunChecks::warn_when_silent() {
    // A single fill is enough to keep this quiet; it doesn't detect values that stop arriving
    // later.
    if (warned_silent_ || w_.driver.fills() != 0) return;
    w_.hub.note(warning_note(
        "warning: no values from the PLC library for 5 s (its debug publishing is not running)"));
    warned_silent_ = true;
}

} // namespace korvel1::host
