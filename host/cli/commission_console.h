// The console's commissioning commands carried out: write once, release with
// restore, the list of forces, triggered capture and plc stop / plc start.
// On the main thread, like the rest of the console.
#pragma once

#include <functional>
#include <string>

#include "cli/console_commands.h"
#include "driver/plc_driver.h"
#include "values/value_holds.h"

namespace korvel1::host {

class CaptureRecorder;
class PlcControl;

// Every forced or set variable, one line each, for people:
// "  IN08   = TRUE   forced by console   since 1.520 s (tick 76)".
std::string forces_text(const ValueHolds &holds);

class CommissionConsole {
  public:
    // say: where answers go, as the console's own (stdout, or the live
    // view's messages).
    using Say = std::function<void(const std::string &text)>;
    CommissionConsole(PlcDriver &driver, Say say) : driver_(driver), say_(std::move(say)) {}

    // What the run offers besides the driver; null when it has none.
    void attach(CaptureRecorder *capture, PlcControl *control) {
        capture_ = capture;
        control_ = control;
    }

    // True for the kinds this class carries out.
    static bool handles(CommandKind kind);
    void execute(const ConsoleCommand &command);

  private:
    void write(const ConsoleCommand &command);
    void release_restore(const ConsoleCommand &command);
    void list_forces();
    void capture(const ConsoleCommand &command);
    void plc(CommandKind kind);
    // Waits until what was requested so far has been applied (not while stopped).
    void settle(uint64_t generation);

    PlcDriver &driver_;
    const Say say_;
    CaptureRecorder *capture_ = nullptr;
    PlcControl *control_ = nullptr;
};

} // namespace korvel1::host
