#include "driver/plc_driver.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "driver/hold_notes.h"
#include "driver/variable_reader.h"
#include "values/catalogue.h"

namespace korvel1::host {

namespace {

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Where a batch's side results go: one-cycle writes, a force's first value
// before it, the hold events. Each may be left out (the forecast of
// forced_when_applied() has none).
struct BatchSinks {
    WriteOnce *writes = nullptr;
    std::function<std::optional<RawValue>(uint32_t)> before_of; // empty: not read
    std::vector<Note> *events = nullptr;
};

bool holds_same(const std::map<uint32_t, Hold> &holds, uint32_t index, const Change &c) {
    const auto held = holds.find(index);
    return held != holds.end() && held->second.value == c.value && held->second.by == c.by;
}

void release_one(ValueHolds &holds, uint32_t index, bool restore, HoldEffect &effect,
                 const HoldStamp &stamp, const BatchSinks &sinks) {
    if (!holds.forces().count(index)) return;
    if (sinks.events) sinks.events->push_back(release_note(holds, index, restore, stamp));
    holds.release(index, effect, restore);
}

// A batch of changes on the holds; what the library must be told goes into
// effect, the traces added into added_traces; stamp says when the holds began.
void change_holds(const std::vector<Change> &changes, ValueHolds &holds, std::set<uint32_t> &traced,
                  HoldEffect &effect, std::vector<uint32_t> &added_traces, bool &untraced,
                  const HoldStamp &stamp = {}, const BatchSinks &sinks = {}) {
    for (const Change &c : changes) {
        switch (c.kind) {
        case ChangeKind::Force: {
            // What the force replaces, read before anything of this batch is written.
            std::optional<RawValue> before;
            if (sinks.before_of && !holds.forces().count(c.index))
                before = sinks.before_of(c.index);
            holds.force(c.index, c.value, c.by, effect, stamp, before);
            if (sinks.events)
                sinks.events->push_back(force_note(c.index, holds.forces().at(c.index), stamp));
            break;
        }
        case ChangeKind::Set: {
            // A client that writes the same value again and again changes nothing.
            const bool same = holds_same(holds.sets(), c.index, c);
            holds.set(c.index, c.value, c.by, effect, stamp);
            if (sinks.events && !same)
                sinks.events->push_back(set_note(c.index, holds.sets().at(c.index), stamp));
            break;
        }
        case ChangeKind::Write:
            if (sinks.writes) sinks.writes->add({c.index, c.value, c.by});
            break;
        case ChangeKind::Release:
        case ChangeKind::ReleaseRestore:
            release_one(holds, c.index, c.kind == ChangeKind::ReleaseRestore, effect, stamp, sinks);
            break;
        case ChangeKind::ReleaseAll:
        case ChangeKind::ReleaseAllRestore:
            while (!holds.forces().empty())
                release_one(holds, holds.forces().begin()->first,
                            c.kind == ChangeKind::ReleaseAllRestore, effect, stamp, sinks);
            break;
        case ChangeKind::Trace:
            if (traced.insert(c.index).second) added_traces.push_back(c.index);
            break;
        case ChangeKind::Untrace:
            untraced |= traced.erase(c.index) > 0;
            break;
        }
    }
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

int64_t PlcDriver::elapsed_ns() const { return steady_ns() - start_ns_; }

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
    // Let the debug thread leave at its next fill, so it never waits on a
    // semaphore that stopPLC is about to close; if fills have stopped,
    // stopPLC's clean-up wakes it instead.
    const int64_t grace_ns = 2 * static_cast<int64_t>(tick_period_ns_) + 500000000;
    const int64_t deadline = steady_ns() + grace_ns;
    while (!debug_thread_done_.load(std::memory_order_acquire) && steady_ns() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    api_.stopPLC();
    if (debug_thread_.joinable()) debug_thread_.join();
    // A write armed at the last fill had its cycle in the final one.
    writes_.clear();
    applied_signal_.notify_all();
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
    return force_values(holds_);
}

std::map<uint32_t, RawValue> PlcDriver::forced_when_applied() const {
    ValueHolds holds;
    std::set<uint32_t> traced;
    std::vector<Change> pending;
    {
        // Both at once (in the order apply_pending takes them): a batch is
        // never between the queue and the holds while they are read.
        std::lock_guard<std::mutex> state_lock(state_mutex_);
        std::lock_guard<std::mutex> pending_lock(pending_mutex_);
        holds = holds_;
        pending = pending_;
    }
    HoldEffect ignored;
    std::vector<uint32_t> added;
    bool untraced = false;
    change_holds(pending, holds, traced, ignored, added, untraced);
    return force_values(holds);
}

ValueHolds PlcDriver::holds() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return holds_;
}

std::set<uint32_t> PlcDriver::traced() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return traced_;
}

uint32_t PlcDriver::layout_size() const {
    uint32_t size = 0;
    for (uint32_t index : layout_->indices)
        size += value_size(catalogue()[index].type_code);
    return size;
}

void PlcDriver::debug_loop() {
    while (!quit_.load(std::memory_order_acquire)) {
        uint32_t tick = 0;
        uint32_t size = 0;
        void *buffer = nullptr;
        const int status = api_.GetDebugData(&tick, &size, &buffer);
        const int64_t time_ns = steady_ns() - start_ns_;
        if (quit_.load(std::memory_order_acquire)) break;
        if (status != 0) {
            // No fill to wait for (the library is not publishing yet).
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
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
    debug_thread_done_.store(true, std::memory_order_release);
}

FramePtr PlcDriver::copy_fill(uint32_t tick, int64_t time_ns, uint32_t size,
                              const uint8_t *buffer) {
    auto frame = std::make_shared<Frame>();
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        // A fill of another length was not made with this layout; decoding
        // it would shift every value, so it is counted and dropped.
        if (size != layout_size() || (size != 0 && buffer == nullptr)) {
            mismatched_.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        frame->layout = layout_;
    }
    frame->tick = tick;
    frame->time_ns = time_ns;
    frame->values.reserve(frame->layout->indices.size());
    uint32_t offset = 0;
    for (uint32_t index : frame->layout->indices) {
        const uint32_t code = catalogue()[index].type_code;
        frame->values.push_back(raw_from_bytes(code, buffer + offset));
        offset += value_size(code);
    }
    frame->sequence = fills_.load(std::memory_order_relaxed) + 1;
    std::lock_guard<std::mutex> lock(state_mutex_);
    latest_ = frame;
    return frame;
}

void PlcDriver::count_fill(const Frame &frame) {
    last_fill_ns_.store(frame.time_ns, std::memory_order_release);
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
    std::vector<uint32_t> added_traces;
    HoldEffect effect;
    std::vector<Note> events;
    // Writes registered at the previous fill have had their cycle.
    const bool ending_writes = writes_.due();
    {
        // The queue is emptied into the holds under the state lock, so that
        // forced_when_applied() never sees a batch in neither.
        std::lock_guard<std::mutex> lock(state_mutex_);
        {
            std::lock_guard<std::mutex> pending_lock(pending_mutex_);
            changes.swap(pending_);
            generation = requested_generation_;
        }
        if (!changes.empty()) {
            BatchSinks sinks;
            sinks.writes = &writes_;
            sinks.before_of = [this](uint32_t index) { return read_variable(api_, index); };
            sinks.events = &events;
            change_holds(changes, holds_, traced_, effect, added_traces, untraced, stamp, sinks);
        }
    }
    if (!changes.empty() || ending_writes) {
        // The library releases only all at once: ending a write is a rebuild.
        const std::vector<OneCycleWrite> one_cycle = writes_.take_new();
        const bool rebuild = untraced || effect.release_needed || ending_writes;
        WriteOutcome ended;
        if (ending_writes) {
            // Released before the new ones go in, which may name the same variable.
            apply_to_library(rebuild, added_traces, effect.writes, {});
            ended = writes_.finish(library_tick());
            if (!one_cycle.empty()) apply_to_library(false, {}, {}, one_cycle);
        } else {
            apply_to_library(rebuild, added_traces, effect.writes, one_cycle);
        }
        writes_.armed(stamp.tick, library_tick());
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            rebuild_layout();
        }
        if (ending_writes) report_write(ended, stamp);
    }
    if (hub_)
        for (const Note &event : events)
            hub_->note(event);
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
    std::set<uint32_t> all(traced_.begin(), traced_.end());
    for (const auto &entry : holds_.effective())
        all.insert(entry.first);
    for (uint32_t index : writes_.variables())
        all.insert(index);
    auto layout = std::make_shared<FrameLayout>();
    layout->indices.assign(all.begin(), all.end());
    for (const auto &[index, hold] : holds_.forces())
        layout->forced_by[index] = hold.by;
    for (const auto &[index, hold] : holds_.sets())
        layout->set_by[index] = hold.by;
    layout_ = std::move(layout);
}

uint32_t PlcDriver::library_tick() const {
    if (!api_.tick) return 0;
    // The PLC thread writes the tick as a plain word; a torn or stale read
    // only makes a write's report say "late" where it was not.
    return std::atomic_ref<uint32_t>(*api_.tick).load(std::memory_order_relaxed);
}

void PlcDriver::report_write(const WriteOutcome &outcome, const HoldStamp &stamp) {
    if (!hub_) return;
    for (const OneCycleWrite &w : outcome.writes)
        hub_->note(write_note(w, outcome, stamp));
    if (outcome.exact()) return;
    std::string names;
    for (const OneCycleWrite &w : outcome.writes)
        names += (names.empty() ? "" : " ") + catalogue()[w.index].name;
    hub_->note(warning_note("warning: write " + names + ": the value stood for " +
                            std::to_string(outcome.cycles) + " cycles" +
                            (outcome.partial_cycle ? " and part of one more" : "") +
                            ", not one (the host was late)"));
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
        const std::map<uint32_t, RawValue> held = holds_.effective();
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
