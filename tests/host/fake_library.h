// A stand-in for the PLC library behind a LibraryApi, for unit tests of
// what drives it. A forced value is the variable's value from its
// registration on. The test plays the PLC thread: cycle() keeps the forced
// values in the variables, advances the tick and, with debugging on,
// fills the debug buffer with every registered variable in index order,
// then waits until the host handed the buffer back. No cycle runs unless
// the test runs one, so what the host saw at each fill is known exactly.
//
// The table holds plain functions without a context, so they reach the one
// FakeLibrary alive at the time; tests create one at a time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "driver/library_api.h"
#include "values/catalogue.h"
#include "values/values.h"

namespace korvel1::test {

class FakeLibrary {
  public:
    FakeLibrary() {
        current() = this;
        table();
        for (const host::Variable &variable : host::catalogue())
            values_[variable.index] = host::RawValue{variable.type_code, {}};
    }
    ~FakeLibrary() { current() = nullptr; }
    FakeLibrary(const FakeLibrary &) = delete;
    FakeLibrary &operator=(const FakeLibrary &) = delete;

    host::LibraryApi api() {
        host::LibraryApi api;
        api.startPLC = [](int, char **) { return current()->start(); };
        api.stopPLC = [] { current()->stop(); };
        api.PLC_ID = &plc_id_;
        api.common_ticktime = &ticktime_ns;
        api.tick = &tick_;
        api.suspendDebug = [](int disable) { return current()->suspend(disable != 0); };
        api.resumeDebug = [] { current()->resume(); };
        api.RegisterDebugVariable = [](uint32_t index, void *forced) {
            current()->register_variable(index, forced);
        };
        api.ResetDebugVariables = [] { current()->reset_variables(); };
        api.GetDebugData = [](uint32_t *tick, uint32_t *size, void **buffer) {
            return current()->get_data(tick, size, buffer);
        };
        api.FreeDebugData = [] { current()->free_data(); };
        api.for_each_variable_do = [](void (*visit)(dbgvardsc_t *)) {
            for (dbgvardsc_t &entry : table())
                visit(&entry);
        };
        api.UnpackVar = [](dbgvardsc_t *entry, void **real, uint8_t *flags) -> void * {
            void *visible = static_cast<host::RawValue *>(entry->cell)->bytes.data();
            *real = visible;
            *flags = 0;
            return visible;
        };
        return api;
    }

    // The PLC's side ------------------------------------------------------------

    // One cycle; false when debugging was on and the host did not take the
    // fill and hand it back within a few seconds.
    bool cycle() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (const auto &[index, forced] : registered_)
            if (forced) values_[index] = *forced;
        advance_tick();
        if (!running_ || !debugging_ || in_section_) return true;
        return hand_over(lock, buffer_of_registered());
    }

    // A fill of the given bytes instead of the registered variables: a
    // library whose layout is not the host's.
    bool fill_with(const std::vector<uint8_t> &bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        advance_tick();
        return hand_over(lock, bytes);
    }

