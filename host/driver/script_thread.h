// The host's script thread: loops on PythonIterator, evaluating each code
// text with the Python engine and handing the result back with the next call,
// until the library answers null at stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "driver/library_api.h"

namespace korvel1::host {

class ScriptThread {
  public:
    using Note = std::function<void(const std::string &)>;

    ScriptThread(const LibraryApi &api, Note note);
    ~ScriptThread();

    // Starts the thread; with an init_file also its interpreter, running the
    // file, and returns once that is done (false with error when it failed).
    // Without one the interpreter starts at the first code text to evaluate.
    bool prepare(const std::string &init_file, std::string &error);
    // After startPLC succeeded: begin serving requests.
    void serve();
    // After a stopPLC and a new successful startPLC: serve again. The
    // thread waits for this (or a join) once the library's stop ended its loop.
    void resume();
    // After stopPLC (which ends the loop), or instead of serve(): waits for the thread.
    void join();
    // As join(), but gives up after timeout_ms: the thread is then left
    // behind (detached) still inside the library, and false is answered.
    bool join_for(int64_t timeout_ms);

    uint64_t evaluations() const { return evaluations_.load(std::memory_order_relaxed); }

  private:
    enum class Phase { Preparing, Prepared, Serving, Abandoned };
    void body(const std::string &init_file);
    void loop(class PythonEngine &engine);

    const LibraryApi &api_;
    Note note_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Phase phase_ = Phase::Preparing;
    bool start_ok_ = false;
    std::string start_error_;
    uint64_t resumes_ = 0; // under mutex_
    // The script thread's own: whether the interpreter was started, and
    // why it failed to (every evaluation then answers that).
    bool engine_started_ = false;
    std::string engine_error_;
    std::atomic<uint64_t> evaluations_{0};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

} // namespace korvel1::host
