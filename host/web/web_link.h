// Connects the web monitor to a run of the PLC: the routes' WebPlc over the
// driver. Every change the routes make, pulses included, goes to the
// driver's model of holds as it is; nothing here keeps state of its own.
#pragma once

#include <functional>
#include <vector>

#include "driver/plc_driver.h"
#include "web/web_api.h"

namespace korvel1::host {

class WebLink : public WebPlc {
  public:
    using FiguresSource = std::function<CycleFigures()>;
    // The run's control thread carries out a console command and answers.
    using Commissioner = std::function<std::optional<std::string>(const Action &)>;
    using CaptureSource = std::function<CaptureFacts()>;

    // figures: the run's reader of the cycle figures.
    WebLink(PlcDriver &driver, FiguresSource figures);

    // Every variable: the page shows them all. Request before the PLC starts.
    static std::vector<Change> traces();
    // Before the server starts: who carries out the console's commands.
    void take_commands(Commissioner commissioner, CaptureSource capture) {
        commissioner_ = std::move(commissioner);
        capture_ = std::move(capture);
    }

    // Server threads.
    FramePtr latest() const override { return driver_.latest(); }
    uint64_t fills() const override { return driver_.fills(); }
    int64_t elapsed_ns() const override { return driver_.elapsed_ns(); }
    CycleFigures cycle_figures() const override { return figures_(); }
    void request(const std::vector<Change> &changes) override { driver_.request(changes); }
    ValueHolds holds() const override { return driver_.holds(); }
    std::optional<std::string> commission(const Action &action) override {
        return commissioner_ ? commissioner_(action) : std::nullopt;
    }
    bool running() const override { return driver_.running(); }
    CaptureFacts capture() const override { return capture_ ? capture_() : CaptureFacts{}; }

  private:
    PlcDriver &driver_;
    const FiguresSource figures_;
    Commissioner commissioner_;
    CaptureSource capture_;
};

} // namespace korvel1::host
