// Drives one run of the PLC through the library's exports: sets the identity
// and tick, starts and stops the PLC on the calling (control) thread, and
// runs the debug thread that waits in GetDebugData.
//
// The debug thread is the collection path: it takes each fill, copies it
// into a frame, lets the fill observers (the scenario, cheap and never
// blocking) act on it, applies pending changes and hands the buffer back;
// only then does the frame go to the FrameHub, whose consumers show and
// record it on threads of their own. Nothing they do can delay a fill.
//
// The traced and forced set changes only on the debug thread, while it holds
// a fill (between GetDebugData and FreeDebugData). No fill can happen then,
// so the next fill is the first with the new layout and every fill is
// decoded with the set that produced it. Other threads queue their changes
// with request(); they take effect within one cycle while fills flow.
//
// In virtual time the library runs no PLC thread: the driver's own thread
// steps it cycle by cycle at simulated stamps, one tick period apart, and
// handles each fill right after its cycle, so every frame, every change and
// every scenario step falls on the same cycle in every run. Nothing there
// reads a clock: frames carry the virtual time since the run began.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collection/frame.h"
#include "collection/frame_hub.h"
#include "driver/change.h"
#include "driver/holds.h"
#include "driver/library_api.h"
#include "values/command_words.h"
#include "values/value_holds.h"
#include "values/values.h"

namespace korvel1::host {

// Called on the debug thread for every fill, while the host holds it; may
// call request(). It must be quick and never wait (no output).
class FillObserver {
  public:
    virtual ~FillObserver() = default;
    virtual void on_fill(const Frame &frame) = 0;
    // The PLC stopped: no fill comes until it starts again. Control thread,
    // after the debug thread ended.
    virtual void on_stop() {}
};

class PlcDriver {
  public:
    explicit PlcDriver(const LibraryApi &api);
    ~PlcDriver();

    // Before start. identity: pairs of hex digits, or empty for none.
    void set_identity(const std::string &identity);
    void set_tick_ms(uint32_t tick_ms);
    void add_observer(FillObserver *observer);
    // Where every frame goes after its fill was handed back.
    void set_hub(FrameHub *hub) { hub_ = hub; }
    // Before start: cycles in virtual time (see above). hold: asked on the
    // stepping thread after every fill; while it answers true no further
    // cycle runs (the run is over, or the main thread has work first).
    void set_virtual_time(std::function<bool()> hold);
    bool virtual_time() const { return virtual_time_; }

    // Control thread. Starts the PLC, applies what was requested so far and
    // starts the debug thread. false when startPLC failed.
    bool start(std::string &error);
    // Control thread. Stops cleanly (the final cycle saves retained values);
    // safe to call twice or without a successful start. start() may follow:
    // the run goes on with the same traces and holds, registered again.
    void stop();
    bool running() const { return running_; }

    // Any thread. Queues changes; answers their generation number. The
    // holds among them go through the model of holds (see Holds), pulses'
    // ends included, at the fill they are applied at.
    uint64_t request(const std::vector<Change> &changes);
    // Any thread. Waits until generation is applied and `fills` more fills
    // have arrived after that. false on timeout.
    bool wait_applied(uint64_t generation, uint32_t fills, int64_t timeout_ms);

    // Any thread: the latest frame (null before the first fill).
    FramePtr latest() const;
    // The forces only; holds() has the set values too.
    std::map<uint32_t, RawValue> forced() const;
    // The forces as they will be once every change requested so far is in:
    // a force requested a moment ago counts, a release requested does not.
    std::map<uint32_t, RawValue> forced_when_applied() const;
    ValueHolds holds() const;
    std::set<uint32_t> traced() const;

    uint64_t fills() const { return fills_.load(std::memory_order_acquire); }
    // Fills since the PLC's latest start, over which the library's cycle
    // statistics count too.
    uint64_t fills_since_start() const {
        return fills() - fills_at_start_.load(std::memory_order_acquire);
    }
    uint64_t mismatched_fills() const { return mismatched_.load(std::memory_order_relaxed); }
    // Host time (since the run began) of the latest fill; -1 before the first.
    int64_t last_fill_ns() const { return last_fill_ns_.load(std::memory_order_acquire); }
    // The steady clock's reading (CLOCK_MONOTONIC on Linux) when the run's
    // first fill arrived; -1 before it, and in virtual time. It lets a
    // program that started this one tell how long the start took.
    int64_t first_fill_clock_ns() const {
        return first_fill_clock_ns_.load(std::memory_order_acquire);
    }
    int64_t elapsed_ns() const;
    uint64_t tick_period_ns() const { return tick_period_ns_; }
    const LibraryApi &api() const { return api_; }

  private:
    void debug_loop();
    // The fill of the cycle just run (or being waited for), to the observers
    // and the hub.
    void take_fill();
    bool start_virtual(std::string &error);
    void virtual_loop();
    void stop_virtual();
    // The fill as a frame; null when its size does not match the layout.
    FramePtr copy_fill(uint32_t tick, int64_t time_ns, uint32_t size, const uint8_t *buffer);
    void count_fill(const Frame &frame);
    // stamp: the fill being held (or the start): when holds began and which
    // pulses have ended.
    void apply_pending(const HoldStamp &stamp);
    void rebuild_layout();
    void apply_to_library(bool rebuild, const std::vector<uint32_t> &added_traces,
                          const std::vector<std::pair<uint32_t, RawValue>> &writes,
                          const std::vector<OneCycleWrite> &one_cycle);
    uint32_t library_tick() const;

    const LibraryApi api_;
    bool virtual_time_ = false;
    std::function<bool()> hold_;
    // Virtual time: the stamp of the run's start, and the time since then
    // of the latest cycle (written by the stepping thread).
    uint64_t virtual_start_ns_ = 0;
    std::atomic<int64_t> virtual_elapsed_ns_{0};
    std::string identity_;
    uint32_t tick_ms_ = 0;
    uint64_t tick_period_ns_ = 0;
    std::vector<FillObserver *> observers_;
    FrameHub *hub_ = nullptr;
    int64_t start_ns_ = 0;
    std::atomic<bool> running_{false}; // read by server threads
    bool started_once_ = false;

    // The set in force in the library; written by the control thread before
    // the debug thread exists and by the debug thread afterwards, read by
    // anyone under state_mutex_.
    mutable std::mutex state_mutex_;
    std::set<uint32_t> traced_;
    Holds holds_; // changed by the debug thread (the control thread's before it runs)
    // What the next fill is made with; replaced (never changed) on every change.
    std::shared_ptr<const FrameLayout> layout_ = std::make_shared<FrameLayout>();
    uint32_t layout_fill_size_ = 0; // bytes of a fill made with layout_
    // The type code of each of layout_'s values. Like layout_ it changes
    // only on the thread that takes the fills (or before that one runs).
    std::vector<uint32_t> layout_codes_;
    FramePtr latest_;

    // Requested changes, not yet applied.
    mutable std::mutex pending_mutex_;
    std::condition_variable applied_signal_;
    std::vector<Change> pending_;
    uint64_t requested_generation_ = 0;
    uint64_t applied_generation_ = 0;
    uint64_t fills_at_last_apply_ = 0;

    std::atomic<uint64_t> fills_{0};
    std::atomic<uint64_t> fills_at_start_{0};
    std::atomic<uint64_t> mismatched_{0};
    std::atomic<int64_t> last_fill_ns_{-1};
    std::atomic<int64_t> first_fill_clock_ns_{-1};
    std::atomic<bool> quit_{false};
    std::atomic<bool> debug_thread_done_{false};
    std::thread debug_thread_;
};

} // namespace korvel1::host
