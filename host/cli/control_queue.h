// Console commands from other threads (the web monitor's), carried out on
// the run's control thread, where the console's own commands run, one at a
// time between its checks; each answer goes back to the thread that waits
// for it. The PLC never waits here: only the asking server thread does.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "values/action_grammar.h"

namespace korvel1::host {

class ControlQueue {
  public:
    using Execute = std::function<std::string(const Action &)>;

    // Any thread: the answer, or a refusal ("error: ...") when the run
    // ends first or nothing answered within wait_ms.
    std::string ask(const Action &action, int wait_ms);
    // The control thread: carries out what waits.
    void serve(const Execute &execute);
    // The run ends: what waits and what comes is refused.
    void close();

  private:
    struct Pending {
        Action action;
        std::optional<std::string> answer;
        bool taken = false;
    };
    std::mutex mutex_;
    std::condition_variable answered_;
    std::deque<std::shared_ptr<Pending>> waiting_;
    bool closed_ = false;
};

} // namespace korvel1::host
