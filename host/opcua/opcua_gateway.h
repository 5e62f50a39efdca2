// The OPC UA server of a run: the gateway program (Node.js, node-opcua)
// started as a child of the host and owned by the run. The host feeds it
// over the child's stdin and stdout (see gateway_channel.h): no port and no
// token, and the channel ends with the host whatever way it ends.
//   - a supervisor thread starts the gateway, reads what it says (writes,
//     counters, its own messages) and starts it again with back-off (1 s,
//     doubling up to 30 s) when it ends;
//   - the frame hub's lane of the gateway sends each fill's changed values,
//     and the cycle figures once a second, once it serves. A gateway that
//     does not take them within 5 s is ended and started again; the PLC and the
//     debug thread never wait for it, the lane drops frames as any slow
//     consumer does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "collection/frame_hub.h"
#include "collection/note.h"
#include "driver/cycle_figures.h"
#include "driver/plc_driver.h"
#include "opcua/gateway_channel.h"
#include "opcua/opcua_settings.h"
#include "os/child_process.h"

namespace korvel1::host {

struct OpcuaCounters {
    GatewayCounters sessions; // the run's (sessions: open now at the latest gateway)
    uint64_t starts = 0;      // gateways started
    uint64_t writes = 0;      // applied
    uint64_t writes_refused = 0;
};

class OpcuaGateway : public FrameConsumer {
  public:
    using Notes = std::function<void(const Note &)>;
    using FiguresSource = std::function<CycleFigures()>;

    OpcuaGateway(OpcuaSettings settings, PlcDriver &driver, FiguresSource figures, Notes notes);
    ~OpcuaGateway() override;

    // Whether Node.js and the gateway are there; else false with what is missing.
    static bool available(std::string &error);
    // Every variable: the address space has them all. Request before the PLC starts.
    static std::vector<Change> traces();

    // After the PLC started (the gateway is told its period): starts the
    // gateway and its supervisor; false when it cannot be started at all.
    bool start(std::string &error);
    // Ends the gateway (its stdin first, a signal if it does not go) and the
    // supervisor. No write is applied after it returns.
    void stop();
    OpcuaCounters counters() const;

    // The frame hub's lane.
    void on_frame(const Frame &frame) override;
    void on_pause() override;

  private:
    void supervise(bool launched);
    bool launch();
    void serve_until_end();
    void handle_line(const std::string &line);
    void apply_write(const GatewayMessage &message);
    bool send(const std::string &line);
    void end_child();
    bool pause_before_restart(int64_t seconds);
    bool stopping();

    const OpcuaSettings settings_;
    PlcDriver &driver_;
    const FiguresSource figures_;
    const Notes notes_;
    std::string node_, script_; // found by start()

    // The child and the encoder of fills: the supervisor starts and reaps
    // the child, the hub's lane sends to it; both under io_mutex_ (reads of
    // the child's output are the supervisor's alone).
    std::mutex io_mutex_;
    ChildProcess child_;
    FillEncoder encoder_;
    bool ready_ = false;              // the current gateway serves: fills and figures go to it
    int64_t next_figures_ns_ = 0;     // hub lane only
    double wall_ms_at_zero_ = 0;      // hub lane only, from its first frame
    std::atomic<bool> broken_{false}; // a send failed: the supervisor ends the child

    // Counters: the supervisor writes, anyone reads (counters_mutex_).
    mutable std::mutex counters_mutex_;
    OpcuaCounters counters_;
    GatewayCounters earlier_;   // the gateways before the latest, summed
    bool said_serving_ = false; // supervisor only

    std::mutex stop_mutex_;
    std::condition_variable stop_wake_;
    bool stopping_ = false; // stop_mutex_
    std::thread supervisor_;
};

} // namespace korvel1::host
