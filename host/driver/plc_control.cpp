/*
 * Stops and restarts the PLC within a run and words the answers. stop() halts the tick aligner
 * before the driver, then notes the last frame's tick and the time; start() brings the driver up
 * first, then the script thread and the aligner. state_text() reports from those notes.
 */
#include "driver/plc_control.h"

#include <cstdio>

#include "values/catalogue.h"
#include "values/command_words.h"

namespace korvel1::host {

namespace {

uint32_t latest_tick(const PlcDriver &driver) {
    const FramePtr frame = driver.latest();
    return frame ? frame->tick : 0;
}

} // namespace

std::string PlcControl::stop() {
    if (!driver_.running()) return "plc: already stopped; 'plc start' starts it";
    // No outside event may call align_tick while the PLC is down.
    aligner_.stop();
    driver_.stop();
    stopped_tick_ = latest_tick(driver_);
    changed_ns_ = driver_.elapsed_ns();
    return "plc: stopped after tick " + std::to_string(stopped_tick_) +
           " (final cycle run, retained values saved); 'plc start' starts it again";
}

std::string PlcControl::start() {
    if (driver_.running()) return "plc: already running";
    std::string error;
    // A failed start returns before the script thread, the aligner or the counter is touched, so
    // the PLC still reads as stopped.
    if (!driver_.start(error)) return "error: " + error;
    script_.resume();
    aligner_.start();
    ++restarts_;
    changed_ns_ = driver_.elapsed_ns();
    std::string held;
    // effective() gives the values held at this moment; with none, the answer carries no list.
    for (const auto &[index, value] : driver_.holds().effective())
        held += " " + catalogue()[index].name;
    return "plc: started again" + std::string(held.empty() ? "" : "; held again:" + held);
}

std::string PlcControl::state_text() const {
    if (driver_.running())
        return "plc: running" + (restarts()
                                     ? " since " + format_seconds(changed_ns_) + " (started " +
                                           std::to_string(restarts()) + " times again)"
                                     : std::string());
    return "plc: stopped since " + format_seconds(changed_ns_) + " after tick " +
           std::to_string(stopped_tick_);
}

} // namespace korvel1::host
