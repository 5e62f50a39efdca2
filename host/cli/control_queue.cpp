#include "cli/control_queue.h"

#include <chrono>

namespace korvel1::host {

namespace {

const char *const kEnding = "error: the run is ending; nothing was done";

} // namespace

std::string ControlQueue::ask(const Action &action, int wait_ms) {
    auto pending = std::make_shared<Pending>();
    pending->action = action;
    std::unique_lock lock(mutex_);
    if (closed_) return kEnding;
    waiting_.push_back(pending);
    const bool came = answered_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                         [&] { return pending->answer.has_value(); });
    if (came) return *pending->answer;
    if (pending->taken)
        return "error: still being carried out after " + std::to_string(wait_ms / 1000) +
               " s; the log tells the outcome";
    std::erase(waiting_, pending);
    return "error: the host did not take the command within " + std::to_string(wait_ms / 1000) +
           " s; nothing was done";
}

void ControlQueue::serve(const Execute &execute) {
    for (;;) {
        std::shared_ptr<Pending> next;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) return;
            next = waiting_.front();
            waiting_.pop_front();
            next->taken = true;
        }
        std::string answer = execute(next->action);
        {
            std::lock_guard lock(mutex_);
            next->answer = std::move(answer);
        }
        answered_.notify_all();
    }
}

void ControlQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (const auto &pending : waiting_)
            pending->answer = kEnding;
        waiting_.clear();
    }
    answered_.notify_all();
}

} // namespace korvel1::host