    // What the program wrote into a variable.
    void set_value(uint32_t index, const host::RawValue &value) {
        std::lock_guard<std::mutex> lock(mutex_);
        values_[index] = value;
    }
    host::RawValue value(uint32_t index) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_.at(index);
    }

    // What the host asked for -------------------------------------------------

    int start_answer = 0;            // what startPLC answers
    uint64_t ticktime_ns = 20000000; // common_ticktime__, as the host left it

    uint32_t tick() const {
        return locked([this] { return tick_; });
    }
    std::string identity() const { return plc_id_ ? plc_id_ : ""; }
    int starts() const {
        return locked([this] { return starts_; });
    }
    int stops() const {
        return locked([this] { return stops_; });
    }
    int resets() const {
        return locked([this] { return resets_; });
    }
    bool traced(uint32_t index) const {
        return locked([&] { return registered_.count(index) > 0; });
    }
    // The value a variable is forced to; empty when it is not forced.
    std::optional<host::RawValue> forced(uint32_t index) const {
        return locked([&] {
            const auto found = registered_.find(index);
            return found == registered_.end() ? std::nullopt : found->second;
        });
    }
    size_t registered_count() const {
        return locked([this] { return registered_.size(); });
    }

  private:
    static FakeLibrary *&current() {
        static FakeLibrary *library = nullptr;
        return library;
    }
    // The variables, and the variable table over them, outlive every
    // FakeLibrary: a reader of the table may keep its entries.
    static std::map<uint32_t, host::RawValue> &variables() {
        static std::map<uint32_t, host::RawValue> values;
        return values;
    }
    static std::vector<dbgvardsc_t> &table() {
        static std::vector<dbgvardsc_t> entries = [] {
            std::vector<dbgvardsc_t> made;
            for (const host::Variable &variable : host::catalogue())
                made.push_back({&variables()[variable.index], variable.type_code});
            return made;
        }();
        return entries;
    }

    template <typename Fn> std::invoke_result_t<Fn> locked(Fn fn) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return fn();
    }

    std::vector<uint8_t> buffer_of_registered() const {
        std::vector<uint8_t> buffer;
        for (const auto &[index, forced] : registered_) {
            const host::RawValue &value = values_.at(index);
            const uint32_t size = host::value_size(value.type_code);
            buffer.insert(buffer.end(), value.bytes.begin(), value.bytes.begin() + size);
        }
        return buffer;
    }

    // The host reads the tick without a lock, as it reads the library's.
    void advance_tick() {
        std::atomic_ref<uint32_t>(tick_).fetch_add(1, std::memory_order_relaxed);
    }

    bool hand_over(std::unique_lock<std::mutex> &lock, const std::vector<uint8_t> &bytes) {
        fill_ = bytes;
        filled_ = true;
        const uint64_t handed_back = handed_back_;
        changed_.notify_all();
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return handed_back_ > handed_back; });
    }

    int start() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++starts_;
        if (start_answer != 0) return start_answer;
        running_ = true;
        debugging_ = false;
        // The program's initialisation: every variable at its initial
        // value, a forced one's forced value too (its force bit stays).
        for (auto &[index, value] : values_)
            value.bytes = {};
        for (auto &[index, forced] : registered_)
            if (forced) forced->bytes = {};
        return 0;
    }
    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stops_;
        running_ = false;
        changed_.notify_all();
    }
    int suspend(bool disable) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (disable)
            debugging_ = false;
        else
            in_section_ = true;
        return 0;
    }
    void resume() {
        std::lock_guard<std::mutex> lock(mutex_);
        debugging_ = true;
        in_section_ = false;
    }
    void register_variable(uint32_t index, void *forced) {
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_TRUE(in_section_) << "registered outside the debug section: " << index;
        if (index >= host::catalogue().size()) return;
        std::optional<host::RawValue> &entry = registered_[index];
        if (forced == nullptr) return;
        host::RawValue value{host::catalogue()[index].type_code, {}};
        std::memcpy(value.bytes.data(), forced, host::value_size(value.type_code));
        // The forced value is the variable's value at once; a release that
        // follows leaves it there.
        entry = value;
        values_[index] = value;
    }
    void reset_variables() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++resets_;
        registered_.clear();
    }
    // Between cycles a wait ends without a fill after a moment, as one the
    // library refuses, so that a host that stops never waits for a fill.
    int get_data(uint32_t *tick, uint32_t *size, void **buffer) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::milliseconds(2), [this] { return filled_; }))
            return 1;
        *tick = tick_;
        *size = static_cast<uint32_t>(fill_.size());
        *buffer = fill_.data();
        return 0;
    }
    void free_data() {
        std::lock_guard<std::mutex> lock(mutex_);
        filled_ = false;
        ++handed_back_;
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    char *plc_id_ = nullptr;
    uint32_t tick_ = 0;
    bool running_ = false;
    bool debugging_ = false;
    bool in_section_ = false;
    int starts_ = 0, stops_ = 0, resets_ = 0;
    std::map<uint32_t, host::RawValue> &values_ = variables();
    // Registered variables by index; with a value when forced.
    std::map<uint32_t, std::optional<host::RawValue>> registered_;
    std::vector<uint8_t> fill_;
    bool filled_ = false;
    uint64_t handed_back_ = 0;
};

} // namespace korvel1::test
