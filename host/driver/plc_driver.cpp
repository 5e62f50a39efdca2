#include "driver/plc_driver.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "driver/variable_reader.h"
#include "values/catalogue.h"

namespace korvel1::host {

namespace {

// Virtual time begins at 2000-01-01 00:00:00 UTC and runs on from run to run
// of one process, so the retained values' saves keep their pace.
constexpr uint64_t kVirtualEpochNs = 946684800ull * 1000000000ull;
std::atomic<uint64_t> virtual_clock_ns{kVirtualEpochNs};

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::map<uint32_t, RawValue> force_values(const ValueHolds &holds) {
    std::map<uint32_t, RawValue> values;
    for (const auto &[index, hold] : holds.forces())
        values[index] = hold.value;
    return values;
}

} // namespace

PlcDriver::PlcDriver(const LibraryApi &api) : api_(api) {}

PlcDriver::~PlcDriver() { stop(); }

void PlcDriver::set_identity(const std::string &identity) { identity_ = identity; }

void PlcDriver::set_tick_ms(uint32_t tick_ms) { tick_ms_ = tick_ms; }

void PlcDriver::add_observer(FillObserver *observer) { observers_.push_back(observer); }

int64_t PlcDriver::elapsed_ns() const {
    if (virtual_time_) return virtual_elapsed_ns_.load(std::memory_order_acquire);
    return steady_ns() - start_ns_;
}

void PlcDriver::set_virtual_time(std::function<bool()> hold) {
    virtual_time_ = true;
    hold_ = std::move(hold);
}

bool PlcDriver::start(std::string &error) {
    // The library keeps the pointer; identity_ lives as long as the driver.
    *api_.PLC_ID = identity_.empty() ? nullptr : identity_.data();
    if (tick_ms_ != 0) *api_.common_ticktime = static_cast<uint64_t>(tick_ms_) * 1000000u;
    char program_name[] = "korvel1-host";
    char *argv[] = {program_name, nullptr};
    // A start after a stop continues the run's clock: traces and frames go on.
    const bool again = started_once_;
    if (!again) start_ns_ = steady_ns();
    started_once_ = true;
    // The debug thread is not running: no fill comes in meanwhile.
    fills_at_start_.store(fills(), std::memory_order_release);
    quit_.store(false, std::memory_order_release);
    debug_thread_done_.store(false, std::memory_order_release);
    if (virtual_time_) return start_virtual(error);
    if (api_.startPLC(1, argv) != 0) {
        error = "the PLC did not start (startPLC failed; see the message above)";
        // Objects created before the failure are closed by stopPLC.
        api_.stopPLC();
        return false;
    }
    running_ = true;
    tick_period_ns_ = *api_.common_ticktime;
    // Forces applied before startPLC would be overwritten by the program's
    // initialisation, so the first set goes in now, before debugging is on.
    // The start gave every variable its initial value, forced ones too:
    // what the host holds and traces goes in again.
    if (again) apply_to_library(true, {}, {}, {});
    apply_pending({library_tick(), elapsed_ns()});
    // Debug publishing is off until the first resume; switch it on even
    // when nothing was registered, so that fills (and ticks) flow.
    api_.suspendDebug(0);
    api_.resumeDebug();
    debug_thread_ = std::thread([this] { debug_loop(); });
    return true;
}

void PlcDriver::stop() {
    if (!running_) return;
    running_ = false;
    quit_.store(true, std::memory_order_release);
    if (virtual_time_) {
        stop_virtual();
    } else {
        // Let the debug thread leave at its next fill, so it never waits on a
        // semaphore that stopPLC is about to close; if fills have stopped,
        // stopPLC's clean-up wakes it instead.
        const int64_t grace_ns = 2 * static_cast<int64_t>(tick_period_ns_) + 500000000;
        const int64_t deadline = steady_ns() + grace_ns;
        while (!debug_thread_done_.load(std::memory_order_acquire) && steady_ns() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        api_.stopPLC();
        if (debug_thread_.joinable()) debug_thread_.join();
    }
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        holds_.stopped();
    }
    applied_signal_.notify_all();
    for (FillObserver *observer : observers_)
        observer->on_stop();
}

uint64_t PlcDriver::request(const std::vector<Change> &changes) {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    pending_.insert(pending_.end(), changes.begin(), changes.end());
    return ++requested_generation_;
}

bool PlcDriver::wait_applied(uint64_t generation, uint32_t fills, int64_t timeout_ms) {
    std::unique_lock<std::mutex> lock(pending_mutex_);
    return applied_signal_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return applied_generation_ >= generation &&
               fills_.load(std::memory_order_acquire) >= fills_at_last_apply_ + fills;
    });
}

