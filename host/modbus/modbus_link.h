// Connects the Modbus servers to a run of the PLC. On the debug thread, at
// every fill, it turns the frame into the process image the servers read
// and hands the inputs written since the last fill to the driver as values
// set over Modbus, so they take effect between two cycles. Writes to the
// same input within one cycle count with their last value, as a wired input
// that changes faster than the cycle would. The image the servers read
// carries every write accepted and not yet seen in a fill, so a read after a
// write, and a mask write after another write, see it. The server threads
// (TCP and RTU alike) only copy the image and mark writes; neither waits for
// the PLC.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/cycle_figures.h"
#include "driver/plc_driver.h"
#include "modbus/modbus_server.h"

namespace korvel1::host {

class ModbusLink : public FillObserver, public ModbusPlc {
  public:
    // figures: the cycle figures now, called on the debug thread at each
    // fill when the map serves some.
    ModbusLink(PlcDriver &driver, std::shared_ptr<const ModbusMap> map,
               std::function<CycleFigures()> figures);

    // The traces the image is made of: request them before the PLC starts.
    static std::vector<Change> traces(const ModbusMap &map);

    // Debug thread.
    void on_fill(const Frame &frame) override;
    // Control thread: the servers answer "busy" again until the next fill,
    // as before the first, rather than serve frozen values as current.
    void on_stop() override;
    // Server threads.
    ProcessImage image() const override;
    void write(const WrittenInputs &written) override;

  private:
    struct Pending {
        bool written = false;
        uint16_t value = 0;
    };
    // The latest accepted value of a writable entry's input, as the PLC will
    // hold it: written since the last fill, handed to the driver at it, or
    // the image's.
    uint16_t latest(const MapEntry &entry) const;
    // Puts the latest accepted values into every entry of a written input.
    void overlay(ProcessImage &image) const;

    PlcDriver &driver_;
    const std::shared_ptr<const ModbusMap> map_;
    const std::function<CycleFigures()> figures_;
    ProcessImage next_;            // debug thread only: the image being built
    mutable std::mutex mutex_;     // guards image_, pending_ and handed_; held only to copy
    ProcessImage image_;           // the latest complete publish
    std::vector<Pending> pending_; // by debug index
    // Handed to the driver at the last fill, which applies them before the
    // next cycle: the next fill is the first to show them. By debug index.
    std::vector<Pending> handed_;
    bool any_handed_ = false;
};

// Builds the image of one frame; false when a variable of the map is
// missing from it. image must be sized for the map.
bool image_from_frame(const Frame &frame, const ModbusMap &map, const CycleFigures &figures,
                      ProcessImage &image);

} // namespace korvel1::host
