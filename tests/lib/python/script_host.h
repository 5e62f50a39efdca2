// What the Python bridge tests share: a thread that plays the host's script
// thread through PythonIterator, a test "PLC" that runs the queue's cycle
// hooks around block steps by hand, and a fixture that creates the two
// Python semaphores as startPLC does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korvel1.h"
#include "platform/platform.h"
#include "support/eventually.h"
#include "support/sleep.h"

namespace korvel1::test {

namespace plat = korvel1::platform;

inline constexpr std::chrono::seconds kPatience{20}; // loose: a loaded machine, or wine

// ---- Strings -----------------------------------------------------------------------

inline IEC_STRING iec_string(std::string_view text) {
    IEC_STRING value{};
    value.len = static_cast<uint8_t>(std::min<size_t>(text.size(), sizeof value.body));
    std::memcpy(value.body, text.data(), value.len);
    return value;
}

inline std::string text_of(const IEC_STRING &value) {
    return std::string(reinterpret_cast<const char *>(value.body),
                       std::min<size_t>(value.len, sizeof value.body));
}

// ---- The host's script thread ---------------------------------------------------------

// One code text as the script thread received it.
struct Evaluation {
    std::string code;
    const char *text; // where PythonIterator pointed
    void *identity;
};

class ScriptHost {
  public:
    // The answer to a code text; nullopt passes a null result.
    using Responder = std::function<std::optional<std::string>(const std::string &code)>;

    // Starts the thread at once. Its first call passes first_result.
    explicit ScriptHost(Responder responder, std::optional<std::string> first_result = {})
        : responder_(std::move(responder)),
          thread_([this, first_result = std::move(first_result)] { run(first_result); }) {}

    // Shuts the bridge down so that the thread returns, then joins it.
    ~ScriptHost() { stop(); }

    // A thread that stays blocked after the shut-down is a failure; it is
    // then woken by hand, so that the test reports it instead of hanging.
    void stop() {
        if (!thread_.joinable()) return;
        __cleanup_py_ext();
        if (!wait_until_returned()) {
            ADD_FAILURE() << "the script thread did not return after the bridge was shut down";
            for (int attempt = 0; attempt < 1000 && !returned(); ++attempt) {
                UnLockPython();
                UnBlockPythonCommands();
                korvel1::test::sleep_ms(10);
            }
        }
        thread_.join();
    }

    bool returned() const { return returned_.load(); }

    std::vector<Evaluation> evaluations() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return evaluations_;
    }

    size_t evaluation_count() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return evaluations_.size();
    }

    bool wait_until_returned() const {
        return eventually([this] { return returned(); }, kPatience);
    }

    bool wait_for_evaluations(size_t count) const {
        return eventually([this, count] { return evaluation_count() >= count; }, kPatience);
    }

  private:
    void run(std::optional<std::string> result) {
        void *identity = nullptr;
        char *code = PythonIterator(result ? result->data() : nullptr, &identity);
        while (code != nullptr) {
            const std::string received(code);
            {
                std::lock_guard<std::mutex> hold(mutex_);
                evaluations_.push_back({received, code, identity});
            }
            result = responder_(received);
            code = PythonIterator(result ? result->data() : nullptr, &identity);
        }
        returned_.store(true);
    }

    Responder responder_;
    mutable std::mutex mutex_;
    std::vector<Evaluation> evaluations_;
    std::atomic<bool> returned_{false};
    std::thread thread_;
};

inline ScriptHost::Responder echo_with(std::string prefix) {
    return [prefix = std::move(prefix)](const std::string &code) {
        return std::optional<std::string>(prefix + code);
    };
}

// Holds a responder until the test opens it.
class Gate {
  public:
    void open() {
        std::lock_guard<std::mutex> hold(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> hold(mutex_);
        opened_.wait(hold, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// ---- The test "PLC" ------------------------------------------------------------------

// One cycle's share of the bridge: try the lock, run the block steps (told
// whether the lock was taken), publish. Answers whether the lock was taken.
inline bool run_cycle(const std::function<void(bool locked)> &steps) {
    const bool locked = __retrieve_py_ext() != 0;
    steps(locked);
    __publish_py_ext();
    return locked;
}

// Runs cycles about a millisecond apart until done() holds after one.
inline bool cycle_until(const std::function<bool()> &done,
                        const std::function<void(bool locked)> &steps) {
    return eventually(
        [&] {
            run_cycle(steps);
            return done();
        },
        kPatience);
}

// Takes every pending count of a semaphore; answers how many there were.
inline int drain(korvel1_handle semaphore) {
    int count = 0;
    while (plat::wait_for(semaphore, 0) == plat::kWaitObject0)
        ++count;
    return count;
}

// ---- Fixture ---------------------------------------------------------------------------

// The Python lock and signal as startPLC creates them, and an empty queue.
class PythonBridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        python_sem = plat::semaphore_create(1, 1);
        python_wait_sem = plat::semaphore_create(0, 1);
        ASSERT_NE(python_sem, nullptr);
        ASSERT_NE(python_wait_sem, nullptr);
        __init_py_ext(0, nullptr);
    }
    void TearDown() override {
        __cleanup_py_ext();
        for (korvel1_handle *handle : {&python_sem, &python_wait_sem}) {
            plat::handle_close(*handle);
            *handle = nullptr;
        }
    }
};

} // namespace korvel1::test