FramePtr PlcDriver::latest() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return latest_;
}

std::map<uint32_t, RawValue> PlcDriver::forced() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return force_values(holds_.held());
}

std::map<uint32_t, RawValue> PlcDriver::forced_when_applied() const {
    Holds holds;
    std::vector<Change> pending;
    {
        // Both at once (in the order apply_pending takes them): a batch is
        // never between the queue and the holds while they are read.
        std::lock_guard<std::mutex> state_lock(state_mutex_);
        std::lock_guard<std::mutex> pending_lock(pending_mutex_);
        holds = holds_;
        pending = pending_;
    }
    for (const Change &change : pending)
        holds.apply(change, {});
    return force_values(holds.held());
}

ValueHolds PlcDriver::holds() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return holds_.held();
}

std::set<uint32_t> PlcDriver::traced() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return traced_;
}

void PlcDriver::debug_loop() {
    while (!quit_.load(std::memory_order_acquire))
        take_fill();
    debug_thread_done_.store(true, std::memory_order_release);
}

void PlcDriver::take_fill() {
    uint32_t tick = 0;
    uint32_t size = 0;
    void *buffer = nullptr;
    const int status = api_.GetDebugData(&tick, &size, &buffer);
    const int64_t time_ns = elapsed_ns();
    if (quit_.load(std::memory_order_acquire)) return;
    if (status != 0) {
        // No fill to wait for (the library is not publishing yet).
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return;
    }
    const FramePtr frame = copy_fill(tick, time_ns, size, static_cast<const uint8_t *>(buffer));
    if (frame) {
        for (FillObserver *observer : observers_)
            observer->on_fill(*frame);
        count_fill(*frame);
    }
    // Changes go in while the fill is held, so the next fill is the
    // first one made with them (and is decoded with the new layout).
    apply_pending({tick, time_ns});
    api_.FreeDebugData();
    if (frame && hub_) hub_->publish(frame);
}

// ---- Virtual time ----------------------------------------------------------------

bool PlcDriver::start_virtual(std::string &error) {
    if (!api_.sim_start || !api_.sim_step || !api_.sim_stop) {
        error = "this PLC library cannot run in virtual time (it has no korvel1_sim_start)";
        return false;
    }
    if (const int status = api_.sim_start(); status != KORVEL1_SIM_OK) {
        error = "the PLC did not start in virtual time (korvel1_sim_start answered " +
                std::to_string(status) + ")";
        return false;
    }
    running_ = true;
    tick_period_ns_ = *api_.common_ticktime;
    virtual_start_ns_ = virtual_clock_ns.load(std::memory_order_relaxed);
    virtual_elapsed_ns_.store(0, std::memory_order_release);
    apply_pending({library_tick(), 0});
    api_.suspendDebug(0);
    api_.resumeDebug();
    debug_thread_ = std::thread([this] { virtual_loop(); });
    return true;
}

// One cycle, its fill, and the script thread's answers to what the cycle
// asked (so that the next cycle finds them), then the next cycle. Every
// cycle of a simulated run fills the buffer: publishing is on, the buffer
// was handed back and nothing else holds the debug section.
void PlcDriver::virtual_loop() {
    for (int64_t elapsed = static_cast<int64_t>(tick_period_ns_);;
         elapsed += static_cast<int64_t>(tick_period_ns_)) {
        while (hold_ && hold_() && !quit_.load(std::memory_order_acquire))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (quit_.load(std::memory_order_acquire)) break;
        virtual_elapsed_ns_.store(elapsed, std::memory_order_release);
        api_.sim_step(virtual_start_ns_ + static_cast<uint64_t>(elapsed));
        take_fill();
        while (api_.python_pending && api_.python_pending() != 0 &&
               !quit_.load(std::memory_order_acquire))
            std::this_thread::yield();
    }
    debug_thread_done_.store(true, std::memory_order_release);
}

