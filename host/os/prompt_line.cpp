/*
 * A first-in, first-out queue with an end flag, both guarded by one mutex.
 */
#include "os/prompt_line.h"

namespace korvel1::host {

bool TypedLines::next(std::string &line, bool &have) {
    std::lock_guard<std::mutex> lock(mutex_);
    have = !lines_.empty();
    if (have) {
        line = std::move(lines_.front());
        lines_.pop_front();
    }
    // If input ended with one line queued, this call returns true and the next false.
    return have || !ended_;
}

void TypedLines::deliver(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
}

void TypedLines::end_of_input() {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
}

} // namespace korvel1::host
