// Connects the web monitor to a run of the PLC: the routes' WebPlc over the
// driver, and the pulses' ends. A pulse forces its BOOL TRUE at once; on
// the debug thread, at the first fill whose time is past its end, the
// variable goes back (to its earlier force, or FALSE and released), so a
// pulse lasts whole cycles and no server thread waits for it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "driver/plc_driver.h"
#include "web/web_api.h"

namespace korvel1::host {

// Pulses running at once; a further one is refused.
inline constexpr size_t kMaxPulses = 32;

class WebLink : public FillObserver, public WebPlc {
  public:
    using FiguresSource = std::function<CycleFigures()>;

    // figures: the run's reader of the cycle figures.
    WebLink(PlcDriver &driver, FiguresSource figures);

    // Every variable: the page shows them all. Request before the PLC starts.
    static std::vector<Change> traces();

    // Debug thread.
    void on_fill(const Frame &frame) override;

    // Server threads.
    FramePtr latest() const override { return driver_.latest(); }
    uint64_t fills() const override { return driver_.fills(); }
    int64_t elapsed_ns() const override { return driver_.elapsed_ns(); }
    CycleFigures cycle_figures() const override { return figures_(); }
    void request(const std::vector<Change> &changes) override { driver_.request(changes); }
    bool pulse(uint32_t index, int64_t ms, std::string &error) override;
    ValueHolds holds() const override { return driver_.holds(); }

  private:
    struct PulseEnd {
        uint32_t index;
        int64_t at_ns; // on the run's clock
        std::optional<RawValue> previous_force;
    };

    PlcDriver &driver_;
    const FiguresSource figures_;
    std::mutex mutex_; // guards pulses_; held only to change the list
    std::vector<PulseEnd> pulses_;
};

} // namespace korvel1::host