// The final cycle one tick period after the last, as if the stop had come
// with the next tick; the virtual clock goes on from there.
void PlcDriver::stop_virtual() {
    if (debug_thread_.joinable()) debug_thread_.join();
    const uint64_t final_ns =
        virtual_start_ns_ + static_cast<uint64_t>(virtual_elapsed_ns_.load()) + tick_period_ns_;
    api_.sim_stop(final_ns);
    virtual_clock_ns.store(final_ns, std::memory_order_relaxed);
}

FramePtr PlcDriver::copy_fill(uint32_t tick, int64_t time_ns, uint32_t size,
                              const uint8_t *buffer) {
    auto frame = std::make_shared<Frame>();
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        // A fill of another length was not made with this layout; decoding
        // it would shift every value, so it is counted and dropped.
        if (size != layout_fill_size_ || (size != 0 && buffer == nullptr)) {
            mismatched_.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        frame->layout = layout_;
    }
    frame->tick = tick;
    frame->time_ns = time_ns;
    // Values are 1, 2 or 8 bytes (the catalogue has no other): copied with
    // a fixed size each.
    frame->values.resize(layout_codes_.size());
    const uint8_t *at = buffer;
    for (size_t n = 0; n < layout_codes_.size(); ++n) {
        RawValue &value = frame->values[n];
        value.type_code = layout_codes_[n];
        switch (value_size(value.type_code)) {
        case 8:
            std::memcpy(value.bytes.data(), at, 8);
            at += 8;
            break;
        case 2:
            std::memcpy(value.bytes.data(), at, 2);
            at += 2;
            break;
        case 1:
            value.bytes[0] = *at++;
            break;
        default:
            break;
        }
    }
    frame->sequence = fills_.load(std::memory_order_relaxed) + 1;
    std::lock_guard<std::mutex> lock(state_mutex_);
    latest_ = frame;
    return frame;
}

void PlcDriver::count_fill(const Frame &frame) {
    last_fill_ns_.store(frame.time_ns, std::memory_order_release);
    if (frame.sequence == 1 && !virtual_time_)
        first_fill_clock_ns_.store(start_ns_ + frame.time_ns, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        fills_.store(frame.sequence, std::memory_order_release);
    }
    applied_signal_.notify_all();
}

void PlcDriver::apply_pending(const HoldStamp &stamp) {
    std::vector<Change> changes;
    uint64_t generation = 0;
    bool untraced = false;
    bool ending_writes = false;
    std::vector<uint32_t> added_traces;
    std::vector<OneCycleWrite> one_cycle;
    HoldEffect effect;
    std::vector<Note> notes;
    {
        // The queue is emptied into the holds under the state lock, so that
        // forced_when_applied() never sees a batch in neither.
        std::lock_guard<std::mutex> lock(state_mutex_);
        {
            std::lock_guard<std::mutex> pending_lock(pending_mutex_);
            changes.swap(pending_);
            generation = requested_generation_;
        }
        // Writes registered at the previous fill have had their cycle.
        ending_writes = holds_.writes_due();
        holds_.end_pulses(stamp);
        const Holds::Reader read = [this](uint32_t index) { return read_variable(api_, index); };
        for (const Change &c : changes) {
            if (c.kind == ChangeKind::Trace) {
                if (traced_.insert(c.index).second) added_traces.push_back(c.index);
            } else if (c.kind == ChangeKind::Untrace) {
                untraced |= traced_.erase(c.index) > 0;
            } else {
                holds_.apply(c, stamp, read);
            }
        }
        effect = holds_.take_effect();
        notes = holds_.take_notes();
        one_cycle = holds_.take_new_writes();
    }
    const bool held_changed = !effect.writes.empty() || effect.release_needed;
    if (!changes.empty() || ending_writes || held_changed) {
        // The library releases only all at once: ending a write is a rebuild.
        const bool rebuild = untraced || effect.release_needed || ending_writes;
        std::vector<Note> ended;
        if (ending_writes) {
            // Released before the new ones go in, which may name the same variable.
            apply_to_library(rebuild, added_traces, effect.writes, {});
            const uint32_t tick_after = library_tick();
            {
                std::lock_guard<std::mutex> lock(state_mutex_);
                holds_.finish_writes(tick_after, stamp);
                ended = holds_.take_notes();
            }
            if (!one_cycle.empty()) apply_to_library(false, {}, {}, one_cycle);
        } else {
            apply_to_library(rebuild, added_traces, effect.writes, one_cycle);
        }
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            holds_.writes_armed(stamp.tick, library_tick());
            rebuild_layout();
        }
        // The ended writes first: they had their cycle before this batch.
        notes.insert(notes.begin(), ended.begin(), ended.end());
    }
    if (hub_)
        for (const Note &note : notes)
            hub_->note(note);
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        if (generation > applied_generation_) {
            applied_generation_ = generation;
            fills_at_last_apply_ = fills_.load(std::memory_order_relaxed);
        }
    }
    applied_signal_.notify_all();
}

