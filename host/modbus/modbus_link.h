// Connects the Modbus server to a run of the PLC. On the debug thread, at
// every fill, it turns the frame into the process image the server reads
// and hands the inputs written since the last fill to the driver as values
// set over Modbus, so they take effect between two cycles. Writes to the
// same input within one cycle count with their last value, as a wired input
// that changes faster than the cycle would. The server threads only copy the
// image and mark writes; neither waits for the PLC.
#pragma once

#include <array>
#include <mutex>
#include <vector>

#include "driver/plc_driver.h"
#include "modbus/modbus_server.h"

namespace korvel1::host {

class ModbusLink : public FillObserver, public ModbusPlc {
  public:
    explicit ModbusLink(PlcDriver &driver);

    // The traces the image is made of: request them before the PLC starts.
    static std::vector<Change> traces();

    // Debug thread.
    void on_fill(const Frame &frame) override;
    // Server threads.
    ProcessImage image() const override;
    void write(const WrittenInputs &written) override;

  private:
    struct Pending {
        bool written = false;
        uint16_t value = 0;
    };

    PlcDriver &driver_;
    mutable std::mutex mutex_;          // guards image_ and pending_; held only to copy
    ProcessImage image_;                // the latest complete publish
    std::array<Pending, 28> pending_{}; // by debug index; only the inputs of the map are used
};

// Builds the image of one frame; false when a variable of the map is
// missing from it.
bool image_from_frame(const Frame &frame, ProcessImage &image);

} // namespace korvel1::host
