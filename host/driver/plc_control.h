// plc stop / plc start within one run: stops the PLC as the end of a run
// does (the final cycle saves the retained values) and starts it again in
// the same host process, with the same traces and holds, which the driver
// registers again. The threads beside the PLC follow it: the tick aligner
// ends and starts again, the script thread waits between the two.
// Everything here runs on the control thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "driver/plc_driver.h"
#include "driver/script_thread.h"
#include "driver/tick_aligner.h"

namespace korvel1::host {

class PlcControl {
  public:
    PlcControl(PlcDriver &driver, ScriptThread &script, TickAligner &aligner)
        : driver_(driver), script_(script), aligner_(aligner) {}

    // Each answers what happened, for people.
    std::string stop();
    std::string start();
    // "plc: running since ..." / "plc: stopped ..."
    std::string state_text() const;
    bool running() const { return driver_.running(); }
    // Starts after the first one.
    // Read by the servers' threads too (the figures they publish).
    uint32_t restarts() const { return restarts_.load(std::memory_order_relaxed); }

  private:
    PlcDriver &driver_;
    ScriptThread &script_;
    TickAligner &aligner_;
    std::atomic<uint32_t> restarts_{0};
    uint32_t stopped_tick_ = 0;
    int64_t changed_ns_ = 0; // when it last stopped or started, in the run's time
};

} // namespace korvel1::host