// Under state_mutex_: what the next fill carries.
void PlcDriver::rebuild_layout() {
    const ValueHolds &held = holds_.held();
    std::set<uint32_t> all(traced_.begin(), traced_.end());
    for (const auto &entry : held.effective())
        all.insert(entry.first);
    for (uint32_t index : holds_.write_variables())
        all.insert(index);
    auto layout = std::make_shared<FrameLayout>();
    layout->indices.assign(all.begin(), all.end());
    for (const auto &[index, hold] : held.forces())
        layout->forced_by[index] = hold.by;
    for (const auto &[index, hold] : held.sets())
        layout->set_by[index] = hold.by;
    layout_ = std::move(layout);
    layout_fill_size_ = 0;
    layout_codes_.clear();
    for (uint32_t index : layout_->indices) {
        layout_codes_.push_back(catalogue()[index].type_code);
        layout_fill_size_ += value_size(layout_codes_.back());
    }
}

uint32_t PlcDriver::library_tick() const {
    if (!api_.tick) return 0;
    // The PLC thread writes the tick as a plain word; a torn or stale read
    // only makes a write's report say "late" where it was not.
    return std::atomic_ref<uint32_t>(*api_.tick).load(std::memory_order_relaxed);
}

void PlcDriver::apply_to_library(bool rebuild, const std::vector<uint32_t> &added_traces,
                                 const std::vector<std::pair<uint32_t, RawValue>> &writes,
                                 const std::vector<OneCycleWrite> &one_cycle) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Holding the debug section keeps every change out of a fill's way.
    api_.suspendDebug(0);
    // Every held value is written, also one released in the same batch:
    // "force FALSE, then release" leaves an input at FALSE.
    for (const auto &[index, held] : writes) {
        RawValue value = held;
        api_.RegisterDebugVariable(index, value.bytes.data());
    }
    if (rebuild) {
        // The library releases only all at once; what stays is registered again.
        api_.ResetDebugVariables();
        const std::map<uint32_t, RawValue> held = holds_.held().effective();
        for (const auto &[index, value] : held) {
            RawValue copy = value;
            api_.RegisterDebugVariable(index, copy.bytes.data());
        }
        for (uint32_t index : traced_)
            if (!held.count(index)) api_.RegisterDebugVariable(index, nullptr);
    } else {
        for (uint32_t index : added_traces)
            api_.RegisterDebugVariable(index, nullptr);
    }
    // Last, so that a write wins over a force of the same variable for its cycle.
    for (const OneCycleWrite &write : one_cycle) {
        RawValue value = write.value;
        api_.RegisterDebugVariable(write.index, value.bytes.data());
    }
    api_.resumeDebug();
}

} // namespace korvel1::host
