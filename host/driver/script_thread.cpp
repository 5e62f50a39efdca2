#include "driver/script_thread.h"

#include <chrono>

#include "driver/python_engine.h"

namespace korvel1::host {

ScriptThread::ScriptThread(const LibraryApi &api, Note note) : api_(api), note_(std::move(note)) {}

ScriptThread::~ScriptThread() {
    if (thread_.joinable() && !ended_.load(std::memory_order_acquire)) thread_.detach();
    join();
}

bool ScriptThread::prepare(const std::string &init_file, std::string &error) {
    thread_ = std::thread([this, init_file] { body(init_file); });
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also covers a body that notified before this wait began.
    changed_.wait(lock, [this] { return phase_ != Phase::Preparing; });
    if (!start_ok_) error = start_error_;
    return start_ok_;
}

void ScriptThread::serve() {
    std::lock_guard<std::mutex> lock(mutex_);
    // After a failed start or a join() the phase is Abandoned, and this call changes nothing.
    if (phase_ == Phase::Prepared) phase_ = Phase::Serving;
    changed_.notify_all();
}

void ScriptThread::resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted rather than flagged, so a resume that arrives before the current round has ended is
    // not lost.
    if (phase_ == Phase::Serving) ++resumes_;
    changed_.notify_all();
}

void ScriptThread::join() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // This does not interrupt a running round: body() looks at the phase only once
        // PythonIterator has returned null, so the join below blocks until then.
        if (phase_ == Phase::Prepared || phase_ == Phase::Serving) phase_ = Phase::Abandoned;
        changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

bool ScriptThread::join_for(int64_t timeout_ms) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (phase_ == Phase::Prepared || phase_ == Phase::Serving) phase_ = Phase::Abandoned;
        changed_.notify_all();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // std::thread has no timed join, so ended_ is polled, and read once more below in case it was
    // set during the last sleep.
    while (!ended_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!ended_.load(std::memory_order_acquire)) {
        if (thread_.joinable()) thread_.detach();
        return false;
    }
    if (thread_.joinable()) thread_.join();
    return true;
}

void ScriptThread::body(const std::string &init_file) {
    const auto engine = make_python_engine();
    std::string error;
    // An init file runs before the PLC starts, so that its failure refuses
    // the run. Without one the interpreter waits for the first code text a
    // block sends: it is off the path to the first cycle, and a run whose
    // blocks ask nothing never pays for it.
    engine_started_ = !init_file.empty();
    const bool ok = !engine_started_ || engine->start(init_file, error);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        start_ok_ = ok;
        start_error_ = error;
        phase_ = ok ? Phase::Prepared : Phase::Abandoned;
        changed_.notify_all();
        if (ok) changed_.wait(lock, [this] { return phase_ != Phase::Prepared; });
    }
    bool serving = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        serving = phase_ == Phase::Serving;
    }
    if (serving) {
        if (!engine->available())
            note_("python: this build has no Python interpreter; every script request gets an "
                  "empty result");
        // Each stop of the PLC ends the loop; a start lets it run again.
        for (uint64_t served = 1;; ++served) {
            loop(*engine);
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return phase_ == Phase::Abandoned || resumes_ >= served; });
            if (phase_ == Phase::Abandoned) break;
        }
    }
    engine->finish();
    ended_.store(true, std::memory_order_release);
}

void ScriptThread::loop(PythonEngine &engine) {
    // The result of one evaluation must stay valid until the next call.
    std::string result;
    bool have_result = false;
    for (;;) {
        void *identity = nullptr;
        char *code = api_.PythonIterator(have_result ? result.data() : nullptr, &identity);
        if (!code) return;
        if (!engine_started_) {
            engine_started_ = true;
            if (!engine.start(std::string(), engine_error_)) note_(engine_error_);
        }
        result = engine_error_.empty() ? engine.evaluate(code) : engine_error_;
        have_result = true;
        evaluations_.fetch_add(1, std::memory_order_relaxed);
    }
}

} // namespace korvel1::host
