// The console's commands carried out on the main thread, one line of stdin
// at a time, while the main loop keeps polling.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/console_commands.h"
#include "driver/plc_driver.h"

namespace korvel1::host {

// Lines from stdin, read on a thread of their own so that the main loop
// keeps polling. The thread may still sit in a read when the program ends;
// it is detached for that reason and owns nothing.
class StdinLines {
  public:
    StdinLines();
    // false when input has ended and every line was taken.
    bool next(std::string &line, bool &have);

  private:
    struct State {
        std::mutex mutex;
        std::deque<std::string> lines;
        bool ended = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class ConsoleLoop {
  public:
    // prompt: show "korvel1> " before each command (stdin is a terminal).
    ConsoleLoop(PlcDriver &driver, bool prompt);

    // Main thread: carries out the next command if one has arrived. false
    // once the user asked to stop or input ended.
    bool step();

  private:
    void show_prompt();
    bool execute(const ConsoleCommand &command);
    void show(const std::vector<uint32_t> &wanted);

    PlcDriver &driver_;
    const bool prompt_;
    StdinLines input_;
    int64_t waiting_until_ns_ = 0;
};

} // namespace korvel1::host
